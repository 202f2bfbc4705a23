import numpy as np
import pytest

import _velmar_core as vc


@pytest.fixture
def world():
    return vc.World()


@pytest.fixture
def solver():
    return vc.Solver()


def positions(solver):
    """All particle positions of a solver as an (N, 3) array."""
    return np.array([p.get_position() for p in solver.get_particles()]).reshape(-1, 3)
