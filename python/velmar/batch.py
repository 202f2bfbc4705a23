"""Many simulations at once: a sweep's runs executed on Dask, locally or on a cluster.

``run_sweep("sweep.toml", "out")`` starts a local pool of worker processes (one engine thread
each, so workers do not fight over cores), runs every run of the sweep that is not already
complete in ``out``, and writes per run ``out/<id>/positions.npz`` (float32, (frames, N, 3)),
``out/<id>/meta.json`` and, when asked, ``out/<id>/cache.abc``; then ``out/manifest.parquet``
(``manifest.csv`` without pyarrow). Give ``scheduler="tcp://host:8786"`` to send the same runs to
an existing Dask scheduler; its workers need velmar installed and ``out`` on a shared file system.
Without the ``batch`` extra installed, ``run_sweep`` and ``load_manifest`` raise ``ExtraMissing``;
a scheduler that does not answer within ``CONNECT_TIMEOUT`` seconds raises
``SchedulerUnreachable``, and one that has no worker after ``worker_wait`` seconds ``NoWorkers``.

A run that raises, blows up or passes its time limit is recorded as failed with its reason and
never stops the sweep; a run whose worker dies is retried once, then recorded as failed.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import platform
import re
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np

from . import files
from .sweep import Run, Sweep, SweepError, load_sweep

__all__ = ["summary_table", "ExtraMissing", "NoWorkers", "RunSettings", "SchedulerError", "SchedulerUnreachable",
           "SweepResult", "execute_run", "load_manifest", "run_sweep"]

META = "meta.json"
POSITIONS = "positions.npz"
CACHE = "cache.abc"
SCENE = "scene.json"
# Seconds to reach a scheduler: a cluster that answers at all does so in well under this, and
# with the command's own start the one line comes within 10 s.
CONNECT_TIMEOUT = 8.0
# Seconds a scheduler may take to get its first worker (workers started beside the command).
WORKER_WAIT = 60.0


@dataclass(frozen=True)
class RunSettings:
    """What every run of a sweep shares: recording, outputs, limits."""

    record_every: int = 1
    abc: bool = False
    time_limit: float | None = None
    engine_units: bool = False


@dataclass
class SweepResult:
    """What a sweep left in its output folder: one meta record per run and the manifest."""

    out: Path
    runs: list[dict[str, Any]]
    manifest: Path
    executed: int

    @property
    def failed(self) -> list[dict[str, Any]]:
        return [r for r in self.runs if r["status"] != "ok"]


class SchedulerError(RuntimeError):
    """The Dask scheduler given cannot be used: a malformed address, or none answers there."""


_SCHEDULER_ADDRESS = re.compile(r"(?:[a-z]+://)?(?:\[[0-9A-Fa-f:.]+\]|[^\s:/\[\]]+):\d{1,5}")


def check_scheduler_address(address) -> None:
    """SchedulerError unless ``address`` reads as [PROTOCOL://]HOST:PORT."""
    if not isinstance(address, str) or not _SCHEDULER_ADDRESS.fullmatch(address) or \
            not 0 < int(address.rsplit(":", 1)[1]) < 65536:
        raise SchedulerError(f"scheduler address must be [PROTOCOL://]HOST:PORT, e.g. "
                             f"tcp://scheduler:8786, got {address!r}")


class SchedulerUnreachable(SchedulerError):
    """No Dask scheduler answered at the address given within ``CONNECT_TIMEOUT`` seconds."""


class NoWorkers(SchedulerError):
    """The scheduler answered but no worker joined it within the wait given."""


class ExtraMissing(ImportError):
    """A package of the ``batch`` extra is not installed."""


def require_extra(*modules: str) -> None:
    """ExtraMissing naming the ``modules`` of the batch extra that cannot be imported."""
    import importlib

    missing = []
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise ExtraMissing(f"needs {', '.join(missing)} of the batch extra: "
                           f"pip install 'velmar[batch]'", name=missing[0])


class RunTimeout(RuntimeError):
    """A run took longer than the sweep's per-run time limit."""


# --- one run, on a worker ---------------------------------------------------------------------


def execute_run(run: Run, scene: dict[str, Any], out: str, settings: RunSettings) -> dict[str, Any]:
    """Simulate one run and write its outputs; never raises for a failing simulation: the
    failure is the returned record's ``status`` and ``reason``."""
    from . import __version__
    from .simulation import Simulation

    run_dir = Path(out) / run.id
    run_dir.mkdir(parents=True, exist_ok=True)
    meta = _base_meta(run, settings)
    meta.update(engine_version=__version__, host=platform.node(), pid=os.getpid())
    started = time.perf_counter()
    try:
        _write_atomic(run_dir / SCENE, json.dumps(scene, indent=2).encode())
        build_start = time.perf_counter()
        sim = Simulation.from_scene(run_dir / SCENE, fps=run.fps, engine_units=settings.engine_units)
        _one_engine_thread(sim)
        meta["particles"] = int(len(sim.positions))
        meta["seconds_build"] = time.perf_counter() - build_start
        positions, frame_numbers, simulate_seconds = _simulate(sim, run, settings, run_dir)
        meta["seconds_simulate"] = simulate_seconds
        meta["ms_per_frame"] = 1000.0 * simulate_seconds / run.frames
        _write_npz(run_dir / POSITIONS, positions, frame_numbers, sim, run.fps)
        meta["recorded_frames"] = int(len(frame_numbers))
        meta["status"] = "ok"
        meta["reason"] = ""
    except Exception as error:  # every failure of a run is data, not the end of the sweep
        meta["status"] = "failed"
        meta["reason"] = f"{type(error).__name__}: {error}"
    meta["seconds_total"] = time.perf_counter() - started
    _write_atomic(run_dir / META, json.dumps(meta, indent=2, default=str).encode())
    return meta


def _simulate(sim, run: Run, settings: RunSettings, run_dir: Path):
    kept = run.frames // settings.record_every
    positions = np.empty((kept, len(sim.positions), 3), dtype=np.float32)
    frame_numbers = np.empty(kept, dtype=np.int32)
    deadline = None if settings.time_limit is None else time.monotonic() + settings.time_limit
    k = 0
    with _Watchdog(sim.solver, settings.time_limit) as watchdog:
        recording = sim.record(abc=run_dir / CACHE) if settings.abc else None
        start = time.perf_counter()
        # A run that fails leaves no cache (nor replaces one of an earlier attempt).
        with contextlib.ExitStack() as finish:
            if recording is not None:
                finish.push(lambda kind, *_: recording.close() if kind is None
                            else recording.discard())
            for frame in range(1, run.frames + 1):
                try:
                    sim.step(1)
                except RuntimeError:
                    if watchdog.fired:
                        raise RunTimeout(f"run exceeded its time limit of "
                                         f"{settings.time_limit:g} s in frame {frame}") from None
                    raise
                if frame % settings.record_every == 0:
                    positions[k] = sim.positions
                    frame_numbers[k] = frame
                    k += 1
                if deadline is not None and time.monotonic() > deadline:
                    raise RunTimeout(
                        f"run exceeded its time limit of {settings.time_limit:g} s at frame {frame}"
                    )
    if not np.isfinite(positions).all():
        raise FloatingPointError("positions left the finite range")
    return positions, frame_numbers, time.perf_counter() - start


class _Watchdog:
    """Stops the solver's frame in progress once the run's time limit has passed: a frame that
    never ends (a scene no simulation can finish) still ends the run."""

    def __init__(self, solver, seconds: float | None):
        self._solver, self._seconds, self._start = solver, seconds, time.monotonic()

    @property
    def fired(self) -> bool:
        return self._seconds is not None and time.monotonic() - self._start >= self._seconds

    def __enter__(self):
        if self._seconds is not None:
            self._solver.interrupt_after(min(self._seconds, 1e9))
        return self

    def __exit__(self, *exc) -> None:
        if self._seconds is not None:
            self._solver.cancel_interrupt_after()


def _one_engine_thread(sim) -> None:
    # Workers already run one process per core; more engine threads would only compete.
    sim.solver.set_thread_count(1)


def _write_npz(path: Path, positions, frame_numbers, sim, fps: float) -> None:
    # The keys of `velmar run --npz` (recorders.NpzRecorder): one reader for both.
    with files.open_replacing(path) as stream:
        np.savez_compressed(
            stream,
            positions=positions,
            frames=frame_numbers,
            times=frame_numbers / np.float64(fps),
            triangles=np.asarray(sim.triangles(), dtype=np.int32),
            fps=np.float64(fps),
            cloth_names=np.array(list(sim.cloths), dtype=str),
            cloth_ranges=np.array([sim.cloth_range(n) for n in sim.cloths],
                                  dtype=np.int64).reshape(-1, 2),
        )


def _write_atomic(path: Path, data: bytes) -> None:
    """Write ``data`` to ``path`` by the rules of ``velmar.files``: a killed or failed writer
    leaves either the old file or the new one, never half of one."""
    files.write_bytes(path, data)


def _base_meta(run: Run, settings: RunSettings) -> dict[str, Any]:
    return {
        "id": run.id,
        "index": run.index,
        "parameters": run.parameters,
        "frames": run.frames,
        "fps": run.fps,
        "settings": asdict(settings),
        "status": "pending",
        "reason": "",
    }


# --- the sweep, on the client ------------------------------------------------------------------


def run_sweep(
    sweep: Sweep | str | Path,
    out: str | Path,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    client=None,
    retry_failed: bool = False,
    progress: bool | None = None,
    time_limit: float | None = None,
    abc: bool | None = None,
    on_run_done: Callable[[dict[str, Any]], None] | None = None,
    worker_wait: float = WORKER_WAIT,
    on_dashboard: Callable[[str], None] | None = None,
) -> SweepResult:
    """Run every run of ``sweep`` not already complete in ``out``; returns what ``out`` holds.

    ``workers`` sizes the local pool (default: one per core); ``scheduler`` is the address of an
    existing Dask scheduler; ``client`` an existing ``distributed.Client`` (for tests and
    notebooks). ``retry_failed`` also redoes runs recorded as failed. ``progress`` shows a bar
    (default: when the output is a terminal). ``time_limit`` (seconds) and ``abc`` override the
    sweep file's settings. ``worker_wait`` (seconds) bounds the wait for a scheduler's first
    worker; ``on_dashboard`` receives the pool's dashboard address (or why there is none).
    """
    if not isinstance(sweep, Sweep):
        sweep = load_sweep(sweep)
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise SweepError(f"workers must be a whole number of at least 1, got {workers!r}")
    if time_limit is not None and not (isinstance(time_limit, (int, float)) and time_limit > 0):
        raise SweepError(f"time_limit must be a positive number of seconds, got {time_limit!r}")
    if isinstance(worker_wait, bool) or not isinstance(worker_wait, (int, float)) or \
            not 0 <= worker_wait < math.inf:
        raise SweepError(f"worker_wait must be a number of seconds of at least 0, "
                         f"got {worker_wait!r}")
    settings = RunSettings(
        record_every=sweep.record_every,
        abc=sweep.abc if abc is None else bool(abc),
        time_limit=sweep.time_limit if time_limit is None else float(time_limit),
        engine_units=sweep.engine_units,
    )
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    # Temporary files of a killed earlier call, also in the folders of runs now skipped.
    files.remove_stale_temporaries(out)
    for run in sweep.runs:
        files.remove_stale_temporaries(out / run.id)
    records = {run.id: _existing_record(out, run, settings) for run in sweep.runs}
    todo = [
        run
        for run in sweep.runs
        if records[run.id] is None or (retry_failed and records[run.id]["status"] != "ok")
    ]
    if todo:
        scenes = {run.id: sweep.scene_for(run) for run in todo}
        if client is None:
            require_extra("dask", "distributed")
        with _client(client, scheduler, workers) as active:
            _wait_for_workers(active, scheduler, worker_wait)
            if on_dashboard is not None:
                on_dashboard(_dashboard(active))
            for meta in _execute(active, todo, scenes, out, settings, progress, len(sweep.runs) - len(todo)):
                records[meta["id"]] = meta
                if on_run_done is not None:
                    on_run_done(meta)
    runs = [records[run.id] for run in sweep.runs]
    manifest = write_manifest(out, runs)
    return SweepResult(out=out, runs=runs, manifest=manifest, executed=len(todo))


def _existing_record(out: Path, run: Run, settings: RunSettings) -> dict[str, Any] | None:
    """The recorded result of ``run`` if it is complete (or failed), else None."""
    try:
        meta = json.loads((out / run.id / META).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    if not isinstance(meta, dict) or meta.get("id") != run.id:
        return None
    if meta.get("status") == "ok":
        wanted = [POSITIONS] + ([CACHE] if settings.abc else [])
        if not all((out / run.id / name).is_file() for name in wanted):
            return None
    return meta


@contextlib.contextmanager
def _client(client, scheduler: str | None, workers: int | None):
    if client is not None:
        yield client
        return
    from distributed import Client, LocalCluster
    import dask

    if scheduler is not None:
        check_scheduler_address(scheduler)
        from .scheduler import NotAScheduler, probe

        try:
            # Dask's own timeout bounds only the TCP connect: ours bounds the whole answer.
            probe(scheduler, CONNECT_TIMEOUT)
        except NotAScheduler as error:
            raise SchedulerUnreachable(f"cannot reach the Dask scheduler {scheduler}: "
                                       f"{error}") from None
        try:
            remote = Client(scheduler, timeout=CONNECT_TIMEOUT)
        except (OSError, TimeoutError, ValueError) as error:
            raise SchedulerUnreachable(
                f"cannot reach the Dask scheduler {scheduler}: "
                f"{str(error).splitlines()[0] if str(error) else type(error).__name__}") from None
        with remote:
            yield remote
        return
    n = workers or _cores()
    # A run whose worker dies is retried once on another worker, then reported as failed.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with LocalCluster(
            n_workers=n,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
            env={"OMP_NUM_THREADS": "1"},
        ) as cluster, Client(cluster) as local:
            yield local


def _dashboard(client) -> str:
    try:
        services = client.scheduler_info().get("services", {})
    except Exception:  # an address to show is no reason to stop the sweep
        services = {}
    if "dashboard" not in services:
        return "not running (the scheduler has no dashboard; it needs bokeh)"
    return str(client.dashboard_link)


def _wait_for_workers(client, scheduler: str | None, seconds: float) -> None:
    if _threads(client):
        return
    try:
        client.wait_for_workers(1, timeout=max(seconds, 1e-3))
    except TimeoutError:
        where = f"the Dask scheduler {scheduler}" if scheduler else "the Dask client's scheduler"
        raise NoWorkers(f"no worker joined {where} within {seconds:g} s; start workers "
                        f"with `dask worker {scheduler or 'ADDRESS'} --nthreads 1`") from None


def _cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def _execute(client, todo, scenes, out, settings, progress, already_done):
    from distributed import as_completed

    futures = {
        client.submit(
            execute_run,
            run,
            scenes[run.id],
            str(out.resolve()),
            settings,
            key=f"velmar-run-{run.id}-{time.time_ns()}",
            pure=False,
        ): run
        for run in todo
    }
    pending = set(futures)
    with _Progress(len(todo) + already_done, already_done, progress) as bar:
        bar.running(min(len(pending), _threads(client)))
        for future in as_completed(futures):
            pending.discard(future)
            meta = _collect(future, futures[future], out, settings)
            bar.finished(meta["status"] == "ok")
            bar.running(min(len(pending), _threads(client)))
            yield meta


def _collect(future, run: Run, out: Path, settings: RunSettings) -> dict[str, Any]:
    try:
        return future.result()
    except Exception as error:  # the worker died twice, or the task could not be run at all
        meta = _base_meta(run, settings)
        meta["status"] = "failed"
        meta["reason"] = f"{type(error).__name__}: {error}"
        (out / run.id).mkdir(parents=True, exist_ok=True)
        _write_atomic(out / run.id / META, json.dumps(meta, indent=2, default=str).encode())
        return meta


def _threads(client) -> int:
    """How many runs the cluster works on at once (one per worker thread)."""
    try:
        return sum(client.nthreads().values())
    except Exception:  # a scheduler that does not answer must not stop the sweep
        return 0


class _Progress:
    """Runs done, failed and running, with an ETA; silent when the output is not a terminal."""

    def __init__(self, total: int, done: int, enabled: bool | None):
        import sys

        from tqdm import tqdm

        self._bar = tqdm(
            total=total,
            initial=done,
            unit="run",
            desc="runs",
            file=sys.stderr,
            disable=None if enabled is None else not enabled,  # None: only on a terminal
            dynamic_ncols=True,
        )
        self._failed = 0
        self._running = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._bar.close()

    def _show(self) -> None:
        self._bar.set_postfix_str(f"{self._failed} failed, {self._running} running", refresh=False)

    def finished(self, ok: bool) -> None:
        self._failed += 0 if ok else 1
        self._show()
        self._bar.update(1)

    def running(self, count: int) -> None:
        self._running = count
        self._show()
        self._bar.refresh()


# --- the manifest ------------------------------------------------------------------------------


_MISSING = object()


def _column_kind(values: list[Any]) -> str:
    """One column type per parameter, the type its values share: ``float`` when all are
    numbers, ``int``, ``bool`` or ``str`` when all are, else ``json`` (text)."""
    present = [v for v in values if v is not _MISSING]
    if present and all(isinstance(v, bool) for v in present):
        return "bool"
    if present and all(isinstance(v, int) and not isinstance(v, bool) for v in present):
        return "int"
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        return "float"
    if present and all(isinstance(v, str) for v in present):
        return "str"
    return "json"


def _manifest_rows(runs: list[dict[str, Any]]) -> list[dict[str, Any]]:
    names = sorted({name for meta in runs for name in meta.get("parameters", {})})
    kinds = {name: _column_kind([meta.get("parameters", {}).get(name, _MISSING) for meta in runs])
             for name in names}
    rows = []
    for meta in runs:
        row = {
            "id": meta["id"],
            "index": meta["index"],
            "status": meta["status"],
            "reason": meta.get("reason", ""),
            "frames": meta["frames"],
            "fps": float(meta["fps"]),
            "particles": meta.get("particles", -1),
            "recorded_frames": meta.get("recorded_frames", 0),
            "ms_per_frame": float(meta.get("ms_per_frame", math.nan)),
            "seconds_total": float(meta.get("seconds_total", math.nan)),
            "positions": f"{meta['id']}/{POSITIONS}" if meta["status"] == "ok" else "",
        }
        for name in names:
            value = meta.get("parameters", {}).get(name, _MISSING)
            kind = kinds[name]
            if kind == "json":
                value = json.dumps(None if value is _MISSING else value)
            elif value is _MISSING:
                value = math.nan if kind == "float" else None
            elif kind == "float":
                value = float(value)
            row[f"param.{name}"] = value
        rows.append(row)
    return rows


def write_manifest(out: Path, runs: list[dict[str, Any]]) -> Path:
    """Write ``manifest.parquet`` (or ``manifest.csv`` without pyarrow) of all runs; returns it."""
    rows = _manifest_rows(runs)
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        return _write_manifest_csv(out, rows)
    path = out / "manifest.parquet"
    with files.open_replacing(path) as stream:
        pq.write_table(pa.Table.from_pylist(rows), stream)
    return path


def _write_manifest_csv(out: Path, rows: list[dict[str, Any]]) -> Path:
    import csv
    import io

    text = io.StringIO()
    if rows:
        writer = csv.DictWriter(text, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    path = out / "manifest.csv"
    _write_atomic(path, text.getvalue().encode())
    return path


def load_manifest(out: str | Path):
    """The manifest of ``out`` as a pandas DataFrame (parquet or CSV, whichever was written)."""
    require_extra("pandas")
    import pandas as pd

    out = Path(out)
    if (out / "manifest.parquet").is_file():
        return pd.read_parquet(out / "manifest.parquet")
    return pd.read_csv(out / "manifest.csv")


def summary_table(result: SweepResult) -> str:
    """The sweep's runs as a plain text table: id, status, parameters, speed, failure reason."""
    names = sorted({name for meta in result.runs for name in meta.get("parameters", {})})
    header = ["id", "status", *names, "ms/frame", "reason"]
    rows = [header]
    for meta in result.runs:
        params = meta.get("parameters", {})
        speed = meta.get("ms_per_frame")
        rows.append(
            [
                meta["id"],
                meta["status"],
                *[_cell(params.get(name)) for name in names],
                f"{speed:.2f}" if isinstance(speed, (int, float)) else "",
                meta.get("reason", ""),
            ]
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1] for row in rows]
    return "\n".join(line.rstrip() for line in lines)


def _cell(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)
