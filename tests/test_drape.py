"""A square cloth falls on a sphere that stands on the ground and comes to rest draped over it."""

import math

import numpy as np
import pytest

import _velmar_core as vc

SIZE = 60
SPACING = 1.6 / (SIZE - 1)
CENTER, RADIUS = np.array([0.0, 0.5, 0.0]), 0.5
Q90X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z


def build_drape():
    world, solver = vc.World(), vc.Solver()
    cloth = vc.Cloth("drape", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(SIZE, SIZE, SPACING, cloth, solver, [-0.8, 1.4, -0.8], Q90X)
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_sphere_collider(CENTER, RADIUS, 0.4, "ball")
    world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.6, "ground")
    return world, solver, cloth


def positions(solver):
    return np.array([p.get_position() for p in solver.get_particles()])


@pytest.fixture(scope="module")
def draped():
    world, solver, cloth = build_drape()
    for _ in range(299):
        solver.update(world, 1 / 60)
    before = positions(solver)
    solver.update(world, 1 / 60)
    return world, cloth, before, positions(solver)


def test_drape_stays_finite_and_outside_the_obstacles(draped):
    world, _, _, p = draped
    thickness = world.get_thickness()
    assert np.isfinite(p).all()
    assert np.linalg.norm(p - CENTER, axis=1).min() >= RADIUS - thickness
    assert p[:, 1].min() >= -thickness


def test_drape_rests_on_the_sphere(draped):
    world, cloth, before, p = draped
    thickness = world.get_thickness()
    top = p[cloth.get_particle_id(SIZE // 2, SIZE // 2)]
    # The middle of the cloth lies on the top of the sphere, one skin above it.
    np.testing.assert_allclose(top[[0, 2]], [0, 0], atol=0.05)
    assert RADIUS - thickness <= np.linalg.norm(top - CENTER) <= RADIUS + 3 * thickness
    # The edges hang below the top of the sphere, and nothing moves much any more.
    assert p[:, 1].max() < CENTER[1] + RADIUS + 3 * thickness
    assert np.percentile(p[:, 1], 50) < CENTER[1] + RADIUS
    assert np.abs(p - before).max() < 2e-3
