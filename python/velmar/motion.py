"""Believable-motion defaults that ``Simulation`` lays over the raw engine.

The engine keeps three behaviours as written, and each makes results look wrong to a user:

* damping is a velocity factor applied every substep, so more substeps slow everything down;
* every particle starts with mass 1, so the cloth's own density hardly changes how it answers
  wind;
* grid cloths bend only across their quad diagonals, so they crease along rows and columns.

``MotionSettings`` undoes each one with plain engine operations: the per-particle damping
factor is set from a retention per *second* (the same motion at any substep count), the air
force of each cloth is scaled so its acceleration is force over the cloth's real areal mass
(and the air pushes on cloth in still air too), and grids get bending constraints across their
row and column edges. ``Simulation(engine_units=True)`` skips all of this.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

import _velmar_core as _core

from . import arrays

# Air at sea level, kg/m^3: what a new Simulation's own world uses (the engine's world says 0.1).
AIR_DENSITY = 1.2

__all__ = ["AIR_DENSITY", "MotionSettings", "substep_damping", "grid_line_bends", "add_grid_line_bending",
           "wind_density_scale"]


@dataclasses.dataclass
class MotionSettings:
    """What believable motion turns on; ``Simulation.motion`` holds one.

    damping_per_second: fraction of its velocity a particle keeps over one second of free
        motion, whatever the substep count (the engine keeps 0.99 per substep).
    true_mass_air: scale each cloth's air force by (engine mass / real mass), so wind moves a
        cloth as hard as its density says.
    still_air_drag: give every cloth an air force even when the wind is zero.
    grid_line_bending: add bending constraints across the row and column edges of grids.
    self_contact_refresh: fraction of the thickness a particle may move before the solver
        refreshes its self-contact candidates within a frame (used when the solver offers it).
    """

    damping_per_second: float = 0.5
    true_mass_air: bool = True
    still_air_drag: bool = True
    grid_line_bending: bool = True
    self_contact_refresh: float = 0.5


def substep_damping(damping_per_second: float, fps: float, substeps: int) -> float:
    """The per-substep velocity factor that keeps ``damping_per_second`` over one second."""
    keep = float(damping_per_second)
    # A negative fraction has no real root (Python would hand back a complex number) and NaN
    # would quietly poison every velocity.
    if not math.isfinite(keep) or keep < 0.0:
        raise ValueError(f"damping_per_second must be a finite number >= 0, got {damping_per_second!r}")
    steps_per_second = fps * max(int(substeps), 1)
    return keep ** (1.0 / steps_per_second)


def grid_line_bends(rows: int, cols: int) -> np.ndarray:
    """(K, 4) local indices (p1, p2, p3, p4) of a bend across every interior row and column
    edge of a rows x cols grid built row by row: p1-p2 is the shared edge and p3, p4 the far
    corners of the two triangles that meet there (the builder's triangles (p00, p01, p11) and
    (p00, p11, p10) per cell)."""
    def idx(r, c):
        return r * cols + c

    bends = []
    # Edge along a row, (r, c)-(r, c+1): the triangle of cell (r, c) above it brings (r+1, c+1),
    # the triangle of cell (r-1, c) below it brings (r-1, c).
    r, c = np.meshgrid(np.arange(1, rows - 1), np.arange(cols - 1), indexing="ij")
    r, c = r.ravel(), c.ravel()
    bends.append(np.stack([idx(r, c), idx(r, c + 1), idx(r + 1, c + 1), idx(r - 1, c)], axis=1))
    # Edge along a column, (r, c)-(r+1, c): cell (r, c) brings (r+1, c+1), cell (r, c-1)
    # brings (r, c-1).
    r, c = np.meshgrid(np.arange(rows - 1), np.arange(1, cols - 1), indexing="ij")
    r, c = r.ravel(), c.ravel()
    bends.append(np.stack([idx(r, c), idx(r + 1, c), idx(r + 1, c + 1), idx(r, c - 1)], axis=1))
    return np.concatenate(bends).astype(np.int64)


def add_grid_line_bending(solver: _core.Solver, cloth: _core.Cloth, rows: int, cols: int,
                          compliance: float) -> int:
    """Add bending constraints across the row and column edges of a grid cloth; returns how
    many were added. A grid is flat when built, so every rest angle is 0."""
    if rows < 3 and cols < 3:
        return 0
    ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
    quads = ids[grid_line_bends(rows, cols)]
    for p1, p2, p3, p4 in quads.tolist():
        solver.add_bending_constraint(p1, p2, p3, p4, 0.0, compliance)
    return len(quads)


def wind_density_scale(solver: _core.Solver, cloth: _core.Cloth) -> float:
    """Engine mass over real mass of a cloth's movable particles: the factor by which the air
    density must grow so that the engine's air force, divided by the engine's particle masses,
    gives the acceleration the cloth's real areal density would get."""
    ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
    tris = np.asarray(cloth.get_triangles(), dtype=np.int64).reshape(-1, 3)
    if len(ids) == 0 or len(tris) == 0:
        return 1.0
    pos = arrays.positions(solver)
    w = arrays.inverse_masses(solver)[ids].copy()
    area = 0.5 * np.linalg.norm(np.cross(pos[tris[:, 1]] - pos[tris[:, 0]],
                                         pos[tris[:, 2]] - pos[tris[:, 0]]), axis=1)
    del pos
    real = np.zeros(int(ids.max()) + 1)
    density = cloth.get_material().density
    for k in range(3):
        np.add.at(real, tris[:, k], area * density / 3.0)
    real = real[ids]
    movable = w > 0.0
    real_mass = float(real[movable].sum())
    if real_mass <= 0.0:
        return 1.0
    return float((1.0 / w[movable]).sum()) / real_mass
