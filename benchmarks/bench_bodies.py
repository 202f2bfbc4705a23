"""Figures for clothing on moving bodies.

  example  the shipped `skirt` example (a skirt on a walking, turning figure): the most cloth
           particles inside the body at any frame, by the generalised winding number (an
           inside test independent of the engine's contact code), and ms per frame
  swipe    a 1 cm rod (a rigid tube mesh, the same tube deforming, a capsule) crossing a free
           40 cm cloth at 10 m/s, 15 substeps, thickness 0 and 0.01, with the engine's
           continuous contact off and on: of the 21 particles in its path, how many are left
           behind it (on its trailing side and not touching it) once it is 12 cm past the
           cloth's plane, and how many are inside it
  cost     a 40 x 40 sheet falling onto the walking figure at 10 000 triangles: ms per frame
           with the figure deforming (walking) against the same mesh moving rigidly (turning
           only), both in the velmar layer (continuous contact on); medians of interleaved
           rounds

Run: .venv/bin/python benchmarks/bench_bodies.py [--frames 240] [--rounds 3] [--only NAME]
"""

import argparse
import math
import pathlib
import statistics
import sys
import time

import numpy as np

import _velmar_core as vc
import velmar

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import make_body  # noqa: E402

DT = 1.0 / 60.0
FLAT = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z


def winding(points, vertices, triangles, chunk=256):
    """Generalised winding number of each point (van Oosterom and Strackee): ~1 inside a
    closed mesh, ~0 outside."""
    tri = np.asarray(vertices)[np.asarray(triangles)]
    out = []
    for start in range(0, len(points), chunk):
        p = np.asarray(points[start:start + chunk])
        a, b, c = (tri[None, :, k] - p[:, None] for k in range(3))
        la, lb, lc = (np.linalg.norm(x, axis=2) for x in (a, b, c))
        det = np.einsum("ptk,ptk->pt", a, np.cross(b, c))
        dots = (np.einsum("ptk,ptk->pt", a, b) * lc + np.einsum("ptk,ptk->pt", b, c) * la +
                np.einsum("ptk,ptk->pt", c, a) * lb)
        out.append(np.arctan2(det, la * lb * lc + dots).sum(axis=1) / (2 * np.pi))
    return np.concatenate(out)


def example(frames):
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("skirt"))
    body = sim.colliders["walker"]
    triangles = body.get_triangles()
    worst, worst_frame, took = 0, 0, 0.0
    for frame in range(1, frames + 1):
        start = time.perf_counter()
        sim.step()
        took += time.perf_counter() - start
        inside = int((np.abs(winding(sim.positions_copy(), body.get_vertices(), triangles))
                      > 0.5).sum())
        if inside > worst:
            worst, worst_frame = inside, frame
    print(f"example  skirt, {frames} frames, {len(sim.positions)} particles, body "
          f"{len(triangles)} triangles: most particles inside the body at any frame: {worst}"
          + (f" (frame {worst_frame})" if worst else "") +
          f"; {1000 * took / frames:.1f} ms/frame")


def tube(radius, start, end, sides=16):
    angles = 2 * np.pi * (np.arange(sides) + 0.5) / sides
    vertices = [[x, radius * np.cos(a), radius * np.sin(a)] for x in (start, end)
                for a in angles]
    triangles = []
    for k in range(sides):
        a, b = k, (k + 1) % sides
        triangles += [[a, b, a + sides], [b, b + sides, a + sides]]
    for x, ring in ((start, 0), (end, 1)):
        centre = len(vertices)
        vertices.append([x, 0.0, 0.0])
        for k in range(sides):
            a, b = ring * sides + k, ring * sides + (k + 1) % sides
            triangles.append([centre, a, b] if ring == 0 else [centre, b, a])
    return np.array(vertices), np.array(triangles)


def swipe(kind, thickness, continuous):
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(thickness)
    solver.set_continuous_contact(continuous)
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(21, 21, 0.02, cloth, solver, [-0.2, 0.0, -0.2], FLAT)
    world.add_cloth(cloth)
    start = solver.get_positions_copy()
    path = np.abs(start[:, 2]) < 1e-9
    y0, radius = 0.05, 0.005
    rest, triangles = tube(radius, -0.3, 0.3)
    rest = rest + [0.0, y0, 0.0]
    if kind == "capsule":
        world.add_capsule_collider([-0.3, y0, 0.0], [0.3, y0, 0.0], radius, 0.3, "rod")
    else:
        rod = vc.MeshCollider(rest, triangles, 0.3)
        world.add_collider(rod)
    height = y0 - 10.0 * DT  # one frame at 10 m/s: 12 cm past the cloth
    if kind == "deforming mesh":
        rod.set_vertices(rest + [0.0, height - y0, 0.0])
    else:
        centre = height - (y0 if kind == "rigid mesh" else 0.0)
        world.move_collider(0, [0.0, centre, 0.0], [0.0, 0.0, 0.0, 1.0])
    solver.update(world, DT)
    end = solver.get_positions_copy()[path]
    trailing = end[:, 1] > height
    touching = np.hypot(end[:, 1] - height, end[:, 2]) < radius + thickness + 1e-3
    inside = np.abs(winding(end, rest + [0.0, height - y0, 0.0], triangles)) > 0.5
    return int(path.sum()), int((trailing & ~touching).sum()), int(inside.sum())


def swipes():
    for kind in ("rigid mesh", "deforming mesh", "capsule"):
        for thickness in (0.0, 0.01):
            row = []
            for continuous in (False, True):
                total, behind, inside = swipe(kind, thickness, continuous)
                row.append(f"{'on ' if continuous else 'off'}: {behind:2d} of {total} behind, "
                           f"{inside:2d} inside")
            print(f"swipe    {kind:14s} thickness {thickness:<4g}  continuous " +
                  "   ".join(row))


def cost_run(deforming, frames, warmup=10):
    triangles, pose = make_body.figure(2.35)
    sim = velmar.Simulation()
    sim.world.set_thickness(0.01)
    sim.add_grid_cloth("sheet", 40, 40, 0.025, origin=(-0.4875, 1.95, -0.4875), rotation=FLAT)
    rest = pose(0.0)
    if deforming:
        sim.add_body("figure", lambda frame, t: pose(t), triangles=triangles)
    else:
        sim.add_body("figure", lambda frame, t: rest, triangles=triangles)  # then moved only
        turn = lambda frame, t: ((0.0, 0.0, 0.0), (0.0, math.sin(math.pi * t / 16), 0.0,  # noqa
                                                   math.cos(math.pi * t / 16)))
        sim.animate_collider("figure", turn)
    sim.step(warmup)
    start = time.perf_counter()
    sim.step(frames)
    return 1000 * (time.perf_counter() - start) / frames, len(triangles)


def cost(frames, rounds):
    times = {True: [], False: []}
    count = 0
    for _ in range(rounds):
        for deforming in (False, True):
            ms, count = cost_run(deforming, frames)
            times[deforming].append(ms)
    rigid, deformed = statistics.median(times[False]), statistics.median(times[True])
    print(f"cost     {count} triangles, 1600 particles, {frames} frames x {rounds} rounds: "
          f"rigid {rigid:.1f} ms/frame, deforming {deformed:.1f} ms/frame, "
          f"deforming/rigid {deformed / rigid:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=240, help="frames of the example")
    parser.add_argument("--cost-frames", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["example", "swipe", "cost"])
    args = parser.parse_args()
    if args.only in (None, "example"):
        example(args.frames)
    if args.only in (None, "swipe"):
        swipes()
    if args.only in (None, "cost"):
        cost(args.cost_frames, args.rounds)


if __name__ == "__main__":
    main()
