"""The fast mode's bounded contact: cloth piled on cloth and pressed by colliders never ends a
frame crossed (judged by an independent NumPy count), tangled cloth comes apart gently, a
sliding layer loses no more than Coulomb friction takes, and teams of any size agree."""

import math

import numpy as np
import pytest

import _velmar_core as vc
import velmar
from test_continuous_collision import brute_crossings, grid_triangles

DT = 1.0 / 60.0


def material():
    return vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)


def positions(solver):
    return np.array(solver.get_positions_view(), copy=True)


def engine(thickness, bounded=True, threads=1, gravity=True):
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(thickness)
    solver.set_fast_mode(True)
    solver.set_bounded_contact(bounded)
    solver.set_thread_count(threads)
    if gravity:
        world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    return world, solver


def add_grid(world, solver, name, rows, cols, spacing, at, rotation=(0.7071068, 0, 0, 0.7071068)):
    cloth = vc.Cloth(name, material())
    vc.ClothMesh().init_grid(rows, cols, spacing, cloth, solver, list(at), list(rotation))
    world.add_cloth(cloth)
    return cloth, grid_triangles(cloth, rows, cols)


def floor_layers(thickness, threads=1):
    """Two flat 12 x 12 sheets (2 cm) 3 cm apart falling onto the floor: the floor presses the
    lower one up into the upper one."""
    world, solver = engine(thickness, threads=threads)
    _, lower = add_grid(world, solver, "lower", 12, 12, 0.02, (-0.12, 0.1, -0.12))
    _, upper = add_grid(world, solver, "upper", 12, 12, 0.02, (-0.11, 0.13, -0.115))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    return world, solver, np.concatenate([lower, upper])


def pile(threads=1):
    """A 40 x 10 strip standing on its end, tilted 17 degrees, dropped onto the floor at 8 m/s
    (thickness 0.005): it buckles and folds onto itself within a few frames."""
    world, solver = engine(0.005, threads=threads)
    _, tris = add_grid(world, solver, "strip", 40, 10, 0.025, (-0.1, 0.02, 0.0),
                       (0, 0, 0.1494381, 0.9887711))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    step = 8.0 * DT / solver.get_substeps()
    for p in solver.get_particles():
        x = np.array(p.get_position())
        p.set_old_position((x + [0.0, step, 0.0]).tolist())
    return world, solver, tris


@pytest.mark.parametrize("scene", [
    pytest.param(lambda: floor_layers(0.005), id="floor layers, thickness 0.005"),
    pytest.param(lambda: floor_layers(0.0), id="floor layers, thickness 0"),
    pytest.param(pile, id="strip piled onto itself"),
])
def test_piled_cloth_never_ends_a_frame_crossed(scene):
    # The continuous pass, which the floor presses cloth through, crosses here.
    world, solver, tris = scene()
    solver.set_bounded_contact(False)
    solver.set_continuous_self_collision(True)
    crossed = 0
    for _ in range(40):
        solver.update(world, DT)
        crossed = max(crossed, brute_crossings(positions(solver), tris))
    assert crossed > 0

    world, solver, tris = scene()
    for frame in range(40):
        solver.update(world, DT)
        assert brute_crossings(positions(solver), tris) == 0, frame
    assert solver.count_crossings(world) == 0


def test_layers_on_the_floor_rest_one_on_the_other():
    world, solver, _ = floor_layers(0.005)
    for _ in range(60):
        solver.update(world, DT)
    x = positions(solver)
    lower, upper = x[:144, 1], x[144:, 1]
    # Where the sheets overlap the upper rests above the lower, no particle below the floor.
    assert x[:, 1].min() >= 0.0
    assert np.median(upper) > np.median(lower)
    assert np.median(upper) - np.median(lower) < 0.02


def tangled(through, gravity=False):
    """A horizontal 16 x 16 sheet and a vertical one standing through it, 4 of its 16 rows
    below; `through` says which of the two is the vertical one."""
    world, solver = engine(0.02, gravity=gravity)
    flat = (-0.2, 0.5, -0.2)
    upright = (-0.15, 0.4125, 0.01)
    if through == "second":
        _, a = add_grid(world, solver, "a", 16, 16, 0.025, flat)
        _, b = add_grid(world, solver, "b", 16, 16, 0.025, upright, (0, 0, 0, 1))
    else:
        _, a = add_grid(world, solver, "a", 16, 16, 0.025, upright, (0, 0, 0, 1))
        _, b = add_grid(world, solver, "b", 16, 16, 0.025, flat)
    return world, solver, np.concatenate([a, b])


@pytest.mark.parametrize("through", ["first", "second"])
def test_tangled_sheets_come_apart_gently(through):
    world, solver, tris = tangled(through)
    x = positions(solver)
    assert brute_crossings(x, tris) > 20
    edges = np.unique(np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]),
                              axis=1), axis=0)
    rest = np.linalg.norm(x[edges[:, 0]] - x[edges[:, 1]], axis=1)
    clear = None
    for frame in range(30):
        solver.update(world, DT)
        now = positions(solver)
        speed = np.linalg.norm(now - x, axis=1).max() / DT
        strain = (np.linalg.norm(now[edges[:, 0]] - now[edges[:, 1]], axis=1) / rest - 1).max()
        assert speed <= 1.0, frame
        assert strain <= 0.10, frame
        crossings = brute_crossings(now, tris)
        if crossings == 0 and clear is None:
            clear = frame
        if clear is not None:
            assert crossings == 0, frame  # and they stay apart
        x = now
    assert clear is not None


def test_a_sliding_layer_loses_only_what_coulomb_friction_takes():
    # A sheet sliding at 2 m/s on a fixed one, in physical units (no damping of the motion):
    # kinetic friction 0.3 takes 0.3 g t of its speed. The contacts' own drag (a layer's
    # vertices meeting the other's askew as they pass) adds a little: 30 % at most.
    world, solver = vc.World(), vc.Solver()
    solver.set_fabric_model(True)
    solver.set_fast_mode(True)
    solver.set_bounded_contact(True)
    world.set_thickness(0.005)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    cotton = velmar.presets.load("cotton")
    base, top = vc.Cloth("base", cotton), vc.Cloth("top", cotton)
    flat = [0.7071068, 0, 0, 0.7071068]
    vc.ClothMesh().init_grid(40, 40, 0.02, base, solver, [-0.4, 0.0, -0.4], flat)
    vc.ClothMesh().init_grid(8, 8, 0.02, top, solver, [-0.35, 0.0052, -0.07], flat)
    world.add_cloth(base)
    world.add_cloth(top)
    for i in base.get_particle_indices():
        solver.get_particles()[i].set_inverse_mass(0.0)
    ids = np.array(top.get_particle_indices())
    step = np.array([2.0, 0.0, 0.0]) * DT / solver.get_substeps()
    for i in ids:
        p = solver.get_particles()[i]
        p.set_old_position((np.array(p.get_position()) - step).tolist())
    frames = 15
    for _ in range(frames - 1):
        solver.update(world, DT)
    before = positions(solver)[ids]
    solver.update(world, DT)
    after = positions(solver)[ids]
    speed = np.mean((after - before)[:, 0]) / DT
    coulomb = 0.3 * 9.81 * (frames - 0.5) * DT
    assert 2.0 - speed <= 1.3 * coulomb
    assert 2.0 - speed >= 0.5 * coulomb  # friction there is
    # Resting on the base, neither through it nor lifted off.
    assert (after[:, 1] > 0.0).all() and (after[:, 1] < 0.01).all()


def test_teams_of_one_and_two_threads_give_the_same_bytes():
    runs = []
    for threads in (1, 2):
        world, solver = engine(0.01, threads=threads)
        add_grid(world, solver, "lower", 24, 24, 0.02, (-0.24, 0.1, -0.24))
        add_grid(world, solver, "upper", 24, 24, 0.02, (-0.22, 0.13, -0.23))
        world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
        for _ in range(25):
            solver.update(world, DT)
        assert solver.get_frame_threads() == threads
        runs.append(positions(solver).tobytes())
    assert runs[0] == runs[1]


def test_the_exact_mode_is_untouched_by_the_switch():
    runs = []
    for bounded in (False, True):
        world, solver, _ = floor_layers(0.005)
        solver.set_fast_mode(False)
        solver.set_bounded_contact(bounded)
        for _ in range(20):
            solver.update(world, DT)
        runs.append(positions(solver).tobytes())
    assert runs[0] == runs[1]
