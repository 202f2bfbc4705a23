"""One run of a sweep, on a worker: its scene built, stepped with a watchdog on its time limit,
and its outputs written into its own folder (``positions.npz``, ``meta.json``, when asked
``cache.abc``); a run that raises, blows up or passes its limit is recorded as failed with its
reason."""

from __future__ import annotations

import contextlib
import json
import os
import platform
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .. import files
from .._version import __version__
from .errors import RunTimeout
from .sweep import Run

__all__ = ["RunSettings", "execute_run", "write_atomic", "META", "POSITIONS", "CACHE", "SCENE"]

META = "meta.json"
POSITIONS = "positions.npz"
CACHE = "cache.abc"
SCENE = "scene.json"


@dataclass(frozen=True)
class RunSettings:
    """What every run of a sweep shares: recording, outputs, limits."""

    record_every: int = 1
    abc: bool = False
    time_limit: float | None = None
    engine_units: bool = False


# --- one run, on a worker ---------------------------------------------------------------------


def execute_run(run: Run, scene: dict[str, Any], out: str, settings: RunSettings) -> dict[str, Any]:
    """Simulate one run and write its outputs; never raises for a failing simulation: the
    failure is the returned record's ``status`` and ``reason``."""
    from ..simulation import Simulation

    run_dir = Path(out) / run.id
    run_dir.mkdir(parents=True, exist_ok=True)
    meta = base_meta(run, settings)
    meta.update(engine_version=__version__, host=platform.node(), pid=os.getpid())
    started = time.perf_counter()
    try:
        write_atomic(run_dir / SCENE, json.dumps(scene, indent=2).encode())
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
    write_atomic(run_dir / META, json.dumps(meta, indent=2, default=str).encode())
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


def write_atomic(path: Path, data: bytes) -> None:
    """Write ``data`` to ``path`` by the rules of ``velmar.files``: a killed or failed writer
    leaves either the old file or the new one, never half of one."""
    files.write_bytes(path, data)


def base_meta(run: Run, settings: RunSettings) -> dict[str, Any]:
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


# --- the manifest ------------------------------------------------------------------------------
