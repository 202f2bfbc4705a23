"""What recording costs: each writer's time per frame and at the end, and its file's size, on
the shipped drape (3600 particles), against the frame itself.

Run on demand (not part of the test suite):

    PYTHONPATH=build/dev:python python benchmarks/bench_recorders.py [--frames 120]

The frames are simulated once and kept; each writer then records the same positions, so the
figures are the writers' own (median milliseconds per frame over the run, the closing write,
bytes on disk). USD needs the usd extra; without it that row is skipped.
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import velmar
from velmar.recordings import recorders


class Replay:
    """Stands in for the Simulation a writer records: the drape's cloths, recorded frames."""

    def __init__(self, sim, frames):
        self._sim, self._frames, self._k = sim, frames, 0
        self.fps, self.world, self.cloths, self.solver = sim.fps, sim.world, sim.cloths, sim.solver
        self._grids = getattr(sim, "_grids", {})

    def __getattr__(self, name):
        return getattr(self._sim, name)

    @property
    def positions(self):
        return self._frames[self._k]

    def positions_copy(self):
        return self._frames[self._k].copy()

    @property
    def frame(self):
        return self._k

    @property
    def time(self):
        return self._k / self.fps

    def advance(self):
        self._k += 1


def measure(kind, make, sim, frames, folder):
    replay = Replay(sim, frames)
    target = folder / {"npz": "run.npz", "usd": "run.usdc", "usda": "run.usda",
                       "abc": "run.abc", "obj": "objs"}[kind]
    writer = make(target, replay)
    samples = []
    for _ in range(len(frames) - 1):
        replay.advance()
        start = time.perf_counter()
        writer.write(replay)
        samples.append(time.perf_counter() - start)
    start = time.perf_counter()
    writer.close()
    closing = time.perf_counter() - start
    size = (sum(p.stat().st_size for p in target.iterdir()) if target.is_dir()
            else target.stat().st_size)
    return 1000 * statistics.median(samples), 1000 * closing, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=120, help="frames recorded")
    args = parser.parse_args()

    sim = velmar.Simulation.from_scene(velmar.presets.example_path("drape"))
    frames, took = [sim.positions_copy()], []
    for _ in range(args.frames):
        start = time.perf_counter()
        sim.step(1)
        took.append(time.perf_counter() - start)
        frames.append(sim.positions_copy())
    print(f"drape, {len(frames[0])} particles, {args.frames} frames: "
          f"{1000 * statistics.median(took):.2f} ms per simulated frame (median)")
    writers = {"npz": recorders.NpzRecorder, "abc": recorders.AlembicRecorder,
               "obj": recorders.ObjSequenceRecorder}
    try:
        from velmar.recordings.usd import UsdRecorder, check_target

        check_target(Path(tempfile.gettempdir()) / "probe.usdc")
        writers["usd"] = writers["usda"] = UsdRecorder
    except recorders.ExportError as error:
        print(f"usd: skipped ({error.reason})")
    print(f"{'writer':8} {'ms/frame':>9} {'closing ms':>11} {'MB':>8}")
    for kind, make in writers.items():
        with tempfile.TemporaryDirectory() as folder:
            per_frame, closing, size = measure(kind, make, sim, np.asarray(frames), Path(folder))
        print(f"{kind:8} {per_frame:9.3f} {closing:11.1f} {size / 1e6:8.2f}")


if __name__ == "__main__":
    main()
