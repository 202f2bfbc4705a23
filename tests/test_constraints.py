import math

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions


def vec(*xs):
    return np.array(xs, dtype=float)


def still_world():
    """No forces, no colliders, no particle contacts: only constraints act."""
    world = vc.World()
    world.set_thickness(0.0)
    return world


def make_solver(points, inverse_masses=None, substeps=1, iterations=1):
    solver = vc.Solver()
    solver.set_substeps(substeps)
    solver.set_iterations(iterations)
    for k, p in enumerate(points):
        particle = vc.Particle(np.asarray(p, dtype=float))
        if inverse_masses is not None:
            particle.set_inverse_mass(inverse_masses[k])
        solver.add_particle(particle)
    return solver


def place(solver, points):
    """Move particles without giving them velocity."""
    for particle, point in zip(solver.get_particles(), points):
        particle.set_position(np.asarray(point, dtype=float))
        particle.set_old_position(np.asarray(point, dtype=float))


def fold_angle(x0, x1, x2, x3):
    """Signed fold of triangles (x0, x1, x2) and (x0, x1, x3) about edge x0-x1."""
    e = x1 - x0
    n1 = np.cross(e, x2 - x0)
    n2 = np.cross(x3 - x0, e)
    sin_part = np.dot(e, np.cross(n1, n2)) / np.linalg.norm(e)
    return math.atan2(sin_part, np.dot(n1, n2))


def volume(pts, tris):
    return abs(sum(np.dot(pts[a], np.cross(pts[b], pts[c])) for a, b, c in tris)) / 6.0


# --- Python-made constraints ---------------------------------------------------------------


def test_constraint_classes_from_python():
    d = vc.DistanceConstraint(idA=0, idB=1, restLength=0.5, compliance=1e-6)
    b = vc.BendingConstraint(idA=0, idB=1, idC=2, idD=3, restAngle=0.1, compliance=0.01)
    for c in (d, b):
        assert isinstance(c, vc.Constraint)
        assert c.reset_lambda() is None
    with pytest.raises(TypeError, match="No constructor defined!"):
        vc.Constraint()
    assert not hasattr(vc, "VolumeConstraint")


# --- distance ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "inverse_masses, expected",
    [
        ((1.0, 1.0), [[0.5, 0, 0], [1.5, 0, 0]]),  # each moves half the error
        ((0.0, 1.0), [[0, 0, 0], [1, 0, 0]]),  # only the free end moves
        ((0.0, 0.0), [[0, 0, 0], [2, 0, 0]]),  # nothing can move
    ],
    ids=["equal", "one-fixed", "both-fixed"],
)
def test_rigid_distance_restores_rest_length(inverse_masses, expected):
    solver = make_solver([vec(0, 0, 0), vec(1, 0, 0)], inverse_masses)
    solver.add_distance_constraint(0, 1, 0.0)  # rest length measured now: 1
    place(solver, [vec(0, 0, 0), vec(2, 0, 0)])
    solver.update(still_world(), 0.01)
    np.testing.assert_allclose(positions(solver), expected, atol=1e-12)


def test_compliant_distance_moves_by_the_xpbd_share():
    h = 0.1
    solver = make_solver([vec(0, 0, 0), vec(1, 0, 0)])
    solver.add_distance_constraint(0, 1, 0.02)
    place(solver, [vec(0, 0, 0), vec(2, 0, 0)])
    solver.update(still_world(), h)
    alpha = 0.02 / h**2
    dlambda = -1.0 / (2.0 + alpha)  # (-C - alpha * 0) / (w1 + w2 + alpha), C = 1
    np.testing.assert_allclose(positions(solver)[:, 0], [-dlambda, 2 + dlambda], atol=1e-12)


def test_coincident_distance_particles_are_left_alone():
    solver = make_solver([vec(0, 0, 0), vec(1, 0, 0)])
    solver.add_distance_constraint(0, 1, 0.0)
    place(solver, [vec(3, 3, 3), vec(3, 3, 3)])
    solver.update(still_world(), 0.01)
    np.testing.assert_array_equal(positions(solver), [[3, 3, 3], [3, 3, 3]])


# --- bending -------------------------------------------------------------------------------

# Edge 0-1 along x; corner 2 on +y; corner 3 on -y (flat) or lifted (folded).
FLAT = [vec(0, 0, 0), vec(1, 0, 0), vec(0.5, 1, 0), vec(0.5, -1, 0)]
FOLDED = [vec(0, 0, 0), vec(1, 0, 0), vec(0.5, 1, 0), vec(0.5, -0.6, 0.8)]


def test_flat_pair_with_zero_rest_angle_is_untouched():
    solver = make_solver(FLAT)
    solver.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0)
    solver.update(still_world(), 0.01)
    np.testing.assert_array_equal(positions(solver), np.array(FLAT))


def test_rigid_bending_flattens_fold_and_keeps_centre_of_mass():
    solver = make_solver(FOLDED, iterations=5)
    solver.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0)
    before = fold_angle(*FOLDED)
    assert abs(before) > 0.5
    solver.update(still_world(), 0.01)
    after = positions(solver)
    assert abs(fold_angle(*after)) < 1e-3
    np.testing.assert_allclose(after.mean(axis=0), np.array(FOLDED).mean(axis=0), atol=1e-12)


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["fold-up", "fold-down"])
def test_bending_drives_towards_signed_rest_angle(sign):
    target = sign * 0.7
    solver = make_solver(FLAT, iterations=20)
    solver.add_bending_constraint(0, 1, 2, 3, target, 0.0)
    # A slight nudge of the right sign; the solve must carry it to the target.
    place(solver, FLAT[:3] + [vec(0.5, -1, -0.05 * sign)])
    for _ in range(5):
        solver.update(still_world(), 0.01)
    assert fold_angle(*positions(solver)) == pytest.approx(target, abs=1e-3)


def test_bending_skips_degenerate_triangles():
    pts = [vec(0, 0, 0), vec(1, 0, 0), vec(2, 0, 0), vec(0.5, -1, 0.3)]  # 2 lies on the edge line
    solver = make_solver(pts)
    solver.add_bending_constraint(0, 1, 2, 3, 1.0, 0.0)
    solver.update(still_world(), 0.01)
    np.testing.assert_array_equal(positions(solver), np.array(pts))


# --- volume --------------------------------------------------------------------------------

TETRA = [vec(0, 0, 0), vec(1, 0, 0), vec(0, 1, 0), vec(0, 0, 1)]
OUTWARD = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]
INWARD = [(a, c, b) for a, b, c in OUTWARD]


def tris(triples):
    return [vc.Triangle(*t) for t in triples]


@pytest.mark.parametrize("winding", [OUTWARD, INWARD], ids=["outward", "inward"])
def test_tetrahedron_volume_is_restored(winding):
    solver = make_solver(TETRA, iterations=3)
    rest = solver.add_volume_constraint(tris(winding), solver.get_particles(), 0.0)
    assert rest == pytest.approx(1 / 6)
    solver.update(still_world(), 0.01)  # at rest: C = 0, nothing moves
    np.testing.assert_array_equal(positions(solver), np.array(TETRA))

    squashed = TETRA[:3] + [vec(0.1, 0.1, 0.4)]
    place(solver, squashed)
    assert volume(squashed, winding) < 0.5 * rest
    solver.update(still_world(), 0.01)
    assert volume(positions(solver), winding) == pytest.approx(rest, rel=1e-3)


def test_volume_rest_value_comes_from_the_given_particles():
    solver = make_solver(TETRA, iterations=20)
    scaled = [vc.Particle(2.0 * p) for p in TETRA]
    assert solver.add_volume_constraint(tris(OUTWARD), scaled, 0.0) == pytest.approx(8 / 6)
    solver.update(still_world(), 0.01)
    assert volume(positions(solver), OUTWARD) == pytest.approx(8 / 6, rel=1e-2)


@pytest.mark.parametrize(
    "points, inverse_masses",
    [
        ([vec(0, 0, 0), vec(1, 0, 0), vec(0, 1, 0), vec(1, 1, 0)], None),  # flat: rest volume 0
        (TETRA, [0.0, 0.0, 0.0, 0.0]),  # nothing can move and no compliance
    ],
    ids=["zero-rest-volume", "all-immovable"],
)
def test_volume_without_a_solution_is_skipped(points, inverse_masses):
    solver = make_solver(points, inverse_masses)
    solver.add_volume_constraint(tris(OUTWARD), solver.get_particles(), 0.0)
    moved = [p + vec(0.1, 0.2, 0.3) * k for k, p in enumerate(points)]
    place(solver, moved)
    solver.update(still_world(), 0.01)
    np.testing.assert_array_equal(positions(solver), np.array(moved))


def test_volume_with_bad_index_is_refused():
    solver = make_solver(TETRA)
    with pytest.raises(IndexError):
        solver.add_volume_constraint(tris([(0, 1, 4)]), solver.get_particles(), 0.0)


def test_volume_runs_alongside_grouped_constraints():
    # A closed mesh with edges and bends, squashed: the volume solve shares every particle
    # with the grouped constraints and must still bring the volume back.
    pts = [vec(0, 0, 0), vec(1, 0, 0), vec(0, 1, 0), vec(0, 0, 1)]
    solver = make_solver([], iterations=10)
    cloth = vc.Cloth("tet", vc.ClothMaterial(1.0, 1e-3, 1e-3, 1.0))
    vc.ClothMesh().build_from_mesh(pts, [i for t in OUTWARD for i in t], cloth, solver, "t")
    rest = solver.add_volume_constraint(tris(OUTWARD), solver.get_particles(), 0.0)
    place(solver, pts[:3] + [vec(0.1, 0.1, 0.5)])
    for _ in range(10):
        solver.update(still_world(), 0.01)
    result = positions(solver)
    assert np.isfinite(result).all()
    assert volume(result, OUTWARD) == pytest.approx(rest, rel=1e-2)


# --- constraints built by the cloth builders ----------------------------------------------


def test_built_cloth_at_rest_stays_at_rest():
    solver = make_solver([], iterations=2)
    solver.set_substeps(5)
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(4, 5, 0.1, cloth, solver, vec(1, 2, 3), vec(0.2, 0.1, 0.3, 0.9))
    before = positions(solver)
    for _ in range(3):
        solver.update(still_world(), 1 / 60)
    np.testing.assert_allclose(positions(solver), before, atol=1e-12)


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["fold-up", "fold-down"])
def test_mesh_folded_either_way_keeps_its_fold(sign):
    # Two triangles folded square about the shared edge (0, 1). Each fold direction must be
    # a rest state: the builder's rest angle carries the fold's sign.
    pts = [vec(0, 0, 0), vec(1, 0, 0), vec(0.5, 1, 0), vec(0.5, 0, sign)]
    solver = make_solver([], iterations=5)
    solver.set_substeps(5)
    cloth = vc.Cloth("fold", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.0))
    vc.ClothMesh().build_from_mesh(pts, [0, 1, 2, 1, 0, 3], cloth, solver, "fold.obj")
    for _ in range(5):
        solver.update(still_world(), 1 / 60)
    np.testing.assert_allclose(positions(solver), np.array(pts), atol=1e-9)


def test_grid_bending_flattens_a_fold():
    # The grid builder's bend crosses each cell's diagonal with rest angle 0.
    solver = make_solver([], iterations=10)
    solver.set_substeps(10)
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    vc.ClothMesh().init_grid(2, 2, 1.0, cloth, solver)
    folded = positions(solver)
    folded[1, 2] = 0.3  # lift corner (0, 1) out of the plane
    place(solver, folded)
    for _ in range(10):
        solver.update(still_world(), 1 / 60)
    p = positions(solver)
    assert abs(fold_angle(p[0], p[3], p[1], p[2])) < 1e-3


def test_changing_material_after_build_changes_nothing():
    def run(change):
        solver = make_solver([], iterations=2)
        solver.set_substeps(4)
        material = vc.ClothMaterial(0.1, 1e-4, 1e-4, 0.01)
        cloth = vc.Cloth("c", material)
        vc.ClothMesh().init_grid(3, 3, 0.1, cloth, solver)
        if change:
            material.structural_compliance = 10.0
            material.density = 50.0
        world = still_world()
        world.add_force(vc.GravityForce(vec(0, -9.81, 0)))
        solver.add_pin(0, solver.get_particles()[0].get_position())
        for _ in range(5):
            solver.update(world, 1 / 60)
        return positions(solver)

    np.testing.assert_array_equal(run(False), run(True))


@pytest.mark.parametrize("compliance", [0.01, 0.001])
def test_a_compliant_edge_holds_a_weight_at_hookes_extension(compliance):
    # XPBD's compliance is the inverse of a stiffness: a particle of the engine's base mass
    # (1 kg) hanging from a pinned one settles where the edge's force (1 / compliance) * x
    # carries its weight m g, at x = m g compliance, whatever the substeps and iterations.
    solver, world = vc.Solver(), vc.World()
    solver.add_particle(vc.Particle([0.0, 0.0, 0.0]))
    solver.add_particle(vc.Particle([0.0, -1.0, 0.0]))
    inverse = solver.get_inverse_masses_view()
    inverse[0] = 0.0
    del inverse
    solver.add_distance_constraint(0, 1, compliance)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    for _ in range(600):
        solver.update(world, 1 / 60)
    extension = -solver.get_positions_copy()[1][1] - 1.0
    assert extension == pytest.approx(1.0 * 9.81 * compliance, rel=1e-3)
