"""Cost of reading the positions of the 100 x 100 benchmark sheet, against one of its frames.

Run on demand (not part of the test suite):

    PYTHONPATH=build/dev:python python benchmarks/bench_arrays.py [--repeats N]

Prints the median time of one frame of bench_grid's scene, of taking the zero-copy view
(`Simulation.positions`), of a contiguous copy of all 10 000 positions (`get_positions_copy`,
and NumPy's own strided copy of the view), of the
old per-particle loop over `Solver.get_particles()`, and each read as a share of the frame.
"""

import argparse
import statistics
import time

import numpy as np

from bench_grid import build


def median_seconds(action, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=200, help="samples per read measurement")
    parser.add_argument("--frames", type=int, default=20, help="frames measured")
    args = parser.parse_args()

    solver, world = build(100, 100, 0.01, True)
    dt = 1.0 / 60.0
    for _ in range(3):  # warm-up, includes the one-off coloring
        solver.update(world, dt)
    frame = median_seconds(lambda: solver.update(world, dt), args.frames)

    reads = {
        "view (no copy)": lambda: solver.get_positions_view(),
        "copy (get_positions_copy)": lambda: solver.get_positions_copy(),
        "NumPy copy of the view": lambda: np.array(solver.get_positions_view()),
        "loop over get_particles()": lambda: np.array(
            [p.get_position() for p in solver.get_particles()]),
    }
    print(f"frame of the 100 x 100 sheet: {frame * 1e3:8.3f} ms")
    for name, read in reads.items():
        repeats = args.repeats if "loop" not in name else max(args.repeats // 20, 3)
        seconds = median_seconds(read, repeats)
        print(f"{name:28s} {seconds * 1e6:10.1f} us = {100 * seconds / frame:7.3f} % of a frame")


if __name__ == "__main__":
    main()
