"""The fabric model against what mechanics predicts, one table per check (run on demand):

* slope: a cotton patch on an inclined plane, acceleration against Coulomb's
  g (sin a - mu cos a) (0 below the friction angle), at several substep counts;
* hang: a grid strip hanging from its top edge at 1, 20 and 100 x its weight, mean strain
  against m g L / (2 E);
* strips: warp, weft and bias strips at 100 x their weight on a grid and on a mesh;
* flag: the flag example's flapping, the share of power below 4 Hz, in 1-5 Hz and above 10 Hz
  and the strongest frequency of its free edge's sideways motion;
* curtain: the curtain example's hem, the middle's height above the sides, with and without
  the scene's wind.

Run: PYTHONPATH=build/dev:python python benchmarks/bench_fabric_checks.py
     [--checks slope hang strips flag curtain] [--presets cotton jersey]
     [--substeps N] [--iterations N] [--converged] [--strip-weight W]
"""

import argparse
import shlex
import sys
import time

import numpy as np

import velmar
from velmar.textile import checks as tc
from velmar.presets import example_path


def slope(args):
    print("slope: cotton patch 10 x 10 cm, 2 cm mesh; a in m/s^2")
    for angle, mu in [(45, 0.2), (30, 0.5), (30, 0.4), (10, 0.5)]:
        expected = tc.slope_acceleration(angle, mu, mu)
        for substeps in (10, 15, 30):
            r = tc.slope_test("cotton", angle_degrees=angle, friction=mu, substeps=substeps,
                              seconds=1.0)
            print(f"  {angle:>2} deg mu {mu}: {substeps:>2} substeps a {r.acceleration:7.4f} "
                  f"(Coulomb {expected:.4f}), {100 * r.distance:8.3f} cm in {r.seconds:g} s, "
                  f"speed {r.speed:.4f} m/s", flush=True)


def solve_of(args):
    """The strips' solve: the layer's defaults unless --substeps / --iterations are given
    (--converged: 40 x 60, run until slower than 1e-6 m/s)."""
    if args.converged:
        return dict(substeps=40, iterations=60, settle_speed=1e-6, seconds=6.0)
    return dict(substeps=args.substeps, iterations=args.iterations)


def hang(args):
    print("hang: grid strip 5 x 30 cm, 1 cm mesh, warp vertical; mean strain in %")
    for name in args.presets:
        for weight in (1, 20, 100):
            r = tc.hanging_strain_test(name, weight=weight, **solve_of(args))
            print(f"  {name:>8} x{weight:<3}: strain {100 * r.strain:8.4f} (m g L / 2E "
                  f"{100 * r.expected:8.4f}), ratio {r.strain / r.expected:7.2f}, settled "
                  f"{r.settled}", flush=True)


def strips(args):
    print(f"strips: 5 x 30 cm at {args.strip_weight:g} x weight, 1 cm; mean strain in %")
    for name in args.presets:
        for mesh, direction in [("grid", "warp"), ("grid", "weft"), ("mesh", "warp"),
                                ("mesh", "weft"), ("mesh", "bias")]:
            r = tc.hanging_strain_test(name, weight=args.strip_weight, mesh=mesh,
                                       direction=direction, **solve_of(args))
            print(f"  {name:>8} {mesh} {direction:>4}: strain {100 * r.strain:8.4f} "
                  f"(expected {100 * r.expected:8.4f}), settled {r.settled}", flush=True)


def flag(args):
    sim = velmar.Simulation.from_scene(example_path("flag"))
    first, end = sim.cloth_range("flag")
    rows, cols = sim._grids["flag"]
    frames = round(args.flag_seconds * sim.fps)
    skip = round(1.0 * sim.fps)
    # The free edge: the column farthest from the pole.
    rest = sim.positions_copy()[first:end]
    edge = np.flatnonzero(rest[:, 0] >= rest[:, 0].max() - 1e-6)
    start = time.perf_counter()
    trace = []
    for _ in range(frames):
        sim.step(1)
        trace.append(sim.positions_copy()[first:end][edge, 2].mean())
    ms = 1000 * (time.perf_counter() - start) / frames
    signal = np.asarray(trace[skip:])
    signal = signal - signal.mean()
    power = np.abs(np.fft.rfft(signal * np.hanning(len(signal)))) ** 2
    freq = np.fft.rfftfreq(len(signal), 1.0 / sim.fps)
    power[0] = 0.0
    total = power.sum()

    def share(lo, hi):
        return power[(freq >= lo) & (freq < hi)].sum() / total

    print(f"flag: {rows} x {cols} grid, wind {np.linalg.norm(sim.world.get_wind()):.1f} m/s, "
          f"{args.flag_seconds:g} s at {sim.fps:g} fps ({ms:.1f} ms/frame): strongest "
          f"{freq[np.argmax(power)]:.2f} Hz, power below 4 Hz {100 * share(0, 4):.0f} %, "
          f"1-5 Hz {100 * share(1, 5):.0f} %, above 10 Hz {100 * share(10, 1e9):.0f} %",
          flush=True)


def curtain(args):
    for wind in (False, True):
        sim = velmar.Simulation.from_scene(example_path("curtain"))
        if not wind:
            sim.set_wind([0.0, 0.0, 0.0])
        first, end = sim.cloth_range("curtain")
        rest = sim.positions_copy()[first:end]
        hem = np.flatnonzero(rest[:, 1] <= rest[:, 1].min() + 1e-6)
        hem = hem[np.argsort(rest[hem, 0])]
        sim.step(round(args.curtain_seconds * sim.fps))
        y = sim.positions_copy()[first:end][hem, 1]
        third = len(hem) // 3
        sixth = max(1, len(hem) // 6)
        middle = y[third:2 * third].mean()
        sides = np.concatenate([y[:sixth], y[-sixth:]]).mean()
        print(f"curtain ({'scene wind' if wind else 'no wind'}), {args.curtain_seconds:g} s: "
              f"hem middle {100 * (middle - sides):+.1f} cm against the sides, hem range "
              f"{100 * (y.max() - y.min()):.1f} cm", flush=True)


CHECKS = {"slope": slope, "hang": hang, "strips": strips, "flag": flag, "curtain": curtain}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--checks", nargs="+", default=list(CHECKS), choices=list(CHECKS))
    parser.add_argument("--presets", nargs="+", default=["cotton", "jersey"])
    parser.add_argument("--flag-seconds", type=float, default=8.0)
    parser.add_argument("--substeps", type=int, default=None)
    parser.add_argument("--iterations", type=int, default=None)
    parser.add_argument("--converged", action="store_true",
                        help="hang and strips solved to convergence (40 x 60)")
    parser.add_argument("--strip-weight", type=float, default=100.0)
    parser.add_argument("--curtain-seconds", type=float, default=6.0)
    args = parser.parse_args()
    print("command:", shlex.join([sys.executable] + sys.argv))
    for name in args.checks:
        CHECKS[name](args)


if __name__ == "__main__":
    main()
