"""The scenes of bench_contact.py: cloth piled on cloth, on the floor and on bodies.

Each builder takes the contact setting ("off", "on") and returns (world, solver, frames, drive)
where drive(frame) (or None) moves pins before a frame. "on" is the fast mode's contact stage
(the bounded contact when the engine has it, else its continuous pass).
"""

import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEV = os.environ.get("VELMAR_BENCH_BUILD", os.path.join(HERE, "..", "build", "dev"))
if os.path.isdir(DEV):
    sys.path.insert(0, DEV)

import numpy as np  # noqa: E402

import _velmar_core as vc  # noqa: E402

DT = 1.0 / 60.0
FLAT = [0.7071068, 0.0, 0.0, 0.7071068]  # a grid's rows along z: the sheet lies flat
EXAMPLES = os.path.join(HERE, "..", "python", "velmar", "data", "examples")


def material():
    return vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)


def set_contact(solver, setting):
    on = setting == "on"
    bounded = getattr(solver, "set_bounded_contact", None)
    if bounded is not None:
        bounded(on)
        solver.set_continuous_self_collision(False)
    else:
        solver.set_continuous_self_collision(on)


def solver_for(setting, substeps=15, iterations=2, threads=0, thickness=0.02):
    world, solver = vc.World(), vc.Solver()
    solver.set_fast_mode(True)
    set_contact(solver, setting)
    solver.set_substeps(substeps)
    solver.set_iterations(iterations)
    solver.set_thread_count(threads)
    world.set_thickness(thickness)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    return world, solver


def sheet(world, solver, name, rows, cols, spacing, at, rotation=FLAT):
    cloth = vc.Cloth(name, material())
    vc.ClothMesh().init_grid(rows, cols, spacing, cloth, solver, at, rotation)
    world.add_cloth(cloth)
    return cloth


def give_velocity(solver, ids, velocity, substeps):
    step = np.asarray(velocity) * DT / substeps
    for i in ids:
        p = solver.get_particles()[i]
        p.set_old_position((np.array(p.get_position()) - step).tolist())


def landing(setting, threads=0):
    """A vertical 60 x 60 sheet (2.5 cm) hitting the floor edge first at 10 m/s, 1 s."""
    world, solver = solver_for(setting, threads=threads)
    sheet(world, solver, "sheet", 60, 60, 0.025, [-0.75, 0.05, 0.0], [0, 0, 0, 1])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.3, "floor")
    give_velocity(solver, range(len(solver.get_particles())), [0, -10, 0], 15)
    return world, solver, 60, None


def twist(setting, threads=0):
    """A 50 x 50 sheet held along two opposite edges, one edge turned back and forth at pi/3
    rad/s about the sheet's axis, 10 substeps x 4 iterations, 10 s."""
    world, solver = solver_for(setting, substeps=10, iterations=4, threads=threads)
    n, spacing = 50, 0.02
    cloth = sheet(world, solver, "sheet", n, n, spacing, [-0.49, 1.0, 0.0], [0, 0, 0, 1])
    fixed = [cloth.get_particle_id(r, 0) for r in range(n)]
    turned = [cloth.get_particle_id(r, n - 1) for r in range(n)]
    for i in fixed + turned:
        solver.add_pin(i, solver.get_particles()[i].get_position())
    axis_y = 1.0 + (n - 1) * spacing / 2
    home = {i: np.array(solver.get_particles()[i].get_position()) for i in turned}

    def drive(frame):
        phase = (frame * DT % 6.0) / 6.0
        angle = math.pi * (4 * phase if phase < 0.25 else 2 - 4 * phase if phase < 0.75
                           else 4 * phase - 4)
        c, s = math.cos(angle), math.sin(angle)
        for i in turned:
            x = home[i]
            y, z = x[1] - axis_y, x[2]
            solver.unpin(i)
            solver.add_pin(i, [x[0], axis_y + c * y - s * z, s * y + c * z])

    return world, solver, 600, drive


def strip(setting, threads=0):
    """A 1 x 3 m strip (5 cm) standing on its end 1 m above the floor, tilted 10 degrees, let
    go: it lands on its end and piles onto itself, 3 s."""
    world, solver = solver_for(setting, threads=threads)
    sheet(world, solver, "strip", 61, 21, 0.05, [-0.5, 1.0, 0.0], [0, 0, 0.0871557, 0.9961947])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    return world, solver, 180, None


def floor_layers(thickness):
    def build(setting, threads=0):
        """Two flat 30 x 30 sheets (2 cm) 3 cm apart falling onto the floor, 1.5 s."""
        world, solver = solver_for(setting, threads=threads, thickness=thickness)
        sheet(world, solver, "lower", 30, 30, 0.02, [-0.3, 0.3, -0.3])
        sheet(world, solver, "upper", 30, 30, 0.02, [-0.27, 0.33, -0.29])
        world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
        return world, solver, 90, None
    build.__doc__ = f"Two 30 x 30 sheets falling onto the floor, thickness {thickness}."
    return build


def table_mesh(half=0.5, height=0.75, depth=0.04):
    lo, hi = height - depth, height
    v = [[x, y, z] for y in (lo, hi) for z in (-half, half) for x in (-half, half)]
    faces = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
             [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]]
    return v, faces


def tablecloth(setting, threads=0):
    """A 40 x 40 tablecloth (3 cm) draped on a 1 m table, pulled off by one edge at 6 m/s."""
    world, solver = solver_for(setting, threads=threads)
    cloth = sheet(world, solver, "tablecloth", 40, 40, 0.03, [-0.585, 0.8, -0.585])
    v, f = table_mesh()
    world.add_collider(vc.MeshCollider(v, f, 0.4))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    edge = [cloth.get_particle_id(r, 0) for r in range(40)]
    home = {i: np.array(solver.get_particles()[i].get_position()) for i in edge}

    def drive(frame):
        if frame < 60:
            return  # it settles on the table first
        for i in edge:
            solver.unpin(i)
            solver.add_pin(i, (home[i] - [6.0 * (frame - 60) * DT, 0.0, 0.0]).tolist())

    for i in edge:
        solver.add_pin(i, home[i].tolist())
        solver.unpin(i)
    return world, solver, 120, drive


def tangle(offset):
    def build(setting, threads=0):
        world, solver = solver_for(setting, threads=threads)
        n = 20
        sheet(world, solver, "a", n, n, 0.025, [-0.25, 0.5, -0.25])
        sheet(world, solver, "b", n, n, 0.025, [-0.2 + offset, 0.4125, 0.01], [0, 0, 0, 1])
        world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
        return world, solver, 30, None
    build.__doc__ = ("A horizontal 20 x 20 sheet and a vertical one standing through it, 30 "
                     "frames" if offset == 0.0 else
                     "Two 20 x 20 sheets crossing where neither is cut through, 30 frames")
    return build


def showcase(setting, threads=0, frames=60):
    """Ten 60 x 60 layers (2.5 cm, 2 cm apart) dropped onto a horizontal cylinder lying on
    a slope: they drape over it and slide to the floor."""
    world, solver = solver_for(setting, threads=threads, thickness=0.01)
    for k in range(10):
        sheet(world, solver, f"layer{k}", 60, 60, 0.025, [-0.74 + 0.01 * k, 0.9 + 0.02 * k, -0.74])
    world.add_capsule_collider([-0.9, 0.4, 0.1], [0.9, 0.4, 0.1], 0.25, 0.3, "cylinder")
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    return world, solver, frames, None


def example(name):
    def build(setting, threads=0):
        import velmar
        sim = velmar.Simulation.from_scene(os.path.join(EXAMPLES, name + ".json"))
        set_contact(sim.solver, setting)
        sim.solver.set_thread_count(threads)
        return sim.world, sim.solver, 240, None
    build.__doc__ = f"The {name} example (velmar layer defaults)."
    return build


def benchmark_sheet(setting, threads=0):
    """The 100 x 100 benchmark sheet hanging from two corners."""
    world, solver = solver_for(setting, threads=threads)
    cloth = sheet(world, solver, "cloth", 100, 100, 0.01, [0, 2, 0], [0, 0, 0, 1])
    for col in (0, 99):
        i = cloth.get_particle_id(99, col)
        solver.add_pin(i, solver.get_particles()[i].get_position())
    return world, solver, 45, None


SCENES = {
    "landing": landing, "twist": twist, "strip": strip,
    "floor005": floor_layers(0.005), "floor01": floor_layers(0.01),
    "floor02": floor_layers(0.02), "tablecloth": tablecloth,
    "tangle": tangle(0.0), "tangle_offset": tangle(0.3), "showcase": showcase,
    "drape": example("drape"), "curtain": example("curtain"), "skirt": example("skirt"),
    "sheet": benchmark_sheet,
}
