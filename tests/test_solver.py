"""Particles and the solver's frame loop."""

import math

import numpy as np
import pytest

import _velmar_core as vc


def add(solver, *points):
    return [solver.add_particle(vc.Particle(p)) for p in points]


class TestParticle:
    def test_new_particle_state(self):
        p = vc.Particle([1.0, 2.0, 3.0])
        np.testing.assert_array_equal(p.get_position(), [1, 2, 3])
        np.testing.assert_array_equal(p.get_old_position(), [1, 2, 3])
        assert p.get_inverse_mass() == 1.0
        np.testing.assert_array_equal(p.get_velocity(0.0), [0, 0, 0])

    @pytest.mark.parametrize(
        "dt, expected",
        [(0.1, [10.0, 0, 0]), (1e-7, [1e7, 0, 0]), (5e-8, [0, 0, 0]), (0.0, [0, 0, 0]), (-1.0, [0, 0, 0])],
    )
    def test_velocity(self, dt, expected):
        p = vc.Particle([1.0, 0.0, 0.0])
        p.set_old_position([0.0, 0.0, 0.0])
        np.testing.assert_allclose(p.get_velocity(dt), expected)

    def test_velocity_step_is_positional_only(self):
        with pytest.raises(TypeError):
            vc.Particle([0, 0, 0]).get_velocity(dt=0.1)

    def test_integration_keeps_099_of_last_displacement_and_adds_force(self):
        p = vc.Particle([1.0, 0.0, 0.0])
        p.set_old_position([0.0, 0.0, 0.0])
        p.set_inverse_mass(0.5)
        p.add_force([0.0, 4.0, 0.0])  # stored as 0.5 * 4 = 2
        p.integrate(0.1)
        np.testing.assert_allclose(p.get_position(), [1.99, 2.0 * 0.01, 0.0])
        np.testing.assert_allclose(p.get_old_position(), [1.0, 0.0, 0.0])
        p.integrate(0.1)  # the force was consumed by the first step
        np.testing.assert_allclose(p.get_position(), [1.99 + 0.99 * 0.99, 0.02 + 0.99 * 0.02, 0.0])

    def test_immovable_particle_drops_motion_and_force(self):
        p = vc.Particle([1.0, 0.0, 0.0])
        p.set_old_position([0.0, 0.0, 0.0])
        p.set_inverse_mass(0.0)
        p.add_force([5.0, 5.0, 5.0])
        p.integrate(0.1)
        np.testing.assert_array_equal(p.get_position(), [1, 0, 0])
        np.testing.assert_array_equal(p.get_old_position(), [1, 0, 0])


class TestFrameLoop:
    def test_empty_solver_does_not_advance(self, solver, world):
        solver.update(world, 0.1)
        assert (solver.get_frame(), solver.get_time()) == (0, 0.0)

    def test_zero_substeps_only_advances_the_clock(self, solver, world):
        add(solver, [0, 1, 0])
        world.add_force(vc.GravityForce([0, -9.81, 0]))
        solver.set_substeps(0)
        solver.update(world, 0.25)
        assert (solver.get_frame(), solver.get_time()) == (1, 0.25)
        np.testing.assert_array_equal(solver.get_particles()[0].get_position(), [0, 1, 0])

    def test_free_fall_matches_damped_verlet(self, solver, world):
        add(solver, [0, 0, 0])
        world.add_force(vc.GravityForce([0, -9.81, 0]))
        solver.set_substeps(4)
        dt = 1 / 60
        for _ in range(3):
            solver.update(world, dt)
        h = dt / 4
        y, y_old = 0.0, 0.0
        for _ in range(12):
            y, y_old = y + (y - y_old) * 0.99 - 9.81 * h * h, y
        assert solver.get_particles()[0].get_position()[1] == pytest.approx(y, rel=1e-12)
        assert solver.get_frame() == 3
        assert solver.get_time() == pytest.approx(3 * dt)

    @pytest.mark.parametrize("dt", [0.0, -0.1, math.nan, math.inf])
    def test_unusable_step_is_rejected_before_anything_changes(self, solver, world, dt):
        add(solver, [0, 0, 0])
        world.add_force(vc.GravityForce([0, -9.81, 0]))
        with pytest.raises(ValueError, match="delta_time"):
            solver.update(world, dt)
        assert solver.get_frame() == 0
        np.testing.assert_array_equal(solver.get_particles()[0].get_position(), [0, 0, 0])

    @pytest.mark.parametrize("thickness", [-0.01, math.nan, math.inf])
    def test_unusable_thickness_is_rejected(self, solver, world, thickness):
        add(solver, [0, 0, 0])
        world.set_thickness(thickness)
        with pytest.raises(ValueError, match="thickness"):
            solver.update(world, 0.1)
        assert solver.get_frame() == 0

    @pytest.mark.parametrize("fast", [False, True])
    def test_denormal_thickness_runs_a_frame(self, solver, world, fast):
        # Cells of 1e-310 m: their inverse overflows, which must not widen any search box.
        add(solver, [0, 0, 0], [0.001, 0, 0], [0, 0, 1e-310])
        world.set_thickness(1e-310)
        solver.set_fast_mode(fast)
        solver.update(world, 0.1)
        assert solver.get_frame() == 1

    def test_zero_thickness_runs_without_self_contact(self, solver, world):
        add(solver, [0, 0, 0], [0.001, 0, 0])
        world.set_thickness(0.0)
        solver.update(world, 0.1)
        np.testing.assert_array_equal(solver.get_particles()[1].get_position(), [0.001, 0, 0])
        assert solver.get_frame() == 1

    def test_settings_defaults_and_round_trip(self, solver):
        assert (solver.get_substeps(), solver.get_iterations()) == (15, 2)
        solver.set_substeps(-3)  # stored unchecked; a non-positive count skips the work
        solver.set_iterations(7)
        assert (solver.get_substeps(), solver.get_iterations()) == (-3, 7)


class TestParticleStore:
    def test_indices_count_up_and_restart_after_clear(self, solver):
        assert add(solver, [0, 0, 0], [1, 0, 0], [2, 0, 0]) == [0, 1, 2]
        solver.clear()
        assert solver.get_particles() == []
        assert add(solver, [5, 0, 0]) == [0]

    def test_add_particle_copies(self, solver):
        p = vc.Particle([1, 0, 0])
        solver.add_particle(p)
        p.set_position([9, 9, 9])
        np.testing.assert_array_equal(solver.get_particles()[0].get_position(), [1, 0, 0])

    def test_views_act_on_the_solver(self, solver):
        add(solver, [0, 0, 0])
        view = solver.get_particles()[0]
        view.set_position([3, 2, 1])
        view.set_inverse_mass(0.25)
        fresh = solver.get_particles()[0]
        np.testing.assert_array_equal(fresh.get_position(), [3, 2, 1])
        assert fresh.get_inverse_mass() == 0.25

    def test_views_keep_the_solver_alive(self):
        solver = vc.Solver()
        add(solver, [1, 2, 3])
        view = solver.get_particles()[0]
        del solver
        np.testing.assert_array_equal(view.get_position(), [1, 2, 3])

    def test_stale_view_raises_instead_of_reaching_freed_storage(self, solver):
        add(solver, *[[i, 0, 0] for i in range(3)])
        views = solver.get_particles()
        add(solver, *[[i, 1, 0] for i in range(1000)])  # forces the storage to move
        np.testing.assert_array_equal(views[2].get_position(), [2, 0, 0])  # follows its index
        solver.clear()
        with pytest.raises(IndexError, match="stale"):
            views[0].get_position()
        with pytest.raises(IndexError):
            views[0].set_position([0, 0, 0])

    def test_soft_reset_restores_rest_positions_and_clock(self, solver, world):
        add(solver, [0, 1, 0], [1, 1, 0])
        solver.add_pin(1, [1, 1, 0])
        world.add_force(vc.GravityForce([0, -9.81, 0]))
        for _ in range(5):
            solver.update(world, 1 / 60)
        solver.soft_reset()
        assert (solver.get_frame(), solver.get_time()) == (0, 0.0)
        for p, rest in zip(solver.get_particles(), [[0, 1, 0], [1, 1, 0]]):
            np.testing.assert_array_equal(p.get_position(), rest)
            np.testing.assert_array_equal(p.get_velocity(0.1), [0, 0, 0])

    def test_clear_keeps_settings(self, solver, world):
        add(solver, [0, 0, 0])
        solver.set_substeps(3)
        solver.set_iterations(5)
        solver.update(world, 0.1)
        solver.clear()
        assert (solver.get_frame(), solver.get_time()) == (0, 0.0)
        assert (solver.get_substeps(), solver.get_iterations()) == (3, 5)


class TestPins:
    def test_unpin_removes_every_pin_of_that_particle_only(self, solver, world):
        add(solver, [0, 0, 0], [1, 0, 0])
        solver.add_pin(0, [0, 0, 0])
        solver.add_pin(0, [0, 0, 0])
        solver.add_pin(1, [1, 0, 0])
        solver.unpin(0)
        solver.unpin(7)  # no pins: nothing happens
        world.add_force(vc.GravityForce([0, -9.81, 0]))
        solver.update(world, 1 / 60)
        assert solver.get_particles()[0].get_position()[1] < 0.0
        np.testing.assert_allclose(solver.get_particles()[1].get_position(), [1, 0, 0])


INVALID_INDEX_CALLS = {
    "distance": lambda s: s.add_distance_constraint(0, 2, 0.0),
    "distance-negative": lambda s: s.add_distance_constraint(-1, 0, 0.0),
    "bending": lambda s: s.add_bending_constraint(0, 1, 0, 5, 0.0, 0.0),
    "stitch": lambda s: s.add_stitch(0, 9),
    "pin": lambda s: s.add_pin(4, [0, 0, 0]),
    "attachment": lambda s: s.add_attachment(3, vc.SphereCollider([0, 0, 0], 1.0, 0.0), 0),
    "attachment-local": lambda s: s.add_attachment_local(
        -2, vc.SphereCollider([0, 0, 0], 1.0, 0.0), [0, 0, 0]),
    "volume": lambda s: s.add_volume_constraint(
        [vc.Triangle(0, 1, 2)], [vc.Particle([0, 0, 0])] * 3, 0.0),
}


@pytest.mark.parametrize("call", INVALID_INDEX_CALLS.values(), ids=INVALID_INDEX_CALLS.keys())
def test_invalid_particle_indices_are_rejected_before_anything_changes(solver, world, call):
    add(solver, [0, 0, 0], [0.5, 0, 0])
    with pytest.raises(IndexError, match="out of range"):
        call(solver)
    # Nothing was added: a frame runs and the particles stay put.
    solver.update(world, 0.1)
    np.testing.assert_array_equal(solver.get_particles()[1].get_position(), [0.5, 0, 0])
