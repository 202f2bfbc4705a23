"""Which particles a ``Simulation`` holds and how: named groups, particle sets, pins and
attachments to colliders. ``Simulation`` takes these methods from ``Holding``."""

from __future__ import annotations

import math

import numpy as np

import _velmar_core as _core

from .. import arrays
from . import animation, pins

__all__ = ["Holding", "checked_compliance"]


def checked_compliance(value, where: str) -> float:
    """``value`` as a compliance (a finite number >= 0); ValueError naming ``where``."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value) or value < 0:
        raise ValueError(f"{where}: compliance must be a finite number >= 0, got {value!r}")
    return float(value)


class Holding:
    """The methods of ``Simulation`` that name particles and hold them (groups, pins,
    attachments)."""

    def add_group(self, cloth: str, name: str, indices) -> None:
        """Name a set of a cloth's particles by local index (replacing a group of that
        name)."""
        ids = self.cloth(cloth).get_particle_indices()
        chosen = self._local_indices(indices, len(ids), f"group {name!r} of cloth {cloth!r}")
        if not isinstance(name, str) or not name:
            raise TypeError(f"group name must be a non-empty str, got {name!r}")
        self.groups.setdefault(cloth, {})[name] = chosen

    @staticmethod
    def _local_indices(indices, count: int, where: str, distinct: bool = True) -> list[int]:
        try:
            array = np.asarray(indices)
        except (TypeError, ValueError):
            raise ValueError(f"{where}: indices must be a list of integers") from None
        if array.size == 0:
            return []
        if array.ndim != 1 or not np.issubdtype(array.dtype, np.integer):
            raise ValueError(f"{where}: indices must be a list of integers")
        bad = array[(array < 0) | (array >= count)]
        if len(bad):
            raise IndexError(f"{where}: index {int(bad[0])} out of range for {count} particles")
        values, counts = np.unique(array, return_counts=True)
        if distinct and (counts > 1).any():  # a set held or named twice is a mistake
            raise ValueError(f"{where}: index {int(values[counts > 1][0])} is named twice")
        return [int(i) for i in array]

    def particles(self, cloth: str, indices=None, *, group: str | None = None) -> list[int]:
        """Global indices of a cloth's particles: those at local ``indices``, those of the
        named ``group`` (an OBJ group or one added with ``add_group``), or all of them."""
        ids = self.cloth(cloth).get_particle_indices()
        if group is not None:
            if indices is not None:
                raise ValueError("give indices or a group, not both")
            known = self.groups.get(cloth, {})
            if group not in known:
                raise KeyError(f"cloth {cloth!r} has no group {group!r}; groups: "
                               f"{', '.join(known) or 'none'}")
            indices = known[group]
        if indices is None:
            return list(ids)
        return [ids[k] for k in self._local_indices(indices, len(ids), f"cloth {cloth!r}",
                                                     distinct=False)]

    def pin(self, particles, *, compliance: float = 0.0) -> None:
        """Pin global ``particles`` (see ``particles``) where they are now."""
        compliance = checked_compliance(compliance, "pin")
        ids = self._local_indices(particles, len(self.solver.get_positions_view()), "pin")
        if ids:
            self.solver.add_pins(ids, None, compliance)

    def pinned_particles(self, name: str) -> list[int]:
        """Global indices the cloth's pin setting selects now (see ``velmar.simulation.pins``)."""
        cloth = self.cloth(name)
        ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
        pos = arrays.positions(self.solver)
        points = pos[ids]  # a copy: no view of the storage outlives this call
        del pos
        return pins.select(name, cloth, points, pins.up(self.world.get_gravity()),
                           self._grids.get(name))

    def apply_pins(self, name: str) -> list[int]:
        """Pin the particles the cloth's pin setting selects at their current positions, with
        the setting's compliance; returns their global indices."""
        chosen = self.pinned_particles(name)
        if chosen:
            compliance = self.cloths[name].get_pin().get_compliance()
            pos = arrays.positions(self.solver)
            targets = pos[chosen].copy()
            del pos
            for index, target in zip(chosen, targets):
                self.solver.add_pin(index, target, compliance)
        return chosen

    def attach(self, particles, collider: str, *, compliance: float = 0.0,
               to: str = "frame") -> None:
        """Hold global ``particles`` to collider ``collider`` so they follow it. ``to``:
        "frame" holds them where they are now in the collider's frame (it moves rigidly);
        "surface" holds each to the nearest point of a mesh collider's surface, at its present
        distance along the normal, following the surface as it deforms; "vertex" holds each
        at the mesh vertex nearest to it."""
        compliance = checked_compliance(compliance, "attach")
        if collider not in self.colliders:
            raise KeyError(f"no collider named {collider!r}; colliders: "
                           f"{', '.join(self.colliders)}")
        if to not in ("frame", "surface", "vertex"):
            raise ValueError(f"to must be frame, surface or vertex, got {to!r}")
        target = self.colliders[collider]
        particles = self._local_indices(particles, len(self.solver.get_positions_view()),
                                        "attach")
        if to != "frame":
            self._attach_to_mesh(particles, target, collider, compliance, to)
            return
        center = np.asarray(target.get_position())
        inverse = animation.qconj(np.asarray(target.get_rotation()))
        pos = arrays.positions(self.solver)
        points = pos[list(particles)].copy()
        del pos
        for index, point in zip(particles, points):
            local = animation.rotate(inverse, point - center)
            self.solver.add_attachment_local(int(index), target, local, compliance)

    def _attach_to_mesh(self, particles, target, name: str, compliance: float, to: str) -> None:
        if not isinstance(target, _core.MeshCollider):
            raise ValueError(f"collider {name!r} is no mesh: attach to its frame instead")
        if not particles:
            return
        pos = arrays.positions(self.solver)
        points = pos[particles].copy()
        del pos
        if to == "vertex":
            vertices = target.get_vertices()
            nearest = [int(np.argmin(((vertices - p) ** 2).sum(axis=1))) for p in points]
            for index, vertex in zip(particles, nearest):
                self.solver.add_attachment(index, target, vertex, compliance)
            return
        corners, weights = target.nearest_surface_points(points)
        vertices = target.get_vertices()
        a, b, c = (vertices[corners[:, k]] for k in range(3))
        normal = np.cross(b - a, c - a)
        length = np.linalg.norm(normal, axis=1, keepdims=True)
        normal = np.divide(normal, length, out=np.zeros_like(normal), where=length > 0)
        surface = weights[:, :1] * a + weights[:, 1:2] * b + weights[:, 2:] * c
        offsets = ((points - surface) * normal).sum(axis=1)
        self.solver.add_surface_attachments(particles, target, corners, weights, offsets,
                                            compliance)

