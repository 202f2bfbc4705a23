"""Contact where cloth piles up, with the fast mode's contact stage off and on: crossings after
every frame (`Solver.count_crossings`), particles frozen while their neighbours move, jitter,
the fastest particle, the largest edge strain, and the cost per frame on one and two threads.

    .venv/bin/python benchmarks/bench_contact.py [--only landing,twist,...] [--frames N]
    .venv/bin/python benchmarks/bench_contact.py --cost landing,sheet,drape [--rounds 3]
    .venv/bin/python benchmarks/bench_contact.py --soak 20000

Scenes: see contact_scenes.py. Uses build/dev of the checkout when it exists.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from contact_scenes import DT, SCENES

# Frozen: moved less than this in each of FROZEN_FRAMES frames while a particle within two
# edges moved more than NEIGHBOUR_MOVE over them.
STILL = 1e-4
FROZEN_FRAMES = 15
NEIGHBOUR_MOVE = 0.01


def positions(solver):
    return np.array(solver.get_positions_view(), copy=True)


def mesh_edges(world):
    tris = np.concatenate([np.asarray(c.get_triangles(), int).reshape(-1, 3)
                           for c in world.get_cloths()])
    e = np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]), axis=1)
    return np.unique(e, axis=0)


def two_rings(edges, n):
    """Per particle, the particles within two mesh edges."""
    adjacency = [[] for _ in range(n)]
    for i, j in edges:
        adjacency[i].append(j)
        adjacency[j].append(i)
    rings = []
    for i, near in enumerate(adjacency):
        ring = set(near)
        for j in near:
            ring.update(adjacency[j])
        ring.discard(i)
        rings.append(np.fromiter(ring, int, len(ring)))
    return rings


class Watch:
    """Frozen particles, speeds and strains of a run, frame by frame."""

    def __init__(self, world, solver):
        x = positions(solver)
        self.edges = mesh_edges(world)
        self.rings = two_rings(self.edges, len(x))
        self.rest = np.linalg.norm(x[self.edges[:, 0]] - x[self.edges[:, 1]], axis=1)
        self.history = [x]
        self.frozen_most = 0
        self.speed_most = 0.0
        self.strain_most = 0.0

    def frame(self, solver):
        x = positions(solver)
        step = np.linalg.norm(x - self.history[-1], axis=1)
        self.speed_most = max(self.speed_most, float(step.max()) / DT)
        length = np.linalg.norm(x[self.edges[:, 0]] - x[self.edges[:, 1]], axis=1)
        usable = self.rest > 0
        strain = length[usable] / self.rest[usable] - 1.0  # stretch only
        self.strain_most = max(self.strain_most, float(strain.max(initial=0.0)))
        self.history.append(x)
        if len(self.history) > FROZEN_FRAMES + 1:
            self.history.pop(0)
            window = np.stack(self.history)
            steps = np.linalg.norm(np.diff(window, axis=0), axis=2)
            still = (steps < STILL).all(axis=0)
            moved = np.linalg.norm(window[-1] - window[0], axis=1)
            frozen = sum(1 for i in np.flatnonzero(still)
                         if len(self.rings[i]) and moved[self.rings[i]].max() > NEIGHBOUR_MOVE)
            self.frozen_most = max(self.frozen_most, frozen)
        return step


def run(name, setting, frames=None):
    world, solver, default_frames, drive = SCENES[name](setting)
    frames = frames or default_frames
    watch = Watch(world, solver)
    counts, times, steps = [], [], []
    for frame in range(frames):
        if drive is not None:
            drive(frame + 1)
        start = time.perf_counter()
        solver.update(world, DT)
        times.append(time.perf_counter() - start)
        counts.append(solver.count_crossings(world))
        steps.append(watch.frame(solver))
    # Jitter: the mean speed over the last tenth of the run (a resting scene should be still).
    tail = max(1, frames // 10)
    jitter = float(np.mean([s.mean() for s in steps[-tail:]])) / DT
    first = next((k + 1 for k, c in enumerate(counts) if c), None)
    return {"frames": frames, "most": max(counts), "last": counts[-1], "first": first,
            "ms": 1000 * statistics.mean(times), "frozen": watch.frozen_most,
            "speed": watch.speed_most, "strain": watch.strain_most, "jitter": jitter}


def cost_child(name, setting, threads, frames):
    world, solver, _, drive = SCENES[name](setting, threads=threads)
    warm = 5
    for frame in range(frames):
        if frame == warm:
            start = time.perf_counter()
        if drive is not None:
            drive(frame + 1)
        solver.update(world, DT)
    print((time.perf_counter() - start) / (frames - warm) * 1000)


def cost(names, rounds, frames):
    for name in names:
        results = {}
        for _ in range(rounds):
            for threads in (1, 2):
                for setting in ("off", "on"):
                    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                    out = subprocess.run(
                        [sys.executable, __file__, "--cost-child", name, setting, str(threads),
                         str(frames)], env=env, capture_output=True, text=True, check=True)
                    results.setdefault((threads, setting), []).append(float(out.stdout))
        med = {k: statistics.median(v) for k, v in results.items()}
        print(f"cost {name:12} 1 thread: off {med[(1, 'off')]:7.1f} on {med[(1, 'on')]:7.1f} ms "
              f"({med[(1, 'on')] / med[(1, 'off')]:.2f} x) | 2 threads: off {med[(2, 'off')]:7.1f} "
              f"on {med[(2, 'on')]:7.1f} ms ({med[(2, 'on')] / med[(2, 'off')]:.2f} x) | "
              f"on, 1 / 2 threads {med[(1, 'on')] / med[(2, 'on')]:.2f} x", flush=True)


def soak(frames):
    world, solver, _, _ = SCENES["skirt"]("on")
    block, times = 1000, []
    for k in range(frames // block):
        start = time.perf_counter()
        for _ in range(block):
            solver.update(world, DT)
        times.append((time.perf_counter() - start) / block * 1000)
        print(f"skirt soak frames {k * block + 1}-{(k + 1) * block}: {times[-1]:.2f} ms/frame",
              flush=True)
    print(f"skirt soak: last / first block {times[-1] / times[0]:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(n for n in SCENES if n not in ("sheet",)))
    parser.add_argument("--settings", default="off,on")
    parser.add_argument("--frames", type=int, default=None, help="frames of every scene")
    parser.add_argument("--cost", default=None, help="scenes to time, off and on, 1 and 2 threads")
    parser.add_argument("--cost-frames", type=int, default=35)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--soak", type=int, default=0, help="frames of the skirt soak")
    args = parser.parse_args()
    if args.soak:
        soak(args.soak)
        return
    if args.cost:
        cost(args.cost.split(","), args.rounds, args.cost_frames)
        return
    for name in args.only.split(","):
        for setting in args.settings.split(","):
            r = run(name, setting, args.frames)
            print(f"{name:13} {setting:3}: {r['frames']} frames, crossings most {r['most']}, "
                  f"last {r['last']}, first at frame {r['first']}; frozen most {r['frozen']}; "
                  f"fastest {r['speed']:.2f} m/s; strain most {100 * r['strain']:.0f} %; "
                  f"jitter at the end {1000 * r['jitter']:.2f} mm/s; {r['ms']:.1f} ms/frame",
                  flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--cost-child":
        cost_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
