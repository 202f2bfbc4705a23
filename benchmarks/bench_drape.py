"""Drape benchmark: a 60 x 60 cloth falls on a sphere above the ground, self-contact on.

Prints the median wall time per frame (ms) over 300 frames at 60 fps, default solver settings
(15 substeps, 2 iterations), and the OpenMP thread count.
With --self-contact-refresh F the self-contact candidates are rebuilt within a frame once a
particle has moved farther than F x thickness (Solver.set_self_contact_refresh); the hash builds
per frame are printed too.
Run: PYTHONPATH=build/dev python benchmarks/bench_drape.py [--frames N] [--self-contact-refresh F]
"""

import argparse
import math
import os
import statistics
import time

import _velmar_core as vc

SIZE = 60
Q90X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]


def build(refresh=0.0):
    world, solver = vc.World(), vc.Solver()
    solver.set_self_contact_refresh(refresh)
    cloth = vc.Cloth("drape", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(SIZE, SIZE, 1.6 / (SIZE - 1), cloth, solver, [-0.8, 1.4, -0.8], Q90X)
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_sphere_collider([0.0, 0.5, 0.0], 0.5, 0.4, "ball")
    world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.6, "ground")
    return world, solver


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--self-contact-refresh", type=float, default=0.0, metavar="F",
                        help="refresh fraction of the thickness; 0 (default) builds once a frame")
    args = parser.parse_args()
    world, solver = build(args.self_contact_refresh)
    times = []
    for _ in range(args.frames):
        start = time.perf_counter()
        solver.update(world, 1 / 60)
        times.append((time.perf_counter() - start) * 1000.0)
    steady = times[1:] or times  # the first frame also colors the constraints
    print(f"drape {SIZE}x{SIZE}: {statistics.median(steady):.2f} ms/frame median "
          f"(first {times[0]:.2f} ms, mean {statistics.mean(steady):.2f} ms) over {args.frames} "
          f"frames, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}, "
          f"{os.cpu_count()} cpus")
    print(f"self-contact refresh {args.self_contact_refresh}: "
          f"{solver.get_hash_builds() / args.frames:.2f} hash builds per frame")


if __name__ == "__main__":
    main()
