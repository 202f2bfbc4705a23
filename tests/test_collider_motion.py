"""Moving colliders carry cloth with them: a move acts over the next frame only, and friction
works relative to the moving surface."""

import math

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions

DT = 1.0 / 60.0
Q_IDENTITY = [0.0, 0.0, 0.0, 1.0]
Q90X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z
SETTLE = 30


def cloth(world, corner, rotation=Q90X, size=20, spacing=0.05):
    """A 20 x 20 cloth under gravity with the default 15 substeps."""
    solver = vc.Solver()
    c = vc.Cloth("c", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(size, size, spacing, c, solver, corner, rotation)
    world.add_cloth(c)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    return solver


def resting_on_floor(friction):
    world = vc.World()
    solver = cloth(world, [-0.475, 0.02, -0.475])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], friction, "floor")
    for _ in range(SETTLE):
        solver.update(world, DT)
    return world, solver


@pytest.mark.parametrize("friction, low, high", [
    (0.0, -0.001, 0.001),  # frictionless: the floor slides away underneath, the cloth stays
    (0.8, 0.0, 0.01),      # dragged along, by no more than the floor moved
])
def test_floor_moved_once_does_not_send_the_cloth_sliding(friction, low, high):
    world, solver = resting_on_floor(friction)
    start = positions(solver)
    world.move_collider(0, [0.01, 0, 0], Q_IDENTITY)
    for _ in range(60):
        solver.update(world, DT)
    shift = positions(solver) - start
    assert low <= shift[:, 0].min() and shift[:, 0].max() <= high
    # Nothing keeps moving once the floor has stopped.
    before = positions(solver)
    solver.update(world, DT)
    np.testing.assert_allclose(positions(solver), before, atol=1e-6)


def test_conveyor_carries_the_cloth_along():
    world, solver = resting_on_floor(0.8)
    belt_speed = 0.6
    for frame in range(1, 61):
        world.move_collider(0, [belt_speed * DT * frame, 0, 0], Q_IDENTITY)
        before = positions(solver)
        solver.update(world, DT)
    velocity = (positions(solver) - before) / DT
    assert velocity[:, 0].mean() == pytest.approx(belt_speed, rel=0.2)
    np.testing.assert_allclose(positions(solver)[:, 1], 0.02, atol=1e-9)


def test_lifted_sphere_keeps_the_drape_on_top():
    world = vc.World()
    solver = cloth(world, [-0.475, 1.05, -0.475])
    world.add_sphere_collider([0, 0.5, 0], 0.5, 0.4, "ball")
    for _ in range(120):
        solver.update(world, DT)
    mean_height = positions(solver)[:, 1].mean()
    for frame in range(1, 61):
        world.move_collider(0, [0, 0.5 + 0.005 * frame, 0], Q_IDENTITY)
        solver.update(world, DT)
        assert positions(solver)[:, 1].mean() == pytest.approx(mean_height + 0.005 * frame,
                                                               abs=0.02)
    stopped = positions(solver)
    for _ in range(120):
        solver.update(world, DT)
    after = positions(solver)
    # Nothing slides off: the drape neither drifts sideways nor sinks after the sphere stopped
    # (it only settles, by less than a centimetre).
    assert np.abs(after.mean(axis=0) - stopped.mean(axis=0)).max() < 0.01
    assert np.abs(after[:, [0, 2]] - stopped[:, [0, 2]]).max() < 0.02


def test_capsule_pushes_a_hanging_cloth_without_flinging_it():
    world = vc.World()
    solver = cloth(world, [-0.475, 0.5, 0.0], rotation=Q_IDENTITY)  # hangs in the plane z = 0
    start = positions(solver)
    for i in np.flatnonzero(start[:, 1] == start[:, 1].max()):
        solver.add_pin(int(i), start[i].tolist())
    world.add_capsule_collider([-0.2, 0.8, -0.3], [0.2, 0.8, -0.3], 0.05, 0.3, "rod")
    for _ in range(SETTLE):
        solver.update(world, DT)
    speed, fastest = 0.6, 0.0
    for frame in range(1, 61):
        world.move_collider(0, [0, 0.8, -0.3 + speed * DT * frame], Q_IDENTITY)
        before = positions(solver)
        solver.update(world, DT)
        fastest = max(fastest, np.linalg.norm(positions(solver) - before, axis=1).max() / DT)
    assert positions(solver)[:, 2].max() > 0.25  # the rod went through where the cloth hung
    assert fastest < 3 * speed
