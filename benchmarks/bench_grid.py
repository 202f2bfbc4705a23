"""Frame time of a hanging 100 x 100 grid under gravity.

Run on demand (not part of the test suite):

    PYTHONPATH=build/dev:python python benchmarks/bench_grid.py [--frames N] [--no-self-collision]

Prints the median milliseconds per frame after a warm-up, and the OpenMP thread count.
"""

import argparse
import os
import statistics
import time

import numpy as np

import _velmar_core as vc


def thread_count():
    value = os.environ.get("OMP_NUM_THREADS")
    if value:
        return int(value.split(",")[0])
    return len(os.sched_getaffinity(0))


def build(rows, cols, spacing, self_collision):
    solver = vc.Solver()
    world = vc.World()
    solver.set_substeps(15)
    solver.set_iterations(2)
    if not self_collision:
        world.set_thickness(0.0)
    world.add_force(vc.GravityForce(np.array([0.0, -9.81, 0.0])))
    cloth = vc.Cloth("bench", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    # A vertical sheet hanging from its two top corners.
    vc.ClothMesh().init_grid(rows, cols, spacing, cloth, solver)
    for col in (0, cols - 1):
        pid = cloth.get_particle_id(rows - 1, col)
        solver.add_pin(pid, solver.get_particles()[pid].get_position())
    world.add_cloth(cloth)
    return solver, world


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument(
        "--no-self-collision",
        action="store_true",
        help="world thickness 0: cloth dynamics only, no particle-particle contacts",
    )
    args = parser.parse_args()

    solver, world = build(args.size, args.size, 0.01, not args.no_self_collision)
    dt = 1.0 / 60.0
    start = time.perf_counter()
    for _ in range(args.warmup):  # includes the one-off coloring
        solver.update(world, dt)
    warmup_ms = (time.perf_counter() - start) * 1e3
    samples = []
    for _ in range(args.frames):
        start = time.perf_counter()
        solver.update(world, dt)
        samples.append((time.perf_counter() - start) * 1e3)
    pos = np.array([p.get_position() for p in solver.get_particles()])
    assert np.isfinite(pos).all(), "simulation blew up"
    print(
        f"grid {args.size}x{args.size}, 15 substeps, 2 iterations, "
        f"self-collision {'off' if args.no_self_collision else 'on'}"
    )
    print(f"threads: {thread_count()}")
    print(f"warm-up ({args.warmup} frames, includes coloring): {warmup_ms:.1f} ms")
    print(
        f"ms per frame: median {statistics.median(samples):.2f}, "
        f"min {min(samples):.2f}, max {max(samples):.2f} over {args.frames} frames"
    )


if __name__ == "__main__":
    main()
