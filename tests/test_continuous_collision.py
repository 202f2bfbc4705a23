"""Continuous self-collision of the fast mode: no triangle passes through another, tangled
cloth comes apart, and the crossing count that judges both."""

import math

import numpy as np
import pytest

import _velmar_core as vc
from test_self_contact_refresh import crossings as grid_crossings

DT = 1.0 / 60.0


def brute_crossings(points, triangles):
    """Every (edge, triangle) pair sharing no vertex whose edge passes through the triangle's
    interior, tested pair by pair (small meshes only: larger ones go through the grid of
    test_self_contact_refresh)."""
    if len(triangles) > 600:
        return grid_crossings(points, np.asarray(triangles))
    tris = np.asarray(triangles)
    edges = np.unique(np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]),
                              axis=1), axis=0)
    e, t = np.meshgrid(np.arange(len(edges)), np.arange(len(tris)), indexing="ij")
    e, t = e.ravel(), t.ravel()
    apart = ~(edges[e][:, :, None] == tris[t][:, None, :]).any(axis=(1, 2))
    e, t = e[apart], t[apart]
    p, q = points[edges[e, 0]], points[edges[e, 1]]
    a, b, c = points[tris[t, 0]], points[tris[t, 1]], points[tris[t, 2]]
    n = np.cross(b - a, c - a)
    dp, dq = np.einsum("ij,ij->i", n, p - a), np.einsum("ij,ij->i", n, q - a)
    through = ((dp > 0) & (dq < 0)) | ((dp < 0) & (dq > 0))
    x = p + (dp / np.where(through, dp - dq, 1.0))[:, None] * (q - p)
    s = [np.einsum("ij,ij->i", n, np.cross(v1 - v0, x - v0)) for v0, v1 in ((a, b), (b, c), (c, a))]
    inside = ((s[0] >= 0) & (s[1] >= 0) & (s[2] >= 0)) | ((s[0] <= 0) & (s[1] <= 0) & (s[2] <= 0))
    return int((through & inside).sum())


def grid_triangles(cloth, rows, cols):
    ids = np.array([[cloth.get_particle_id(r, c) for c in range(cols)] for r in range(rows)])
    a, b = ids[:-1, :-1].ravel(), ids[:-1, 1:].ravel()
    c, d = ids[1:, :-1].ravel(), ids[1:, 1:].ravel()
    return np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])


def positions(solver):
    return np.array([p.get_position() for p in solver.get_particles()])


def landing(size, continuous=True, threads=1):
    """A vertical size x size sheet hitting the floor edge first at 10 m/s: it buckles and folds
    onto itself within a few frames."""
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(0.02)
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(continuous)
    solver.set_thread_count(threads)
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(size, size, 0.025, cloth, solver, [-0.3, 0.05, 0.0], [0, 0, 0, 1])
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.3, "floor")
    step = 10.0 * DT / solver.get_substeps()
    for p in solver.get_particles():
        x = np.array(p.get_position())
        p.set_old_position((x + [0.0, step, 0.0]).tolist())
    return world, solver, grid_triangles(cloth, size, size)


def test_crossing_count_matches_a_pair_by_pair_count():
    # A thin triangle standing through another (2 of its edges pierce it), then a crumpled
    # sheet with many crossings: the engine's count and the brute force agree.
    world, solver = vc.World(), vc.Solver()
    a, b = vc.Cloth("a", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)), vc.Cloth("b", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(6, 6, 0.1, a, solver, [0, 0, 0], [0.7071068, 0, 0, 0.7071068])
    vc.ClothMesh().init_grid(6, 6, 0.1, b, solver, [0.05, -0.22, 0.23], [0, 0, 0, 1])
    world.add_cloth(a)
    world.add_cloth(b)
    tris = np.concatenate([grid_triangles(a, 6, 6), grid_triangles(b, 6, 6)])
    x = positions(solver)
    expected = brute_crossings(x, tris)
    assert expected > 0
    assert solver.count_crossings(world) == expected
    rng = np.random.default_rng(3)
    for i, p in enumerate(solver.get_particles()):
        p.set_position((x[i] + rng.normal(0, 0.08, 3)).tolist())
    x = positions(solver)
    assert solver.count_crossings(world) == brute_crossings(x, tris) > 10


def test_a_landing_never_passes_through_itself():
    world, solver, tris = landing(36, continuous=False)
    crossed = 0
    for _ in range(5):
        solver.update(world, DT)
        crossed = max(crossed, brute_crossings(positions(solver), tris))
    assert crossed > 0  # without it the crumple crosses itself

    world, solver, tris = landing(36)
    for frame in range(5):
        solver.update(world, DT)
        assert brute_crossings(positions(solver), tris) == 0, frame
    assert solver.get_self_collision_reverts() > 0


def test_a_fast_patch_cannot_tunnel_through_a_sheet():
    # A small patch shot at 60 m/s (4 cm a substep) at a pinned sheet with a 1 mm thickness:
    # the particle contacts never see it coming, the continuous test does.
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(0.001)
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(True)
    sheet, patch = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)), vc.Cloth("patch", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(10, 10, 0.05, sheet, solver, [-0.25, -0.25, 0.0], [0, 0, 0, 1])
    vc.ClothMesh().init_grid(3, 3, 0.02, patch, solver, [-0.02, -0.02, 0.1], [0, 0, 0, 1])
    world.add_cloth(sheet)
    world.add_cloth(patch)
    for r in range(10):
        for c in range(10):
            solver.get_particles()[sheet.get_particle_id(r, c)].set_inverse_mass(0.0)
    step = -60.0 * DT / solver.get_substeps()
    patch_ids = [patch.get_particle_id(r, c) for r in range(3) for c in range(3)]
    for i in patch_ids:
        p = solver.get_particles()[i]
        x = np.array(p.get_position())
        p.set_old_position((x - [0.0, 0.0, step]).tolist())
    for _ in range(6):
        solver.update(world, DT)
    z = positions(solver)[patch_ids, 2]
    assert (z > 0.0).all()
    assert solver.count_crossings(world) == 0


def tangled_sheets():
    """A horizontal sheet and a vertical one standing through it."""
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(0.02)
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(True)
    a, b = vc.Cloth("a", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)), vc.Cloth(
        "b", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(20, 20, 0.025, a, solver, [-0.25, 0.5, -0.25], [0.7071068, 0, 0, 0.7071068])
    vc.ClothMesh().init_grid(20, 20, 0.025, b, solver, [-0.2, 0.4, 0.01], [0, 0, 0, 1])
    world.add_cloth(a)
    world.add_cloth(b)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "floor")
    return world, solver, np.concatenate([grid_triangles(a, 20, 20), grid_triangles(b, 20, 20)])


def sliding_patch(continuous=True):
    """A patch lying on a fixed sheet tilted 30 degrees, no thickness: only the continuous pass
    keeps it from falling through, and nothing holds it back along the slope."""
    angle = math.radians(30.0)
    # A grid's rows run along its local y: turned about x by 90 - angle degrees they climb
    # the slope, uphill = (0, sin, cos); the sheet faces up along (0, cos, -sin).
    half = math.radians(90.0) - angle
    turn = [math.sin(half / 2), 0.0, 0.0, math.cos(half / 2)]
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(0.0)
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(continuous)
    floor = vc.Cloth("floor", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    patch = vc.Cloth("patch", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(14, 14, 0.05, floor, solver, [-0.325, 0.0, 0.0], turn)
    normal = np.array([0.0, math.cos(angle), -math.sin(angle)])
    uphill = np.array([0.0, math.sin(angle), math.cos(angle)])
    corner = np.array([-0.125, 0.0, 0.0]) + 0.004 * normal + 0.3 * uphill
    vc.ClothMesh().init_grid(6, 6, 0.05, patch, solver, corner.tolist(), turn)
    for cloth in (floor, patch):
        world.add_cloth(cloth)
    for i in floor.get_particle_indices():
        solver.get_particles()[i].set_inverse_mass(0.0)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    triangles = np.concatenate([grid_triangles(floor, 14, 14), grid_triangles(patch, 6, 6)])
    return world, solver, np.asarray(patch.get_particle_indices()), triangles, normal, angle


def test_cloth_pressed_onto_cloth_slides_instead_of_sticking():
    world, solver, patch, triangles, normal, angle = sliding_patch()
    start = positions(solver)[patch].mean(axis=0)
    frames = 12
    for _ in range(frames):
        solver.update(world, DT)
        x = positions(solver)
        assert brute_crossings(x, triangles) == 0
    moved = x[patch].mean(axis=0) - start
    downhill = -np.array([0.0, math.sin(angle), math.cos(angle)])
    # Frictionless, a block would slide s = g sin(angle) t^2 / 2 down the slope; the patch,
    # stopped only across the slope (a pair put back instead would hold it where it lands),
    # goes a good part of that and stays on top of the sheet.
    free = 0.5 * 9.81 * math.sin(angle) * (frames * DT) ** 2
    assert moved.dot(downhill) > 0.4 * free
    assert (x[patch] - x[patch].mean(axis=0)).dot(normal).std() < 0.01
    assert moved.dot(normal) > -0.01


def test_tangled_sheets_come_apart_and_stay_apart():
    world, solver, tris = tangled_sheets()
    assert brute_crossings(positions(solver), tris) > 0
    counts = []
    for _ in range(30):
        solver.update(world, DT)
        counts.append(brute_crossings(positions(solver), tris))
    first_clear = counts.index(0)
    assert first_clear < 20
    assert counts[first_clear:] == [0] * (30 - first_clear)


def test_teams_of_any_size_give_the_same_bytes():
    results = []
    for threads in (1, 2):
        world, solver, _ = landing(36, threads=threads)
        for _ in range(4):
            solver.update(world, DT)
        results.append(positions(solver).tobytes())
    assert results[0] == results[1]


@pytest.mark.parametrize("fast", [False, True], ids=["exact", "fast-without-contact"])
def test_switch_changes_nothing_where_it_does_not_apply(fast):
    # The exact mode keeps its own pass; a fast cloth far from itself is never put back.
    runs = []
    for continuous in (False, True):
        world, solver = vc.World(), vc.Solver()
        solver.set_fast_mode(fast)
        solver.set_continuous_self_collision(continuous)
        cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
        vc.ClothMesh().init_grid(12, 12, 0.05, cloth, solver, [0, 1, 0], [0, 0, 0, 1])
        solver.add_pin(cloth.get_particle_id(11, 0), [0, 1.55, 0])
        world.add_cloth(cloth)
        world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
        for _ in range(5):
            solver.update(world, DT)
        runs.append(positions(solver).tobytes())
        assert solver.get_self_collision_reverts() == 0
    assert runs[0] == runs[1]


def test_degenerate_and_blown_up_cloth_does_not_stop_the_solver():
    # A cloth whose particles all sit at one point has no scale to test at, and one particle
    # sent to infinity leaves no radius to search with: frames still run.
    world, solver = vc.World(), vc.Solver()
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(True)
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(8, 8, 0.0, cloth, solver, [0, 0, 0], [0, 0, 0, 1])
    world.add_cloth(cloth)
    solver.update(world, DT)
    assert solver.get_self_collision_reverts() == 0

    world, solver, _ = landing(8)
    solver.get_particles()[5].set_position([math.inf, 0.0, 0.0])
    solver.update(world, DT)
    assert solver.get_frame() == 1


def test_a_particle_put_back_inside_a_moving_body_is_pushed_out():
    """A patch flying up through a pinned lid is put back where its substep began; the ball
    that came up under it meanwhile holds that place, and a body never holds cloth inside it:
    the patch ends outside the ball (at least its radius from the centre) and below the lid."""
    solver, world = vc.Solver(), vc.World()
    solver.set_fast_mode(True)
    solver.set_continuous_self_collision(True)
    solver.set_substeps(1)
    solver.set_iterations(1)
    flat = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z
    material = vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
    lid, patch = vc.Cloth("lid", material), vc.Cloth("patch", material)
    vc.ClothMesh().init_grid(2, 2, 0.4, lid, solver, [-0.2, 0.05, -0.2], flat)
    # Built far away, so the two are not neighbours at rest, then put under the lid.
    vc.ClothMesh().init_grid(2, 2, 0.02, patch, solver, [9.99, 0.0, -0.01], flat)
    world.add_cloth(lid)
    world.add_cloth(patch)
    world.set_gravity([0.0, 0.0, 0.0])
    world.set_thickness(0.01)
    lid_ids, ids = list(lid.get_particle_indices()), list(patch.get_particle_indices())
    positions, old = solver.get_positions_view(), solver.get_old_positions_view()
    inverse = solver.get_inverse_masses_view()
    inverse[lid_ids] = 0.0
    positions[ids, 0] -= 10.0
    old[ids] = positions[ids]
    old[ids, 1] -= 30.0 / 60.0  # 30 m/s up: through the lid within the substep
    del positions, old, inverse
    center, radius = np.array([0.0, -0.08, 0.0]), 0.1
    world.add_sphere_collider([0.0, -0.3, 0.0], radius, 0.0, "ball")
    world.move_collider(0, center.tolist(), [0.0, 0.0, 0.0, 1.0])  # comes up under the patch
    solver.update(world, 1 / 60)
    assert solver.get_self_collision_reverts() > 0
    end = solver.get_positions_copy()[ids]
    assert (np.linalg.norm(end - center, axis=1) >= radius - 1e-9).all()
    assert (end[:, 1] < 0.05).all()
