"""State files of a ``Simulation``: its dynamic state written out and restored, with the
layer's own errors (``Simulation.record`` writes the frames themselves, see
``velmar.recorders``)."""

from __future__ import annotations

import pathlib
from typing import TYPE_CHECKING

import _velmar_core as _core

from ..recordings.errors import ExportError

if TYPE_CHECKING:
    from .simulation import Simulation

__all__ = ["save_state", "load_state"]


def save_state(sim: Simulation, path) -> None:
    """Write the dynamic state (positions, velocities, clock, colliders) to ``path``;
    ExportError naming the path and why."""
    path = pathlib.Path(path)
    try:
        ok = _core.StateSerializer.save(str(path), sim.solver, sim.world)
    except RuntimeError as error:
        reason = "its folder does not exist" if not path.parent.is_dir() else str(error)
        raise ExportError(path, reason) from error
    if not ok:
        raise ExportError(path, "the write failed (disk full?)")


def load_state(sim: Simulation, path) -> None:
    """Restore a state saved from the same scene; ValueError says why a file does not fit.
    Collider motions are the caller's to bring up to the restored frame."""
    path = pathlib.Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"state file not found: {path}")
    try:
        info = _core.StateSerializer.get_state_info(str(path))
    except RuntimeError as error:
        raise ValueError(f"{path} is not a state file: {error}") from error
    count_ = len(sim.positions)
    if info.particle_count != count_:
        raise ValueError(f"{path} holds {info.particle_count} particles, this simulation "
                         f"{count_}")
    if not _core.StateSerializer.load(str(path), sim.solver, sim.world):
        raise ValueError(f"{path} does not fit this simulation or is damaged (see the "
                         "logged line)")
