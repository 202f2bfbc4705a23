"""Coulomb friction of the fabric model: cloth on a slope sticks below its friction angle and
slides with g (sin a - mu_k cos a) above it, whatever the substep count; engine units keep
their damping of the tangential motion."""

import math

import numpy as np
import pytest

import _velmar_core as vc
import velmar
from velmar.textile import checks as textile_checks

G = 9.81


def coulomb(angle, mu_static, mu_kinetic):
    a = math.radians(angle)
    return 0.0 if math.tan(a) <= mu_static else G * (math.sin(a) - mu_kinetic * math.cos(a))


@pytest.mark.parametrize("angle, mu_static, mu_kinetic, substeps", [
    (45, 0.2, 0.2, 10),   # the patch: 5.5 m/s^2, not a viscous creep
    (45, 0.2, 0.2, 30),
    (30, 0.5, 0.5, 15),   # just above the friction angle (26.6 degrees)
    (30, 0.7, 0.3, 15),   # static friction holds what kinetic friction alone would not
    (30, 0.5, 0.3, 15),   # once it slips, the kinetic coefficient sets the pace
    (10, 0.5, 0.5, 10),   # the creep case: it must stick
    (10, 0.5, 0.5, 30),
    (0, 0.0, 0.0, 15),    # level and frictionless: nothing drives it
])
def test_a_patch_on_a_slope_follows_coulomb(angle, mu_static, mu_kinetic, substeps):
    result = textile_checks.slope_test("cotton", angle_degrees=angle, friction=mu_kinetic,
                                       static_friction=mu_static, substeps=substeps,
                                       seconds=0.5)
    expected = coulomb(angle, mu_static, mu_kinetic)
    if expected == 0.0:
        assert abs(result.distance) < 1e-6
    else:
        assert result.acceleration == pytest.approx(expected, rel=0.05)
        assert result.distance == pytest.approx(0.5 * expected * result.seconds ** 2, rel=0.05)


def test_engine_units_keep_damping_the_tangential_motion():
    # One particle sliding on a level plane keeps (1 - friction) of its tangential step per
    # substep: its 1 mm step, damped to 0.99 mm by the integration, keeps 0.9 of that.
    world, solver = vc.World(), vc.Solver()
    solver.set_substeps(1)
    solver.set_iterations(1)
    world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.1, "floor")
    particle = vc.Particle([0.0, 0.0, 0.0])
    solver.add_particle(particle)
    p = solver.get_particles()[0]
    p.set_old_position([-0.001, 0.0, 0.0])
    solver.update(world, 1.0 / 60.0)
    p = solver.get_particles()[0]
    moved = np.asarray(p.get_position()) - np.asarray(p.get_old_position())
    assert moved[0] == pytest.approx(0.9 * 0.99e-3, rel=1e-9)


def test_static_friction_is_checked_and_defaults_to_the_friction():
    plane = vc.PlaneCollider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.4)
    assert plane.get_static_friction() == 0.4
    plane.set_static_friction(0.6)
    assert (plane.get_static_friction(), plane.get_friction()) == (0.6, 0.4)
    for bad in (-0.1, math.nan, math.inf):
        with pytest.raises(ValueError, match="static friction"):
            plane.set_static_friction(bad)
    assert plane.get_static_friction() == 0.6
    sim = velmar.Simulation()
    with pytest.raises(ValueError, match="static_friction"):
        sim.add_sphere("ball", [0.0, 0.0, 0.0], 0.5, static_friction=-1.0)
    assert not sim.colliders and not sim.world.get_colliders()
    assert sim.add_capsule("bar", [0, 0, 0], [1, 0, 0], 0.1, friction=0.3,
                           static_friction=0.5).get_static_friction() == 0.5
