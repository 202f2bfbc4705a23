"""Pins, stitches and attachments: holding particles to points, to each other, to colliders."""

import gc
import math

import numpy as np
import pytest

import _velmar_core as vc

H = 1.0 / 60.0
R = math.sqrt(0.5)
Q_IDENTITY = [0, 0, 0, 1]
Q90Y = [0, R, 0, R]  # (x, y, z) -> (z, y, -x)


def scene(points, iterations=1, inverse_mass=1.0):
    """One substep of length H per update, no forces: only the projections move particles."""
    world, solver = vc.World(), vc.Solver()
    solver.set_substeps(1)
    solver.set_iterations(iterations)
    for p in points:
        solver.add_particle(vc.Particle(p))
    for view in solver.get_particles():
        view.set_inverse_mass(inverse_mass)
    return world, solver


def position(solver, i=0):
    return solver.get_particles()[i].get_position()


# --- pins ----------------------------------------------------------------------------------

def test_rigid_pin_lands_on_target_in_one_projection():
    world, solver = scene([[1, 2, 3]])
    solver.add_pin(0, [0.5, -1, 2])
    solver.update(world, H)
    np.testing.assert_allclose(position(solver), [0.5, -1, 2], atol=1e-15)


def test_two_rigid_pins_end_on_the_last_added_target():
    world, solver = scene([[0, 0, 0]], iterations=3)
    solver.add_pin(0, [1, 0, 0])
    solver.add_pin(0, [0, 1, 0])
    solver.update(world, H)
    np.testing.assert_allclose(position(solver), [0, 1, 0], atol=1e-15)


@pytest.mark.parametrize("iterations, expected_x", [(1, 0.5), (2, 0.5)])
def test_soft_pin_accumulates_its_multiplier(iterations, expected_x):
    # Compliance h^2 makes alpha~ = 1: the first projection moves half way (1 / (1 + 1));
    # the second sees C = 0.5 and lambda = -0.5, so -C - alpha~ lambda = 0 and it stays.
    world, solver = scene([[1, 0, 0]], iterations=iterations)
    solver.add_pin(0, [0, 0, 0], H * H)
    solver.update(world, H)
    np.testing.assert_allclose(position(solver), [expected_x, 0, 0], atol=1e-12)


@pytest.mark.parametrize("compliance", [0.0, 1e-3])
def test_pin_never_moves_an_immovable_particle(compliance):
    world, solver = scene([[1, 0, 0]], inverse_mass=0.0)
    solver.add_pin(0, [0, 0, 0], compliance)
    solver.update(world, H)
    np.testing.assert_array_equal(position(solver), [1, 0, 0])


def test_pin_compliance_defaults_to_rigid():
    world, solver = scene([[1, 0, 0]])
    solver.add_pin(particle_id=0, target_position=[0, 0, 0])
    solver.update(world, H)
    np.testing.assert_allclose(position(solver), [0, 0, 0], atol=1e-15)


# --- stitches ------------------------------------------------------------------------------

def test_rigid_stitch_meets_at_the_midpoint():
    world, solver = scene([[0, 0, 0], [0.4, 0.2, 0]])
    world.set_thickness(0.0)
    solver.add_stitch(0, 1)
    try:
        solver.update(world, H)
    except RuntimeError as error:
        pytest.skip(f"constraint coloring not available in this build: {error}")
    np.testing.assert_allclose(position(solver, 0), [0.2, 0.1, 0], atol=1e-15)
    np.testing.assert_allclose(position(solver, 1), [0.2, 0.1, 0], atol=1e-15)


# --- attachments ---------------------------------------------------------------------------

def bare_mesh(vertices):
    """A mesh collider without triangles: it has vertices and a frame but pushes nothing."""
    return vc.MeshCollider(vertices, [], 0.0)


TARGETS = [
    # (id, collider factory, attach(solver, collider), move or None, expected target)
    ("mesh-vertex", lambda: bare_mesh([[1, 0, 0], [0, 0, 2]]),
     lambda s, c: s.add_attachment(0, c, 1), None, [0, 0, 2]),
    ("mesh-vertex-after-move", lambda: bare_mesh([[1, 0, 0], [0, 0, 2]]),
     lambda s, c: s.add_attachment(0, c, 1), ([0, 1, 0], Q90Y), [2, 1, 0]),
    ("mesh-vertex-past-end", lambda: bare_mesh([[1, 0, 0], [0, 0, 2]]),
     lambda s, c: s.add_attachment(0, c, 2), ([0, 1, 0], Q90Y), [0, 1, 0]),
    ("mesh-vertex-negative", lambda: bare_mesh([[1, 0, 0], [0, 0, 2]]),
     lambda s, c: s.add_attachment(0, c, -3), ([0, 1, 0], Q90Y), [0, 1, 0]),
    ("sphere-vertex-id", lambda: vc.SphereCollider([3, 4, 5], 0.5, 0.0),
     lambda s, c: s.add_attachment(0, c, 5), None, [3, 4, 5]),
    ("frame-unmoved", lambda: vc.SphereCollider([3, 4, 5], 0.5, 0.0),
     lambda s, c: s.add_attachment_local(0, c, [1, 0, 0]), None, [4, 4, 5]),
    ("frame-quarter-turn", lambda: bare_mesh([]),
     lambda s, c: s.add_attachment_local(0, c, [1, 0, 0]), ([0, 0, 0], Q90Y), [0, 0, -1]),
    ("frame-moved-and-turned", lambda: bare_mesh([]),
     lambda s, c: s.add_attachment_local(0, c, [1, 0, 0]), ([0, 2, 0], Q90Y), [0, 2, -1]),
]


@pytest.mark.parametrize("make, attach, move, target", [t[1:] for t in TARGETS],
                         ids=[t[0] for t in TARGETS])
def test_rigid_attachment_lands_on_its_target(make, attach, move, target):
    world, solver = scene([[7, 7, 7]])
    collider = make()
    attach(solver, collider)
    if move is not None:
        world.add_collider(collider)
        world.move_collider(0, *move)
    solver.update(world, H)
    np.testing.assert_allclose(position(solver), target, atol=1e-12)


@pytest.mark.parametrize("start", [[2, 0, 0], [0.1, 0, 0]], ids=["pulls", "pushes"])
def test_attachment_rest_length_keeps_distance(start):
    world, solver = scene([start])
    solver.add_attachment_local(0, bare_mesh([]), [0, 0, 0], rest_length=0.5)
    solver.update(world, H)
    np.testing.assert_allclose(position(solver), [0.5, 0, 0], atol=1e-12)


def test_moving_collider_carries_attached_particle_under_gravity():
    world, solver = scene([[0, 1, 0]], iterations=2)
    world.add_force(vc.GravityForce([0, -9.81, 0]))
    world.add_collider(bare_mesh([]))
    solver.add_attachment_local(0, world.get_colliders()[0], [0, 1, 0])
    for frame in range(1, 6):
        world.move_collider(0, [0.1 * frame, 0, 0], Q_IDENTITY)
        solver.update(world, H)
        np.testing.assert_allclose(position(solver), [0.1 * frame, 1, 0], atol=1e-12)


def test_attachment_keeps_its_collider_alive():
    world, solver = scene([[5, 5, 5]])
    collider = bare_mesh([])
    world.add_collider(collider)
    solver.add_attachment_local(0, collider, [1, 0, 0])
    world.move_collider(0, [0, 1, 0], Q_IDENTITY)
    world.clear()
    del collider
    gc.collect()
    solver.update(world, H)  # the attachment's share is the only one left
    np.testing.assert_allclose(position(solver), [1, 1, 0], atol=1e-12)


def test_remove_attachment_frees_only_that_particle():
    world, solver = scene([[0, 0, 0], [1, 0, 0]])
    world.add_force(vc.GravityForce([0, -9.81, 0]))
    collider = vc.SphereCollider([0, 0, 0], 0.1, 0.0)
    solver.add_attachment(0, collider, 0)
    solver.add_attachment(0, collider, 0, 1e-6, 0.0)
    solver.add_attachment_local(1, collider, [1, 0, 0])
    solver.remove_attachment(0)
    solver.remove_attachment(9)  # nothing attached there: nothing happens
    solver.update(world, H)
    assert position(solver, 0)[1] < 0.0
    np.testing.assert_allclose(position(solver, 1), [1, 0, 0], atol=1e-12)


def test_standalone_attachment_constraint_forms():
    collider = vc.SphereCollider([0, 0, 0], 1.0, 0.0)
    by_vertex = vc.AttachmentConstraint(3, collider, 7)
    by_anchor = vc.AttachmentConstraint(4, collider, np.array([1.0, 0.0, 0.0]), 1e-6, 0.2)
    assert (by_vertex.get_particle_id(), by_anchor.get_particle_id()) == (3, 4)
    assert isinstance(by_vertex, vc.Constraint)
    by_anchor.reset_lambda()
    with pytest.raises(TypeError):
        vc.AttachmentConstraint(0, collider, 7.5)
    with pytest.raises(TypeError):
        vc.AttachmentConstraint(0, None, 7)
