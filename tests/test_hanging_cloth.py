"""A sheet hung from its two top corners, simulated for ten seconds."""

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions

ROWS, COLS, SPACING = 20, 20, 0.05
FRAMES, DT = 600, 1 / 60


def hang(with_wind):
    solver, world = vc.Solver(), vc.World()
    world.set_thickness(0.0)  # cloth dynamics only, no particle contacts
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(ROWS, COLS, SPACING, cloth, solver, np.array([0.0, 1.0, 0.0]))
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce(np.array([0.0, -9.81, 0.0])))
    if with_wind:
        # Every particle weighs about 1 (mass 1 plus its small share), so it takes a gale to
        # move the sheet visibly.
        wind = np.array([0.0, 0.0, 10.0])
        world.add_force(vc.AerodynamicForce(cloth.get_aerofaces(), wind, 1.2))
    corners = [cloth.get_particle_id(ROWS - 1, c) for c in (0, COLS - 1)]
    targets = [solver.get_particles()[i].get_position() for i in corners]
    for i, target in zip(corners, targets):
        solver.add_pin(i, target)
    for _ in range(FRAMES):
        solver.update(world, DT)
    return solver, cloth, corners, targets


@pytest.mark.parametrize("with_wind", [False, True], ids=["still-air", "gusting-wind"])
def test_sheet_hangs_from_two_corners(with_wind):
    solver, cloth, corners, targets = hang(with_wind)
    assert solver.get_frame() == FRAMES
    x = positions(solver)
    assert np.isfinite(x).all()
    for i, target in zip(corners, targets):
        np.testing.assert_allclose(x[i], target, atol=1e-9)
    top_y = targets[0][1]
    assert x[:, 1].max() <= top_y + 1e-6  # nothing climbs above the pins
    assert x[:, 1].min() < top_y - (ROWS - 1) * SPACING * 0.9  # the sheet hangs its length

    # Stiff structural edges stay close to their rest length.
    grid = np.array(cloth.get_particle_indices()).reshape(ROWS, COLS)
    rows = np.linalg.norm(x[grid[:, 1:]] - x[grid[:, :-1]], axis=-1)
    cols = np.linalg.norm(x[grid[1:, :]] - x[grid[:-1, :]], axis=-1)
    for lengths in (rows, cols):
        assert lengths.max() < SPACING * 1.1

    if with_wind:
        assert x[:, 2].mean() > 0.005  # blown downwind
    else:
        np.testing.assert_allclose(x[:, 2], 0.0, atol=1e-9)  # stays in its plane
        velocities = np.array([p.get_velocity(DT / 15) for p in solver.get_particles()])
        assert np.abs(velocities).max() < 0.05  # damping has settled the swing
