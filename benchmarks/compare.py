"""Velmar against the peer pyPBD on the hanging sheet, and Velmar's threads under load.

Run on demand (not part of the test suite), with the project's Python:

    .venv/bin/python benchmarks/compare.py            # quiet machine: Velmar vs pyPBD, 1 vs 2 threads
    .venv/bin/python benchmarks/compare.py --busy     # 4 CPU-bound load processes: default and 2 vs 1 thread
    .venv/bin/python benchmarks/compare.py --scaling  # one thread, cost per 10 000 particles, 10k..160k

The scene is a vertical 100 x 100 sheet (1 cm spacing) hanging from its two top corners under
gravity: 15 substeps, 2 iterations, 60 frames per second, with Velmar's self-contact off and on.
Every measurement is a fresh process (so the thread count is set by OMP_NUM_THREADS before the
runtime starts) and the configurations take turns, round after round, so a drift of the
machine's speed touches all of them alike; figures are medians over the rounds of each
process's median frame. pyPBD runs in the Python 3.13 environment that
benchmarks/setup_peer.sh makes; without it the peer rows are skipped with a message.
Velmar is imported from build/dev of this checkout when it exists, else from the environment.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PEER_PYTHON = Path(os.environ.get("PEER_VENV", HERE / ".peer-venv")) / "bin" / "python"
SUBSTEPS, ITERATIONS = 15, 2
# No single measurement may hang the whole comparison.
RUN_TIMEOUT_S = 900
# Load processes end on their own after this, even if this script is killed outright.
MAX_LOAD_S = 1800
# Set by --fast for the measuring processes: Velmar runs in its fast mode.
FAST_VARIABLE = "VELMAR_BENCH_FAST"
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "OMP_DYNAMIC", "GOMP_SPINCOUNT")


def grid_projections(size):
    """Constraint projections per frame of the size x size grid with two pins."""
    structural = 2 * size * (size - 1)
    shear = 2 * (size - 1) ** 2
    bending = (size - 1) ** 2
    return (structural + shear + bending + 2) * SUBSTEPS * ITERATIONS


def velmar_worker(args):
    """Runs in the measuring subprocess: builds the sheet, times frames, prints one JSON line."""
    sys.path.insert(0, str(HERE))
    import numpy as np
    from bench_grid import build

    solver, world = build(args.size, args.size, 0.01, args.self_contact == "on")
    # An explicit thread count is taken as asked for; without one the engine chooses per frame
    # (fewer threads while other processes keep the CPUs busy).
    if os.environ.get("OMP_NUM_THREADS") and hasattr(solver, "set_thread_count"):
        solver.set_thread_count(int(os.environ["OMP_NUM_THREADS"]))
    if os.environ.get(FAST_VARIABLE) and hasattr(solver, "set_fast_mode"):
        solver.set_fast_mode(True)
    for _ in range(args.warmup):  # includes the one-off coloring
        solver.update(world, 1 / 60)
    samples, cpu_samples = [], []
    for _ in range(args.frames):
        start, cpu_start = time.perf_counter(), time.process_time()
        solver.update(world, 1 / 60)
        samples.append((time.perf_counter() - start) * 1e3)
        cpu_samples.append((time.process_time() - cpu_start) * 1e3)
    lowest = min(p.get_position()[1] for p in solver.get_particles())
    result = {
        "ms": statistics.median(samples),
        "cpu_ms": statistics.median(cpu_samples),
        "particles": args.size * args.size,
        "projections": grid_projections(args.size),
        "finite": bool(np.isfinite(lowest)),
    }
    print(json.dumps(result))


def thread_env(threads):
    """The environment of a measuring process; threads None means whatever a user gets."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    paths = [str(ROOT / "build" / "dev"), str(ROOT / "python")]
    if (ROOT / "build" / "dev").is_dir():
        env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


class Config:
    def __init__(self, label, engine, threads, self_contact="off", size=100):
        self.label, self.engine, self.threads = label, engine, threads
        self.self_contact, self.size = self_contact, size
        self.runs = []

    def command(self, frames, warmup):
        sizing = ["--size", str(self.size), "--frames", str(frames), "--warmup", str(warmup)]
        if self.engine == "pypbd":
            return [str(PEER_PYTHON), str(HERE / "peer_sheet.py"), *sizing]
        return [sys.executable, str(Path(__file__).resolve()), "--worker", "--self-contact",
                self.self_contact, *sizing]

    def measure(self, frames, warmup):
        done = subprocess.run(self.command(frames, warmup), env=thread_env(self.threads),
                              capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        if done.returncode != 0:
            raise RuntimeError(f"{self.label} failed:\n{done.stderr.strip()}")
        result = json.loads(done.stdout.strip().splitlines()[-1])
        if not result["finite"]:
            raise RuntimeError(f"{self.label}: the simulation blew up")
        self.runs.append(result)
        return result

    @property
    def ms(self):
        return statistics.median(r["ms"] for r in self.runs)

    @property
    def cpu_ms(self):
        return statistics.median(r["cpu_ms"] for r in self.runs)

    @property
    def spread(self):
        values = [r["ms"] for r in self.runs]
        return f"{min(values):.1f}..{max(values):.1f}"

    @property
    def ns_per_projection(self):
        return self.ms * 1e6 / self.runs[0]["projections"]


def interleave(configs, rounds, frames, warmup):
    for r in range(rounds):
        # Rotate the order too, so no configuration always follows the same neighbour.
        shift = r % len(configs)
        for config in configs[shift:] + configs[:shift]:
            config.measure(frames, warmup)
        print(f"  round {r + 1}/{rounds} done", file=sys.stderr, flush=True)


def peer_available():
    if not PEER_PYTHON.exists():
        return f"pyPBD skipped: no {PEER_PYTHON} (make it with benchmarks/setup_peer.sh)"
    probe = subprocess.run([str(PEER_PYTHON), "-c", "import pypbd"], capture_output=True)
    if probe.returncode != 0:
        return f"pyPBD skipped: {PEER_PYTHON} cannot import pypbd"
    return None


def quiet_mode(args):
    configs = {
        key: Config(f"Velmar, self-contact {contact}, {t} thread{'s' * (t > 1)}", "velmar", t,
                    contact, args.size)
        for key, contact, t in [("off1", "off", 1), ("off2", "off", 2), ("on1", "on", 1),
                                ("on2", "on", 2)]
    }
    skipped = peer_available()
    if skipped is None:
        configs["pbd1"] = Config("pyPBD, 1 thread", "pypbd", 1, size=args.size)
        configs["pbd2"] = Config("pyPBD, 2 threads", "pypbd", 2, size=args.size)
    interleave(list(configs.values()), args.rounds, args.frames, args.warmup)

    print(f"{args.size} x {args.size} hanging sheet, {SUBSTEPS} substeps, {ITERATIONS} iterations;"
          f" median of {args.rounds} processes x {args.frames} frames")
    print(f"{'configuration':<36} {'ms/frame':>9} {'range':>13} {'ns/projection':>14}"
          f" {'CPU ms':>8}")
    for c in configs.values():
        print(f"{c.label:<36} {c.ms:>9.2f} {c.spread:>13} {c.ns_per_projection:>14.2f}"
              f" {c.cpu_ms:>8.2f}")
    print("(CPU ms: processor time of all threads per frame; on a shared machine the one-thread"
          " CPU time is the steadier figure)")
    print("(ns/projection: frame time over constraint projections, so with self-contact on it"
          " includes the contact pass)")
    print("2 vs 1 thread speed-up:")
    for name, one, two in [("Velmar, self-contact off", "off1", "off2"),
                           ("Velmar, self-contact on", "on1", "on2"),
                           ("pyPBD", "pbd1", "pbd2")]:
        if one in configs:
            print(f"  {name:<26} x {configs[one].ms / configs[two].ms:.2f}")
    if skipped is not None:
        print(skipped)
        return
    print("Velmar / pyPBD frame time (wall, and CPU time):")
    for threads in (1, 2):
        for contact in ("off", "on"):
            ours, peer = configs[f"{contact}{threads}"], configs[f"pbd{threads}"]
            print(f"  {threads} thread{'s' * (threads > 1)}, self-contact {contact:<3}"
                  f"  {ours.ms / peer.ms:.2f}  (CPU {ours.cpu_ms / peer.cpu_ms:.2f})")


def start_load(count, seconds):
    # Each process spins on its own and also stops itself at its deadline.
    spin = f"import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end: pass"
    return [subprocess.Popen([sys.executable, "-c", spin], stdin=subprocess.DEVNULL)
            for _ in range(count)]


def stop_load(processes):
    for p in processes:
        if p.poll() is None:
            p.terminate()
    for p in processes:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def busy_mode(args):
    configs = [Config(f"Velmar, self-contact {contact}, {name}", "velmar", threads, contact,
                      args.size)
               for contact in ("off", "on")
               for name, threads in (("default threads", None), ("2 threads, asked for", 2),
                                     ("1 thread", 1))]
    load = start_load(args.load, MAX_LOAD_S)
    try:
        time.sleep(1.0)  # let the load reach the cores first
        interleave(configs, args.rounds, args.frames, args.warmup)
        ended = sum(p.poll() is not None for p in load)
    finally:
        stop_load(load)
    if ended:
        print(f"warning: {ended} load process(es) ended before the last measurement")
    print(f"{args.size} x {args.size} hanging sheet beside {args.load} CPU-bound processes on "
          f"{os.cpu_count()} cores; median of {args.rounds} processes x {args.frames} frames")
    print(f"{'configuration':<46} {'ms/frame':>9} {'range':>15}")
    for c in configs:
        print(f"{c.label:<46} {c.ms:>9.2f} {c.spread:>15}")
    for k, contact in ((0, "off"), (3, "on")):
        default, asked, one = configs[k : k + 3]
        print(f"default / 1 thread, self-contact {contact}: {default.ms / one.ms:.2f};"
              f" 2 threads asked for / 1 thread: {asked.ms / one.ms:.2f}")


def scaling_mode(args):
    sides = [100, 141, 200, 283, 400][: args.scaling_steps]
    configs = [Config(f"{side * side} particles, self-contact {contact}", "velmar", 1, contact,
                      side)
               for contact in ("off", "on") for side in sides]
    interleave(configs, args.rounds, args.frames, args.warmup)
    print("one thread, cost per 10 000 particles (ms per frame / (particles / 10 000));"
          " CPU: the same from processor time")
    print(f"{'configuration':<40} {'ms/frame':>10} {'ms/10k':>8} {'vs 10k':>7} {'CPU vs 10k':>11}")
    for contact in ("off", "on"):
        rows = [c for c in configs if c.self_contact == contact]
        base = rows[0].ms / (rows[0].size**2 / 1e4)
        cpu_base = rows[0].cpu_ms / (rows[0].size**2 / 1e4)
        for c in rows:
            per = c.ms / (c.size**2 / 1e4)
            cpu_per = c.cpu_ms / (c.size**2 / 1e4)
            print(f"{c.label:<40} {c.ms:>10.1f} {per:>8.2f} {per / base:>7.2f}"
                  f" {cpu_per / cpu_base:>11.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--busy", action="store_true", help="default and 2 vs 1 thread beside load")
    mode.add_argument("--scaling", action="store_true", help="cost per 10k particles, 10k..160k")
    mode.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--self-contact", choices=("on", "off"), default="off",
                        help=argparse.SUPPRESS)
    parser.add_argument("--size", type=int, default=100, help="grid side (default 100)")
    parser.add_argument("--rounds", type=int, default=None,
                        help="processes per configuration (default 3; 2 for --scaling)")
    parser.add_argument("--frames", type=int, default=None,
                        help="timed frames per process (default 20; 4 for --scaling)")
    parser.add_argument("--warmup", type=int, default=None,
                        help="untimed frames first, coloring included (default 3; 1 for --scaling)")
    parser.add_argument("--load", type=int, default=4, help="load processes for --busy")
    parser.add_argument("--fast", action="store_true",
                        help="run Velmar in its fast mode (default: the exact default mode)")
    parser.add_argument("--scaling-steps", type=int, default=5, choices=range(1, 6),
                        help="how many of 10k, 20k, 40k, 80k, 160k particles (default all)")
    args = parser.parse_args()
    small = args.scaling
    args.rounds = args.rounds or (2 if small else 3)
    args.frames = args.frames or (4 if small else 20)
    args.warmup = args.warmup if args.warmup is not None else (1 if small else 3)

    if args.worker:
        velmar_worker(args)
        return
    if args.fast:
        os.environ[FAST_VARIABLE] = "1"

    # A terminating signal unwinds like Ctrl-C, so the load processes are always stopped.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    try:
        if args.busy:
            busy_mode(args)
        elif args.scaling:
            scaling_mode(args)
        else:
            quiet_mode(args)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    main()
