"""What the fabric model costs: the drape example (a 60 x 60 cotton sheet onto a sphere and the
ground) through the velmar layer, side by side in one run with the same scene in engine units.

Rows: "layer" (the layer's defaults: fabric model, fast mode, continuous contact and
self-collision), "layer, no CCD" (the same without the continuous self-collision) and "engine
units" (the engine as specified, its own contact), at the layer's collision thickness (the
scene gives none, so the layer takes the fabric's) and, last, at the engine's 2 cm. The ratio
that matters is "layer, no CCD" over "engine units" at one thickness: the fabric model itself.
Each row is the median wall time per frame over --frames frames after the first, on each thread
count asked for.

Run: PYTHONPATH=build/dev:python python benchmarks/bench_fabric_cost.py [--frames 120]
     [--threads 1 2]
"""

import argparse
import os
import shlex
import statistics
import sys
import time

import velmar
from velmar.presets import example_path


def frame_times(sim, frames):
    times = []
    for _ in range(frames + 1):
        start = time.perf_counter()
        sim.step(1)
        times.append(1000.0 * (time.perf_counter() - start))
    return statistics.median(times[1:])


def run(kind, threads, frames, thickness=None):
    sim = velmar.Simulation.from_scene(example_path("drape"), engine_units=kind == "engine")
    if thickness is not None:
        sim.world.set_thickness(thickness)
    sim.solver.set_thread_count(threads)
    if kind == "no-ccd":
        sim.solver.set_continuous_self_collision(False)
    return frame_times(sim, frames), sim.world.get_thickness(), sim.solver.get_hash_builds()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    args = parser.parse_args()
    print("command:", shlex.join([sys.executable] + sys.argv))
    print(f"{os.cpu_count()} cpus, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}")
    layer_thickness = velmar.Simulation.from_scene(example_path("drape")).world.get_thickness()
    for threads in args.threads:
        for skin in (layer_thickness, 0.02):
            results = {kind: run(kind, threads, args.frames, skin)
                       for kind in ("engine", "no-ccd", "layer")}
            report(results, threads, args.frames)


def report(results, threads, frames):
    engine = results["engine"][0]
    for kind, label in (("engine", "engine units"), ("no-ccd", "layer, no CCD"),
                        ("layer", "layer")):
        ms, thickness, builds = results[kind]
        print(f"{threads} thread(s) {label:>14}: {ms:7.2f} ms/frame, {ms / engine:5.2f} x "
              f"engine units (thickness {1000 * thickness:.1f} mm, "
              f"{builds / (frames + 1):.1f} hash builds a frame)", flush=True)


if __name__ == "__main__":
    main()
