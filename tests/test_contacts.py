"""Self-collision: transient contacts between unconnected particles, with friction."""

import numpy as np
import pytest

import _velmar_core as vc

FAR = 10.0


def scene(points, inverse_masses=None, thickness=0.02, compliance=0.0):
    """Only the collision stage acts: one substep, no constraint iterations, no forces."""
    world = vc.World()
    world.set_thickness(thickness)
    solver = vc.Solver()
    solver.set_substeps(1)
    solver.set_iterations(0)
    solver.set_collision_compliance(compliance)
    for p in points:
        solver.add_particle(vc.Particle(p))
    for view, w in zip(solver.get_particles(), inverse_masses or [1.0] * len(points)):
        view.set_inverse_mass(w)
    return world, solver


def positions(solver):
    return np.array([v.get_position() for v in solver.get_particles()])


def old_positions(solver):
    return np.array([v.get_old_position() for v in solver.get_particles()])


def test_rigid_contact_restores_thickness_split_evenly():
    world, solver = scene([[0, 0, 0], [0.01, 0, 0]])
    solver.update(world, 1 / 60)
    np.testing.assert_allclose(positions(solver), [[-0.005, 0, 0], [0.015, 0, 0]], atol=1e-15)


def test_default_compliance_falls_just_short():
    world, solver = scene([[0, 0, 0], [0.01, 0, 0]], compliance=1e-9)
    dt = 1 / 600
    solver.update(world, dt)
    dlambda = 0.01 / (2 + 1e-9 / dt**2)
    gap = np.linalg.norm(positions(solver)[1] - positions(solver)[0])
    assert gap == pytest.approx(0.01 + 2 * dlambda, abs=1e-15)
    assert gap < 0.02


@pytest.mark.parametrize("w3, w7, moved3, moved7", [
    (0.0, 1.0, 0.0, 0.0),    # lower index immovable: the pair is never looked at
    (1.0, 0.0, 0.01, 0.0),   # higher index immovable: the lower one takes the whole push
], ids=["lower-immovable", "higher-immovable"])
def test_pair_is_handled_from_its_lower_index(w3, w7, moved3, moved7):
    points = [[FAR * k, FAR, 0] for k in range(8)]
    points[3], points[7] = [0, 0, 0], [0.01, 0, 0]
    masses = [1.0] * 8
    masses[3], masses[7] = w3, w7
    world, solver = scene(points, masses)
    solver.update(world, 1 / 60)
    pos = positions(solver)
    np.testing.assert_allclose(pos[3], [-moved3, 0, 0], atol=1e-15)
    np.testing.assert_allclose(pos[7], [0.01 + moved7, 0, 0], atol=1e-15)


def coloring_ready():
    """Constraints are colored at the next update; the coloring comes with the cloth model."""
    s, w = vc.Solver(), vc.World()
    s.add_particle(vc.Particle([0, 0, 0]))
    s.add_particle(vc.Particle([1, 0, 0]))
    s.add_distance_constraint(0, 1, 0.0)
    try:
        s.update(w, 1 / 60)
    except RuntimeError:
        return False
    return True


# Bending (0, 1, 2, 3) links 0-1, 1-2, 0-3 and 1-3, but not 0-2 nor 2-3.
@pytest.mark.parametrize("link, pair, collides", [
    (lambda s: s.add_distance_constraint(0, 1, 0.0), (0, 1), False),
    (lambda s: s.add_stitch(1, 0), (0, 1), False),
    (lambda s: s.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0), (1, 2), False),
    (lambda s: s.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0), (1, 3), False),
    (lambda s: s.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0), (0, 2), True),
    (lambda s: s.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0), (2, 3), True),
    (lambda s: s.add_pin(0, [0, 0, 0]), (0, 1), True),
    (lambda s: s.add_distance_constraint(2, 3, 0.0), (0, 1), True),
], ids=["distance", "stitch", "bending-1-2", "bending-1-3", "bending-0-2", "bending-2-3",
        "pin", "other-pair"])
def test_constraint_partners_never_collide(link, pair, collides):
    if not coloring_ready():
        pytest.skip("constraint coloring not available in this build")
    points = [[FAR * k, FAR, 0] for k in range(4)]
    points[pair[0]], points[pair[1]] = [0, 0, 0], [0.01, 0, 0]
    world, solver = scene(points)
    link(solver)
    solver.update(world, 1 / 60)
    gap = positions(solver)[pair[1]][0] - positions(solver)[pair[0]][0]
    assert gap == pytest.approx(0.02 if collides else 0.01, abs=1e-15)


@pytest.mark.parametrize("points, thickness", [
    ([[0, 0, 0], [0, 0, 0]], 0.02),          # coincident: no direction
    ([[0, 0, 0], [0.02, 0, 0]], 0.02),       # exactly at the contact distance
    ([[0, 0, 0], [0.01, 0, 0]], 0.0),        # zero thickness: no self-contact at all
], ids=["coincident", "at-distance", "zero-thickness"])
def test_no_contact(points, thickness):
    world, solver = scene(points, thickness=thickness)
    solver.update(world, 1 / 60)
    np.testing.assert_allclose(positions(solver), points, atol=0)


def set_motion(view, position, old_position):
    """After one force-free integration the particle sits at `position` with `old_position`."""
    position, old_position = np.asarray(position, float), np.asarray(old_position, float)
    view.set_position(old_position)
    view.set_old_position(old_position - (position - old_position) / 0.99)


DT = 1 / 60


@pytest.mark.parametrize("slide", [0.001, 0.004], ids=["static", "kinetic"])
def test_friction(slide):
    # A at the origin slid by `slide` along x during the substep; B 0.01 above, at rest.
    # Contact normal (0, -1, 0) from B to A, push dlambda = 0.01 / 2 = 0.005, so the static
    # bound is 0.3 * 0.005 = 0.0015.
    world, solver = scene([[0, 0, 0], [0, 0.01, 0]])
    a, b = solver.get_particles()
    set_motion(a, [0, 0, 0], [-slide, 0, 0])
    set_motion(b, [0, 0.01, 0], [0, 0.01, 0])
    solver.update(world, DT)
    pos, old = positions(solver), old_positions(solver)
    if slide < 0.0015:
        # Static: the relative slide is undone, shared by inverse mass, in the positions.
        np.testing.assert_allclose(pos, [[-slide / 2, -0.005, 0], [slide / 2, 0.015, 0]],
                                   atol=1e-15)
        np.testing.assert_allclose(old, [[-slide, 0, 0], [0, 0.01, 0]], atol=1e-15)
    else:
        # Kinetic: the relative tangential velocity drops by 0.3 * dlambda / dt, taken out of
        # the old positions; the positions only get the normal push.
        np.testing.assert_allclose(pos, [[0, -0.005, 0], [0, 0.015, 0]], atol=1e-15)
        np.testing.assert_allclose(old, [[-slide + 0.00075, 0, 0], [-0.00075, 0.01, 0]],
                                   atol=1e-15)


def test_contacts_see_earlier_corrections():
    # Three free particles in a row, 0.015 apart: 0-1 is solved first and pushes 1 into 2,
    # so 1-2 (solved next, from the queries of particle 1) sees the corrected gap.
    world, solver = scene([[0, 0, 0], [0.015, 0, 0], [0.03, 0, 0]])
    solver.update(world, DT)
    x = positions(solver)[:, 0]
    # 0-1: each moves 0.0025 -> 0 at -0.0025, 1 at 0.0175; 1-2 then 0.0125 apart: each
    # moves 0.00375 -> 1 at 0.01375, 2 at 0.03375.
    np.testing.assert_allclose(x, [-0.0025, 0.01375, 0.03375], atol=1e-15)
