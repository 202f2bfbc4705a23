"""The collision thickness a ``Simulation`` in physical units takes from its fabrics.

The engine keeps one collision thickness per world: the skin around colliders and the contact
distance between particles (2 cm unless set). A fabric's own thickness is a few tenths of a
millimetre, and a skin of centimetres holds its folds apart and stiffens its drape. So, unless a
scene or the caller sets the world's thickness, the layer gives it the thickness of the thickest
fabric in the world (each material's ``thickness``, m), but never less than a tenth of that
cloth's mean edge: the flat triangles of a coarse mesh cut a chord into a curved body (a 10 cm
edge over a 35 cm sphere sinks 3.6 mm), and the skin keeps them outside it.
"""

from __future__ import annotations

import math

import numpy as np

import _velmar_core as _core

# The skin is at least this share of a cloth's mean edge length.
EDGE_SHARE = 0.1

__all__ = ["FabricThickness"]


class FabricThickness:
    """Follows the world's thickness for one simulation: on while the world is the
    simulation's own, runs in physical units and nobody else has set the thickness."""

    def __init__(self, world: _core.World, on: bool):
        self._world = world
        self._on = on
        self._given = world.get_thickness()  # what the world had when it was last ours

    def check(self, material, name: str) -> None:
        """ValueError for a material whose thickness cannot be a collision thickness (while
        the thickness follows the fabrics)."""
        value = material.thickness
        if self._on and not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"cloth {name!r}: the material's thickness must be a positive "
                             f"finite number of metres, got {value!r}")

    def stop(self) -> None:
        """The thickness is the caller's (a scene set it): never change it again."""
        self._on = False

    def follow(self, sim) -> None:
        """Sets the world's thickness from the cloths of ``sim`` (a Simulation), unless someone
        changed it since this object last did."""
        if not self._on:
            return
        if self._world.get_thickness() != self._given:
            self._on = False
            return
        positions = sim.positions_copy()
        values = []
        for name, cloth in sim.cloths.items():
            value = float(cloth.get_material().thickness)
            if not (math.isfinite(value) and value > 0.0):
                continue
            triangles = sim.triangles(name)
            if len(triangles):
                corners = positions[triangles]
                edges = np.linalg.norm(corners - np.roll(corners, 1, axis=1), axis=2)
                value = max(value, EDGE_SHARE * float(edges.mean()))
            values.append(value)
        if not values:
            return
        self._given = max(values)
        self._world.set_thickness(self._given)
