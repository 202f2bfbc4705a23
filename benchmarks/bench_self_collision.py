"""Cloth against itself in fast mode, with and without the continuous self-collision: crossings
after every frame (the engine's own static count, `Solver.count_crossings`) in four hard
cases, and the cost per frame on the 100 x 100 benchmark sheet.

    .venv/bin/python benchmarks/bench_self_collision.py [--only landing,twist,bowl,tangle,cost]

Uses build/dev of the checkout when it exists, else the installed package.
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEV = os.path.join(HERE, "..", "build", "dev")
if os.path.isdir(DEV):
    sys.path.insert(0, DEV)

import numpy as np  # noqa: E402

import _velmar_core as vc  # noqa: E402

DT = 1.0 / 60.0


def material():
    return vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)


def solver_for(continuous, substeps=15, iterations=2, threads=0):
    world, solver = vc.World(), vc.Solver()
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(continuous)
    solver.set_substeps(substeps)
    solver.set_iterations(iterations)
    solver.set_thread_count(threads)
    return world, solver


def landing(continuous):
    """A vertical 60 x 60 sheet (spacing 0.025, thickness 0.02) hitting the floor edge first at
    10 m/s, 15 substeps, one second."""
    world, solver = solver_for(continuous)
    world.set_thickness(0.02)
    cloth = vc.Cloth("sheet", material())
    vc.ClothMesh().init_grid(60, 60, 0.025, cloth, solver, [-0.75, 0.05, 0.0], [0, 0, 0, 1])
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.3, "floor")
    step = 10.0 * DT / solver.get_substeps()
    for p in solver.get_particles():
        x = np.array(p.get_position())
        p.set_old_position((x + [0.0, step, 0.0]).tolist())
    return world, solver, 60, None


def twist(continuous):
    """A 50 x 50 sheet held along two opposite edges, one edge turned back and forth at pi/3
    rad/s about the sheet's axis, 10 substeps x 4 iterations, 10 seconds."""
    world, solver = solver_for(continuous, substeps=10, iterations=4)
    world.set_thickness(0.02)
    n, spacing = 50, 0.02
    cloth = vc.Cloth("sheet", material())
    vc.ClothMesh().init_grid(n, n, spacing, cloth, solver, [-0.49, 1.0, 0.0], [0, 0, 0, 1])
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    fixed = [cloth.get_particle_id(r, 0) for r in range(n)]
    turned = [cloth.get_particle_id(r, n - 1) for r in range(n)]
    for i in fixed + turned:
        solver.add_pin(i, solver.get_particles()[i].get_position())
    axis_y = 1.0 + (n - 1) * spacing / 2
    home = {i: np.array(solver.get_particles()[i].get_position()) for i in turned}

    def drive(frame):
        # Back and forth: the edge's angle follows a triangle wave of amplitude pi, pi/3 rad/s.
        t = frame * DT
        period = 6.0
        phase = (t % period) / period
        angle = math.pi * (4 * phase if phase < 0.25 else 2 - 4 * phase if phase < 0.75
                           else 4 * phase - 4)
        c, s = math.cos(angle), math.sin(angle)
        for i in turned:
            x = home[i]
            y, z = x[1] - axis_y, x[2]
            target = [x[0], axis_y + c * y - s * z, s * y + c * z]
            solver.unpin(i)
            solver.add_pin(i, target)

    return world, solver, 600, drive


def bowl_mesh(radius=0.6, rings=16, segments=48):
    """A hemispherical bowl, open at the top, centred on the origin."""
    vertices, triangles = [[0.0, -radius, 0.0]], []
    for r in range(1, rings + 1):
        polar = (math.pi / 2) * r / rings
        for s in range(segments):
            az = 2 * math.pi * s / segments
            vertices.append([radius * math.sin(polar) * math.cos(az), -radius * math.cos(polar),
                             radius * math.sin(polar) * math.sin(az)])
    for s in range(segments):
        triangles.append([0, 1 + (s + 1) % segments, 1 + s])
    for r in range(1, rings):
        a, b = 1 + (r - 1) * segments, 1 + r * segments
        for s in range(segments):
            s1 = (s + 1) % segments
            triangles.append([a + s, a + s1, b + s1])
            triangles.append([a + s, b + s1, b + s])
    return vertices, triangles


def bowl(continuous):
    """A 100 x 100 sheet crumpled at random and dropped into a bowl, two seconds."""
    world, solver = solver_for(continuous)
    world.set_thickness(0.01)
    cloth = vc.Cloth("sheet", material())
    vc.ClothMesh().init_grid(100, 100, 0.008, cloth, solver, [-0.4, 0.3, -0.4],
                             [0.7071068, 0, 0, 0.7071068])
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    vertices, triangles = bowl_mesh()
    world.add_collider(vc.MeshCollider(vertices, triangles, 0.4))
    rng = np.random.default_rng(1)
    for p in solver.get_particles():
        x = np.array(p.get_position())
        # A crumpling start: random vertical speeds, up to 2 m/s.
        v = rng.uniform(-2.0, 2.0)
        p.set_old_position((x - [0.0, v * DT / solver.get_substeps(), 0.0]).tolist())
    return world, solver, 120, None


def tangle(continuous):
    """A horizontal 20 x 20 sheet and a vertical one placed standing through it, 30 frames."""
    world, solver = solver_for(continuous)
    world.set_thickness(0.02)
    a, b = vc.Cloth("a", material()), vc.Cloth("b", material())
    vc.ClothMesh().init_grid(20, 20, 0.025, a, solver, [-0.25, 0.5, -0.25],
                             [0.7071068, 0, 0, 0.7071068])
    vc.ClothMesh().init_grid(20, 20, 0.025, b, solver, [-0.2, 0.4, 0.01], [0, 0, 0, 1])
    world.add_cloth(a)
    world.add_cloth(b)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    return world, solver, 30, None


def crossings_per_frame(case, continuous):
    world, solver, frames, drive = case(continuous)
    counts = []
    start = time.perf_counter()
    for frame in range(frames):
        if drive is not None:
            drive(frame + 1)
        solver.update(world, DT)
        counts.append(solver.count_crossings(world))
    ms = (time.perf_counter() - start) / frames * 1000
    return counts, ms


def cost_child(continuous, threads):
    """In a child process: ms per frame of the 100 x 100 sheet hanging from two corners."""
    world, solver = solver_for(continuous, threads=threads)
    world.set_thickness(0.02)
    cloth = vc.Cloth("cloth", material())
    n = 100
    vc.ClothMesh().init_grid(n, n, 0.01, cloth, solver, [0, 2, 0], [0, 0, 0, 1])
    for col in (0, n - 1):
        i = cloth.get_particle_id(n - 1, col)
        solver.add_pin(i, solver.get_particles()[i].get_position())
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0, -9.81, 0]))
    for _ in range(5):
        solver.update(world, DT)
    start = time.perf_counter()
    for _ in range(40):
        solver.update(world, DT)
    print((time.perf_counter() - start) / 40 * 1000)


def cost(rounds):
    results = {}
    for _ in range(rounds):
        for threads in (1, 2):
            for continuous in (False, True):
                env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                out = subprocess.run([sys.executable, __file__, "--cost-child", str(int(continuous)),
                                      str(threads)], env=env, capture_output=True, text=True,
                                     check=True)
                results.setdefault((threads, continuous), []).append(float(out.stdout))
    for threads in (1, 2):
        off = statistics.median(results[(threads, False)])
        on = statistics.median(results[(threads, True)])
        print(f"100 x 100 sheet, {threads} thread(s): without {off:6.1f} ms  with {on:6.1f} ms  "
              f"with / without {on / off:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="landing,twist,bowl,tangle,cost")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    cases = {"landing": landing, "twist": twist, "bowl": bowl, "tangle": tangle}
    for name in args.only.split(","):
        if name == "cost":
            cost(args.rounds)
            continue
        for continuous in (False, True):
            counts, ms = crossings_per_frame(cases[name], continuous)
            clear = next((k for k, c in enumerate(counts) if all(x == 0 for x in counts[k:])),
                         None)
            print(f"{name:8} continuous {'on ' if continuous else 'off'}: frames {len(counts)}, "
                  f"most crossings after a frame {max(counts)}, after the last {counts[-1]}, "
                  f"clear from frame {clear if clear is None else clear + 1}, {ms:.1f} ms/frame")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--cost-child":
        cost_child(bool(int(sys.argv[2])), int(sys.argv[3]))
    else:
        main()
