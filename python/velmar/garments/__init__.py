"""Garments from sewing patterns: panels read from the parametric-pattern JSON
(``pattern``), meshed (``meshing``), placed round a body and paired along their seams
(``assembly``), sewn shut and joined (``sewing``), built into a simulation (``garment``), and
the human body they are worn on (``human``).

    sim = velmar.Simulation()
    body = velmar.garments.human.a_pose()
    sim.add_body("body", body.source, triangles=body.triangles)
    shirt = sim.add_garment("shirt", "tshirt", material="cotton", body="body")
    velmar.garments.drape(sim, shirt)  # falls under gravity until it settles
"""

from __future__ import annotations

from . import assembly, curves, human, meshing, pattern, sewing
from .garment import (DEFAULT_SPACING, DEFAULT_THICKNESS, Garment, add_garment, drape,
                      example_path, examples, read_pattern)
from .pattern import Pattern, PatternError, load
from .sewing import settled

__all__ = ["Pattern", "PatternError", "Garment", "load", "read_pattern", "add_garment", "drape",
           "settled", "example_path", "examples", "DEFAULT_SPACING", "DEFAULT_THICKNESS",
           "assembly", "curves", "human", "meshing", "pattern", "sewing"]
