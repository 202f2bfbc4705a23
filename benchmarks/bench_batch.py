"""Runs per minute of a 16-run sweep of a 40 x 40 cloth: one worker against the default local
pool (one worker per core), measured side by side in one invocation. The sweep is timed on a
pool that is already up (what a long sweep sees); the pool's start-up is printed beside it.

    .venv/bin/python benchmarks/bench_batch.py [--runs 16] [--frames 60] [--repeat 1]
"""

import argparse
import json
import tempfile
import time
from pathlib import Path

from velmar.batch import run_sweep, sweep_from_dict
from velmar.batch.pool import _cores

SCENE = {
    "type": "scene",
    "physics": {"substeps": 10, "iterations": 2, "gravity": [0.0, -9.81, 0.0],
                "collision": {"thickness": 0.02},
                "environment": {"wind": [0.0, 0.0, 3.0], "air_density": 1.2}},
    "fabrics": [{"name": "cloth", "type": "grid", "rows": 40, "cols": 40, "spacing": 0.025,
                 "material": {"density": 0.2, "compliance": {"structural": 1e-6, "shear": 1e-6, "bending": 1e-3}},
                 "pins": {"mode": "top_corners"}}],
    "colliders": [{"type": "plane", "name": "ground", "origin": [0.0, -1.5, 0.0]}],
}


def timed_sweep(folder: Path, runs: int, frames: int, workers: int) -> tuple[float, float]:
    """Seconds to start a pool of ``workers``, and seconds for the sweep on it."""
    from distributed import Client, LocalCluster

    start = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0", env={"OMP_NUM_THREADS": "1"}) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(workers)
        startup = time.perf_counter() - start
        return startup, sweep_on(client, folder, runs, frames)


def sweep_on(client, folder: Path, runs: int, frames: int) -> float:
    (folder / "scene.json").write_text(json.dumps(SCENE))
    speeds = [round(0.5 * i, 3) for i in range(runs)]
    sweep = sweep_from_dict(
        {"sweep": {"scene": "scene.json", "frames": frames, "record_every": 5},
         "parameters": {"wind_speed": speeds}},
        base_dir=folder,
    )
    start = time.perf_counter()
    result = run_sweep(sweep, folder / "out", client=client, progress=False)
    elapsed = time.perf_counter() - start
    if result.failed:
        raise SystemExit(f"{len(result.failed)} runs failed: {result.failed[0]['reason']}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=16)
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--repeat", type=int, default=1, help="alternate the two set-ups this often")
    args = parser.parse_args()
    pool = _cores()
    best = {1: float("inf"), pool: float("inf")}
    startup = {1: float("inf"), pool: float("inf")}
    for _ in range(args.repeat):
        for workers in (1, pool):  # interleaved, so both see the same machine
            with tempfile.TemporaryDirectory() as folder:
                up, seconds = timed_sweep(Path(folder), args.runs, args.frames, workers)
                startup[workers] = min(startup[workers], up)
                best[workers] = min(best[workers], seconds)
    for workers, seconds in best.items():
        print(f"{workers} worker(s): {seconds:6.1f} s for {args.runs} runs = "
              f"{60 * args.runs / seconds:6.1f} runs/min (pool start-up {startup[workers]:.1f} s)")
    print(f"speed-up of the default pool ({pool} workers) over 1 worker: {best[1] / best[pool]:.2f}x")


if __name__ == "__main__":
    main()
