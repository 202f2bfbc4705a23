import math

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions


def vec(*xs):
    return np.array(xs, dtype=float)


def one_substep(points, forces, h, inverse_masses=None, drop=0.0):
    """Positions after one substep of length h. Particles start at rest, or falling at speed
    `drop` (old positions lifted by drop * h)."""
    solver = vc.Solver()
    solver.set_substeps(1)
    for k, p in enumerate(points):
        particle = vc.Particle(p)
        particle.set_old_position(p + vec(0, drop * h, 0))
        if inverse_masses is not None:
            particle.set_inverse_mass(inverse_masses[k])
        solver.add_particle(particle)
    world = vc.World()
    world.set_thickness(0.0)
    for f in forces:
        world.add_force(f)
    solver.update(world, h)
    return positions(solver)


# --- gravity -------------------------------------------------------------------------------


def test_gravity_is_scaled_by_inverse_mass():
    h = 0.1
    g = vec(0, -9.81, 0)
    pts = [vec(0, 0, 0), vec(1, 0, 0), vec(2, 0, 0)]
    out = one_substep(pts, [vc.GravityForce(g)], h, inverse_masses=[1.0, 0.5, 0.0])
    np.testing.assert_allclose(out[:, 1], [-9.81 * h * h, -4.905 * h * h, 0.0], atol=1e-15)
    twice = one_substep(pts, [vc.GravityForce(g), vc.GravityForce(g)], h, [1.0, 0.5, 0.0])
    np.testing.assert_allclose(twice[:, 1], 2 * out[:, 1], atol=1e-15)


def test_gravity_vector_accessors_copy():
    g = vec(0, -9.81, 0)
    force = vc.GravityForce(g)
    got = force.get_gravity()
    got[1] = 5.0
    g[1] = 7.0
    np.testing.assert_array_equal(force.get_gravity(), [0, -9.81, 0])
    force.set_gravity(vec(1, 2, 3))
    np.testing.assert_array_equal(force.get_gravity(), [1, 2, 3])
    assert isinstance(force, vc.Force)
    with pytest.raises(TypeError):
        vc.Force()


# --- aerodynamics --------------------------------------------------------------------------

# A horizontal right triangle of area 0.5 in the xz plane.
FACE = [vec(0, 0, 0), vec(1, 0, 0), vec(0, 0, 1)]


def aero_push(faces, wind, density, h, drop=0.0, points=FACE):
    """Displacement the aerodynamic force alone adds in one substep."""
    force = vc.AerodynamicForce(faces, wind, density)
    return one_substep(points, [force], h, drop=drop) - one_substep(points, [], h, drop=drop)


@pytest.mark.parametrize("winding", [(0, 1, 2), (0, 2, 1)], ids=["ccw", "cw"])
def test_face_falling_through_still_air_is_pushed_up(winding):
    # Speed 2 down, rho 1, area 0.5: f = -0.5 * 1 * 2 * (-2) * 0.5 = 1 upward, a third per
    # corner, times inverse mass 1 and h^2.
    h = 0.1
    push = aero_push([vc.AeroFace(*winding)], vec(0, 0, 0), 1.0, h, drop=2.0)
    np.testing.assert_allclose(push, [[0, h * h / 3, 0]] * 3, atol=1e-15)


def test_edge_on_motion_and_rest_in_still_air_feel_nothing():
    h = 0.1
    face = [vc.AeroFace(0, 1, 2)]
    vertical = [vec(0, 0, 0), vec(1, 0, 0), vec(0, 1, 0)]  # falls within its own plane
    np.testing.assert_array_equal(aero_push(face, vec(0, 0, 0), 1.0, h, 3.0, vertical), 0.0)
    np.testing.assert_array_equal(aero_push(face, vec(0, 0, 0), 1.0, h), 0.0)


def test_degenerate_face_is_skipped():
    collinear = [vec(0, 0, 0), vec(1, 0, 0), vec(2, 0, 0)]
    push = aero_push([vc.AeroFace(0, 1, 2)], vec(0, 5, 0), 1.0, 0.1, points=collinear)
    np.testing.assert_array_equal(push, 0.0)


def test_gust_follows_elapsed_time_of_the_force():
    # The same force object is applied to fresh resting faces, one substep at a time; its
    # gust clock keeps running across solvers and ignores steps shorter than 1e-6.
    wind, rho, area = 3.0, 1.2, 0.5
    force = vc.AerodynamicForce([vc.AeroFace(0, 1, 2)], vec(0, wind, 0), rho)
    t = 0.0
    pushes = []
    for h in [0.05, 1e-7, 0.2, 5e-7, 0.3, 0.1]:
        moved = one_substep(FACE, [force], h) - one_substep(FACE, [], h)
        if h < 1e-6:
            np.testing.assert_array_equal(moved, 0.0)
            continue
        t += h
        gust = 0.5 * math.sin(5 * t) + 1.5
        # Resting face against wind u = gust * wind: |v| = gust * wind, along the normal.
        f = 0.5 * rho * (gust * wind) ** 2 * area
        np.testing.assert_allclose(moved[:, 1], [f / 3 * h * h] * 3, rtol=1e-12)
        pushes.append(f / (0.5 * rho * wind**2 * area))
    assert all(1.0 <= p <= 4.0 for p in pushes)
    assert max(pushes) - min(pushes) > 0.5  # the gust really varies


def test_face_with_unknown_particle_is_refused():
    force = vc.AerodynamicForce([vc.AeroFace(0, 1, 9)], vec(0, 1, 0), 1.0)
    with pytest.raises(IndexError, match="9"):
        one_substep(FACE, [force], 0.1)


def test_refused_face_stops_the_frame_before_any_force_is_applied():
    solver = vc.Solver()
    solver.add_particle(vc.Particle(vec(0, 0, 0)))
    world = vc.World()
    world.add_force(vc.GravityForce(vec(0, -10, 0)))  # applied first if nothing checked ahead
    world.add_force(vc.AerodynamicForce([vc.AeroFace(0, 0, 3)], vec(0, 1, 0), 1.0))
    with pytest.raises(IndexError):
        solver.update(world, 0.1)
    world.clear()
    solver.set_substeps(1)
    solver.update(world, 0.1)  # no leftover acceleration from the refused frame
    np.testing.assert_array_equal(solver.get_particles()[0].get_position(), [0, 0, 0])


def test_cloth_faces_in_wind_move_the_cloth_downwind():
    solver = vc.Solver()
    cloth = vc.Cloth("flag", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(5, 5, 0.1, cloth, solver)  # in the xy plane, normal along z
    world = vc.World()
    world.set_thickness(0.0)
    world.add_force(vc.AerodynamicForce(cloth.get_aerofaces(), vec(0, 0, 4.0), 1.2))
    for _ in range(5):
        solver.update(world, 1 / 60)
    z = positions(solver)[:, 2]
    assert (z > 0).all()
