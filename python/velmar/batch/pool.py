"""A sweep's runs executed on Dask: a local pool of worker processes (one engine thread each,
so workers do not fight over cores) or an existing scheduler's workers, each run skipped when
its output is already complete, a run whose worker dies retried once."""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import time
from pathlib import Path
from typing import Any, Callable

from .. import files
from .errors import NoWorkers, SchedulerError, SchedulerUnreachable, SweepError, require_extra
from .manifest import SweepResult, write_manifest
from .runs import CACHE, META, POSITIONS, RunSettings, base_meta, execute_run, write_atomic
from .sweep import Run, Sweep, load_sweep

__all__ = ["run_sweep", "check_scheduler_address", "CONNECT_TIMEOUT", "WORKER_WAIT"]


# Seconds to reach a scheduler: a cluster that answers at all does so in well under this, and
# with the command's own start the one line comes within 10 s.
CONNECT_TIMEOUT = 8.0
# Seconds a scheduler may take to get its first worker (workers started beside the command).
WORKER_WAIT = 60.0
_SCHEDULER_ADDRESS = re.compile(r"(?:[a-z]+://)?(?:\[[0-9A-Fa-f:.]+\]|[^\s:/\[\]]+):\d{1,5}")


def check_scheduler_address(address) -> None:
    """SchedulerError unless ``address`` reads as [PROTOCOL://]HOST:PORT."""
    if not isinstance(address, str) or not _SCHEDULER_ADDRESS.fullmatch(address) or \
            not 0 < int(address.rsplit(":", 1)[1]) < 65536:
        raise SchedulerError(f"scheduler address must be [PROTOCOL://]HOST:PORT, e.g. "
                             f"tcp://scheduler:8786, got {address!r}")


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
        meta = base_meta(run, settings)
        meta["status"] = "failed"
        meta["reason"] = f"{type(error).__name__}: {error}"
        (out / run.id).mkdir(parents=True, exist_ok=True)
        write_atomic(out / run.id / META, json.dumps(meta, indent=2, default=str).encode())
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
