import gc

import numpy as np
import pytest

import _velmar_core as vc
import velmar

from conftest import positions


@pytest.fixture
def sim():
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("a", 3, 4, 0.1)
    sim.add_grid_cloth("b", 2, 2, 0.1, origin=(0.0, 0.0, 1.0))
    return sim


def test_views_read_and_write_the_solver_storage_without_copies(sim):
    view = sim.positions
    assert view.shape == (16, 3) and view.dtype == np.float64
    assert np.shares_memory(view, sim.positions)
    np.testing.assert_array_equal(view, positions(sim.solver))
    # Taken before stepping, the same view shows the positions after it.
    sim.step(3)
    np.testing.assert_array_equal(view, positions(sim.solver))
    view[5] = (7.0, 8.0, 9.0)
    np.testing.assert_array_equal(sim.solver.get_particles()[5].get_position(), [7.0, 8.0, 9.0])
    cloth_b = sim.cloth_positions("b")
    assert cloth_b.shape == (4, 3) and np.shares_memory(cloth_b, view)
    np.testing.assert_array_equal(cloth_b, view[12:])
    copy = sim.positions_copy()
    assert copy.flags.c_contiguous and not np.shares_memory(copy, view)
    np.testing.assert_array_equal(copy, view)
    masses = sim.solver.get_inverse_masses_view()
    np.testing.assert_array_equal(masses, [p.get_inverse_mass() for p in sim.solver.get_particles()])


@pytest.mark.parametrize("change", [
    lambda s: s.solver.add_particle(vc.Particle([0.0, 0.0, 0.0])),
    lambda s: s.solver.clear(),
    lambda s: vc.ClothMesh().init_grid(2, 2, 0.1, vc.Cloth("c", velmar.presets.load("silk")),
                                       s.solver),
    lambda s: s.add_grid_cloth("c", 2, 2, 0.1),
], ids=["add_particle", "clear", "init_grid", "add_grid_cloth"])
def test_resizing_is_refused_while_any_view_lives(sim, change):
    count = len(sim.solver.get_particles())
    part = sim.positions[2:4]  # a slice keeps the lease of the view it came from
    with pytest.raises(RuntimeError, match="array view"):
        change(sim)
    assert len(sim.solver.get_particles()) == count and "c" not in sim.cloths
    del part
    gc.collect()
    assert sim.solver.get_live_views() == 0
    change(sim)


def test_a_view_keeps_its_solver_alive(sim):
    view = sim.positions
    expected = view.copy()
    del sim
    gc.collect()
    np.testing.assert_array_equal(view, expected)


def test_empty_solver_gives_empty_views():
    solver = vc.Solver()
    assert solver.get_positions_view().shape == (0, 3)
    assert solver.get_inverse_masses_view().shape == (0,)


def test_set_positions_keeps_or_drops_velocity_and_velocities_round_trip(sim):
    sim.step(2)
    before = sim.velocities
    moved = np.array(sim.positions) + (1.0, 0.0, 0.0)
    sim.set_positions(moved)
    np.testing.assert_allclose(sim.positions, moved)
    np.testing.assert_allclose(sim.velocities, before, atol=1e-9)
    sim.set_positions(moved, keep_velocity=False)
    np.testing.assert_array_equal(sim.velocities, 0.0)
    wanted = np.tile([0.5, -1.0, 2.0], (16, 1))
    sim.set_velocities(wanted)
    np.testing.assert_allclose(sim.velocities, wanted)
    # The engine's own view of a particle's velocity over one substep agrees.
    h = 1.0 / (60.0 * sim.solver.get_substeps())
    np.testing.assert_allclose(sim.solver.get_particles()[3].get_velocity(h), wanted[3])


@pytest.mark.parametrize("values, error, message", [
    (np.zeros((15, 3)), ValueError, r"shape \(16, 3\)"),
    (np.zeros((16, 2)), ValueError, r"shape \(16, 3\)"),
    (np.full((16, 3), np.nan), ValueError, "finite"),
    (np.full((16, 3), np.inf), ValueError, "finite"),
    ([["a", "b", "c"]] * 16, TypeError, "numbers"),
])
def test_bulk_setters_refuse_bad_arrays_before_changing_anything(sim, values, error, message):
    before = np.array(sim.positions)
    for setter in (sim.set_positions, sim.set_velocities):
        with pytest.raises(error, match=message):
            setter(values)
    np.testing.assert_array_equal(sim.positions, before)


def test_triangles_are_global_indices_per_cloth_and_together(sim):
    b = sim.triangles("b")
    assert b.dtype == np.int32
    np.testing.assert_array_equal(b, [[12, 13, 15], [12, 15, 14]])
    assert sim.triangles().shape == (12 + 2, 3)
