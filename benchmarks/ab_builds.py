"""Two builds of the engine side by side: the same scenes, interleaved round by round, each
measurement its own process. Prints median ms per frame of each build and whether both end
with bit-identical positions (the default exact mode must not change results).

    .venv/bin/python benchmarks/ab_builds.py BEFORE_BUILD_DIR AFTER_BUILD_DIR [--rounds 3]

A build dir is one holding `_velmar_core*.so` (e.g. `build/dev` of two checkouts).
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

# (scene, thickness, threads, mode): the hanging 100 x 100 sheet without and with self-contact,
# and the demo's 60 x 60 drape over a sphere; in the engine's exact mode, in fast mode, and in
# fast mode with the fabric model (what the velmar layer runs).
CONFIGS = [("sheet", 0.0, 1, "exact"), ("sheet", 0.0, 2, "exact"), ("sheet", 0.02, 1, "exact"),
           ("sheet", 0.02, 2, "exact"), ("drape", 0.02, 1, "exact"), ("drape", 0.02, 2, "exact"),
           ("sheet", 0.02, 1, "fast"), ("sheet", 0.02, 2, "fast"), ("drape", 0.02, 2, "fast"),
           ("drape", 0.02, 1, "fabric"), ("drape", 0.02, 2, "fabric")]
FRAMES, WARMUP = 20, 5


def measure(scene: str, thickness: float, threads: int, mode: str) -> None:
    """Runs in the child: prints ms per frame and a hash of the final positions."""
    import numpy as np
    import _velmar_core as vc

    world, solver = vc.World(), vc.Solver()
    world.set_thickness(thickness)
    if hasattr(solver, "set_thread_count"):
        solver.set_thread_count(threads)
    if mode in ("fast", "fabric"):
        solver.set_fast_mode(True)
    if mode == "fabric":
        solver.set_fabric_model(True)
    cloth = vc.Cloth("cloth", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    if scene == "sheet":
        n = 100
        vc.ClothMesh().init_grid(n, n, 0.01, cloth, solver, [0, 2, 0], [0, 0, 0, 1])
        for col in (0, n - 1):
            i = cloth.get_particle_id(n - 1, col)
            solver.add_pin(i, solver.get_particles()[i].get_position())
    else:
        n = 60
        vc.ClothMesh().init_grid(n, n, 1.6 / (n - 1), cloth, solver, [-0.8, 1.4, -0.8],
                                 [0.7071068, 0, 0, 0.7071068])
        world.add_sphere_collider([0, 0.5, 0], 0.5, 0.4, "ball")
        world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.6, "ground")
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0, -9.81, 0]))
    for _ in range(WARMUP):
        solver.update(world, 1 / 60)
    start = time.perf_counter()
    for _ in range(FRAMES):
        solver.update(world, 1 / 60)
    ms = (time.perf_counter() - start) / FRAMES * 1000
    positions = np.array([p.get_position() for p in solver.get_particles()])
    print(f"{ms:.3f} {hashlib.sha256(positions.tobytes()).hexdigest()[:16]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = {"before": args.before, "after": args.after}
    results: dict = {}
    for round_ in range(args.rounds):
        order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
        for config in CONFIGS:
            for name in order:
                env = dict(os.environ, PYTHONPATH=builds[name], OMP_NUM_THREADS=str(config[2]))
                out = subprocess.run([sys.executable, __file__, "--child", *map(str, config)],
                                     env=env, capture_output=True, text=True, check=True)
                ms, digest = out.stdout.split()
                results.setdefault((config, name), []).append((float(ms), digest))
    for config in CONFIGS:
        before = statistics.median(ms for ms, _ in results[(config, "before")])
        after = statistics.median(ms for ms, _ in results[(config, "after")])
        same = {d for _, d in results[(config, "before")]} == {d for _, d in results[(config, "after")]}
        print(f"{config[0]:5} {config[3]:6} thickness {config[1]:<4} threads {config[2]}: "
              f"before {before:7.1f} ms"
              f"  after {after:7.1f} ms  after/before {after / before:.2f}  same positions: {same}")


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        measure(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        main()
