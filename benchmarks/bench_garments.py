"""Figures for garments sewn from patterns and worn on the MakeHuman body.

  drape    a shipped pattern (the T-shirt by default, about 8 000 particles at 1 cm) sewn and
           settled on the A-posed body on 2 threads: seconds to sew and to settle, the frames
           the settle rule took, cloth particles inside the body (the generalised winding
           number: an inside test of its own, independent of the engine's contact code) at
           the end and every 10th frame, the most self-crossings after any frame
           (Solver.count_crossings), the seam edges' largest strain against the pattern at
           the end, the fastest particle while sewing; then the same run on 1 thread: whether
           every position has the same bytes
  walk     the settled garment worn on the walking body for 240 frames: the most particles
           inside the body (winding number every 10th frame) and self-crossings after any
           frame, ms per frame

Run: .venv/bin/python benchmarks/bench_garments.py [--pattern tshirt] [--fabric cotton]
     [--spacing 0.01] [--frames 400] [--walk 240] [--substeps 15] [--iterations 6]
"""

import argparse
import hashlib
import pathlib
import sys
import time

import numpy as np

import velmar

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_bodies import winding  # noqa: E402  the generalised winding number, of its own
from velmar import garments  # noqa: E402


def inside(garment, body_points, triangles) -> int:
    return int((np.abs(winding(garment.positions(), body_points, triangles)) > 0.5).sum())


def build(args, threads, walking=False):
    sim = velmar.Simulation()
    sim.solver.set_substeps(args.substeps)
    sim.solver.set_iterations(args.iterations)
    sim.solver.set_thread_count(threads)
    body = garments.human.walk(start=None) if walking else garments.human.a_pose()
    sim.add_body("body", body.source, triangles=body.triangles)
    start = time.perf_counter()
    garment = sim.add_garment(args.pattern, args.pattern, material=args.fabric, body="body",
                              spacing=args.spacing)
    return sim, body, garment, time.perf_counter() - start


def drape(args, threads, walking=False, checks=True):
    sim, body, garment, sewn = build(args, threads, walking)
    worst = {"inside": 0, "crossings": sim.solver.count_crossings(sim.world)}

    def each(s):
        local = s.frame
        worst["crossings"] = max(worst["crossings"], s.solver.count_crossings(s.world))
        if local % 10 == 0:
            worst["inside"] = max(worst["inside"], inside(garment, body.at(0, 0.0),
                                                          body.triangles))

    start = time.perf_counter()
    frames = garments.drape(sim, garment, max_frames=args.frames,
                            on_frame=each if checks else None)
    settled = time.perf_counter() - start
    return sim, body, garment, sewn, settled, frames, worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pattern", default="tshirt")
    parser.add_argument("--fabric", default="cotton")
    parser.add_argument("--spacing", type=float, default=0.01)
    parser.add_argument("--frames", type=int, default=400)
    parser.add_argument("--walk", type=int, default=240)
    parser.add_argument("--substeps", type=int, default=15)
    # The seams' lengths hold under the sleeves' weight from about 6 iterations; the frame's
    # cost is mostly contact, so they cost little.
    parser.add_argument("--iterations", type=int, default=6)
    args = parser.parse_args()

    # Timed run without the per-frame checks, then the checked one.
    sim, body, garment, sewn, settled, frames, _ = drape(args, 2, checks=False)
    print(f"drape    {args.pattern} in {args.fabric}, {garment.count} particles, "
          f"{len(garment.pattern.panels)} panels, {len(garment.mesh.seams)} seam pairs, "
          f"{args.substeps} substeps x {args.iterations} iterations, 2 threads: sewn in "
          f"{sewn:.1f} s (fastest particle "
          f"{garment.sewn.max_speed:.2f} m/s, seams from {garment.sewn.placed_gaps.max():.3f} m"
          f" = {garment.sewn.placed_gaps.max() / garment.welded.seam_rest.mean():.0f} rest "
          f"edges apart), settled in {settled:.1f} s after {frames} frames: "
          f"{sewn + settled:.1f} s in all")
    two = hashlib.sha256(sim.positions_copy().tobytes()).hexdigest()
    sim, body, garment, sewn, settled, frames, worst = drape(args, 1)
    strain = garment.seam_strain()
    end_inside = inside(garment, body.at(0, 0.0), body.triangles)
    one = hashlib.sha256(sim.positions_copy().tobytes()).hexdigest()
    print(f"         checked run on 1 thread ({frames} frames): inside the body at the end "
          f"{end_inside}, most at a 10th frame {worst['inside']}; most self-crossings after "
          f"any frame {worst['crossings']}; seam edges' strain {strain.min():+.3f} to "
          f"{strain.max():+.3f} ({(np.abs(strain) > 0.05).mean() * 100:.1f} % beyond 5 %); "
          f"1 and 2 threads give the same bytes: {one == two}")
    if args.walk:
        sim, body, garment, _, _, frames, _ = drape(args, 2, walking=True, checks=False)
        body.start = sim.time
        worst_inside = worst_cross = 0
        took = 0.0
        for k in range(1, args.walk + 1):
            start = time.perf_counter()
            sim.step(1)
            took += time.perf_counter() - start
            worst_cross = max(worst_cross, sim.solver.count_crossings(sim.world))
            if k % 10 == 0:
                worst_inside = max(worst_inside, inside(garment, body.at(sim.frame, sim.time),
                                                        body.triangles))
        print(f"walk     {args.walk} frames on the walking body after settling ({frames} "
              f"frames): most inside the body at a 10th frame {worst_inside}, most "
              f"self-crossings after any frame {worst_cross}; "
              f"{1000 * took / args.walk:.0f} ms/frame")


if __name__ == "__main__":
    main()
