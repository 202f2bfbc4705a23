"""A ``Simulation``'s particles read back and written as NumPy arrays: positions, velocities,
triangles, one cloth's share. ``Simulation`` takes these methods from ``ParticleArrays``."""

from __future__ import annotations

import numpy as np

import _velmar_core as _core

from .. import arrays

__all__ = ["ParticleArrays"]


class ParticleArrays:
    """The array methods of ``Simulation``."""

    @property
    def positions(self) -> np.ndarray:
        """(N, 3) float64 view of every particle position in metres, no copy; writing it moves
        particles. While it lives no particle can be added (delete or copy it first)."""
        return self.solver.get_positions_view()

    def positions_copy(self) -> np.ndarray:
        """(N, 3) float64 contiguous copy of every position in metres; it blocks nothing."""
        return self.solver.get_positions_copy()

    def cloth(self, name: str) -> _core.Cloth:
        """The cloth called ``name``; KeyError listing the cloths otherwise."""
        try:
            return self.cloths[name]
        except (KeyError, TypeError):
            raise KeyError(f"no cloth named {name!r}; cloths: {', '.join(self.cloths)}") \
                from None

    def cloth_range(self, name: str) -> tuple[int, int]:
        """[first, end) global particle indices of a cloth (builders number them in a run)."""
        ids = self.cloth(name).get_particle_indices()
        if not ids:
            return (0, 0)
        first, end = ids[0], ids[-1] + 1
        if end - first != len(ids):
            raise ValueError(f"cloth {name!r} has particles that are not numbered in one run")
        return (first, end)

    def cloth_positions(self, name: str) -> np.ndarray:
        """(n, 3) float64 view of one cloth's positions in metres, no copy."""
        first, end = self.cloth_range(name)
        return self.positions[first:end]

    def set_positions(self, values, *, keep_velocity: bool = True) -> None:
        """Set every position from an (N, 3) array in metres; velocities are kept unless
        ``keep_velocity`` is False (then the particles start at rest)."""
        arrays.set_positions(self.solver, values, keep_velocity=keep_velocity)

    @property
    def velocities(self) -> np.ndarray:
        """(N, 3) float64 copy of the velocities in m/s (over the last substep)."""
        return arrays.velocities(self.solver, self.substep)

    def set_velocities(self, values) -> None:
        """Set every velocity from an (N, 3) array in m/s."""
        arrays.set_velocities(self.solver, values, self.substep)

    def triangles(self, name: str | None = None) -> np.ndarray:
        """(T, 3) int32 triangles of one cloth, or of all cloths, as global particle indices."""
        cloths = [self.cloth(name)] if name is not None else list(self.cloths.values())
        flat = [i for cloth in cloths for i in cloth.get_triangles()]
        return np.asarray(flat, dtype=np.int32).reshape(-1, 3)
