"""Fast mode: contacts in parallel by colour, the same result on any thread count, and a drape
as good as the default mode's."""

import hashlib

import numpy as np
import pytest

from test_self_contact_order import drape

FRAMES = 120


def run(fast, threads):
    world, solver = drape()
    solver.set_fast_mode(fast)
    solver.set_thread_count(threads)
    rest = np.array([p.get_position() for p in solver.get_particles()])
    for _ in range(FRAMES):
        solver.update(world, 1 / 60)
    return rest, np.array([p.get_position() for p in solver.get_particles()]), world


def edge_stretch(rest, positions, size=60):
    # Largest length over rest length of the grid's row and column edges.
    r, p = rest.reshape(size, size, 3), positions.reshape(size, size, 3)
    ratios = [np.linalg.norm(np.diff(p, axis=a), axis=2) / np.linalg.norm(np.diff(r, axis=a), axis=2)
              for a in (0, 1)]
    return max(x.max() for x in ratios)


def crossings(positions, thickness, size=60):
    # Particles at least three grid steps apart that came closer than half the thickness.
    ij = np.indices((size, size)).reshape(2, -1).T
    far = np.abs(ij[:, None, :] - ij[None, :, :]).max(axis=2) >= 3
    d = np.linalg.norm(positions[:, None, :] - positions[None, :, :], axis=2)
    return int(((d < 0.5 * thickness) & far).sum())


@pytest.fixture(scope="module")
def runs():
    return {(fast, threads): run(fast, threads) for fast, threads in
            [(False, 2), (True, 1), (True, 2)]}


def test_fast_mode_is_identical_on_one_and_two_threads(runs):
    one, two = runs[(True, 1)][1], runs[(True, 2)][1]
    assert hashlib.sha256(one.tobytes()).digest() == hashlib.sha256(two.tobytes()).digest()
    # ...and it is a mode of its own: the contacts run in another order than the default's.
    assert not np.array_equal(one, runs[(False, 2)][1])


def test_fast_mode_drapes_as_well_as_the_default_mode(runs):
    rest, exact, world = runs[(False, 2)]
    _, fast, _ = runs[(True, 2)]
    thickness = world.get_thickness()
    assert np.isfinite(fast).all()
    assert edge_stretch(rest, fast) <= edge_stretch(rest, exact) * 1.01
    assert crossings(fast, thickness) <= crossings(exact, thickness)
    # Nothing sinks into the sphere or the ground more than the default mode lets it.
    center, radius = np.array([0.0, 0.5, 0.0]), 0.5
    assert np.linalg.norm(fast - center, axis=1).min() >= min(
        np.linalg.norm(exact - center, axis=1).min(), radius - thickness) - 1e-9
    assert fast[:, 1].min() >= min(exact[:, 1].min(), -thickness) - 1e-9
