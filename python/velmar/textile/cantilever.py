"""The cantilever bending test (ASTM D1388, after Peirce) and the bending length a material's
rigidity predicts."""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Callable

import numpy as np

import _velmar_core as _core

from .. import presets
from ..simulation import Simulation
from .specimens import G, TABLE_HEIGHT, add_cloth, make_simulation, run_until_settled

__all__ = ["CantileverResult", "cantilever_test", "expected_bending_length",
           "peirce_bending_length"]


@dataclasses.dataclass
class CantileverResult:
    """What a cantilever test measured.

    bending_length: Peirce's bending length c in metres (NaN when the tip ends behind the
        platform edge, where the formula has no meaning).
    angle: degrees between the horizontal and the chord from the platform edge to the tip.
    overhang: the strip length beyond the edge as built (a whole number of spacings), metres.
    expected: ``expected_bending_length`` of the material, or None when it is unknown.
    positions: (n, 3) final positions of the strip; frames, settled as for a drape.
    """

    bending_length: float
    angle: float
    overhang: float
    expected: float | None = None
    positions: np.ndarray | None = None
    frames: int = 0
    settled: bool = False


def expected_bending_length(material) -> float | None:
    """(B / (m g)) ** (1/3) in metres from the material's ``bending_rigidity`` B (N m) and
    ``density`` m (kg/m^2); None when the material does not carry both (any object with these
    attributes works, as does a preset name)."""
    if not isinstance(material, _core.ClothMaterial) and isinstance(material, (str, os.PathLike)):
        material = presets.resolve(material)
    rigidity = getattr(material, "bending_rigidity", None)
    density = getattr(material, "density", None)
    if rigidity is None or density is None:
        return None
    rigidity, density = float(rigidity), float(density)
    if not (math.isfinite(rigidity) and math.isfinite(density)) or rigidity <= 0 or density <= 0:
        return None
    return (rigidity / (density * G)) ** (1.0 / 3.0)


def peirce_bending_length(overhang: float, angle_degrees: float) -> float:
    """Peirce's bending length l * (cos(theta/2) / (8 tan theta)) ** (1/3) for an overhang l
    whose tip chord makes ``angle_degrees`` with the horizontal: infinite for a strip that does
    not bend, NaN past 90 degrees (the tip curled back behind the edge)."""
    theta = math.radians(angle_degrees)
    if not math.isfinite(theta) or theta >= math.pi / 2:
        return math.nan
    if theta <= 0.0:
        return math.inf
    return overhang * (math.cos(theta / 2.0) / (8.0 * math.tan(theta))) ** (1.0 / 3.0)


def cantilever_test(material, *, width: float = 0.025, overhang: float | None = None,
                    spacing: float = 0.005, seconds: float = 3.0, fps: float = 60,
                    substeps: int | None = None, iterations: int | None = None,
                    threads: int = 0, sim_factory: Callable[[], Simulation] | None = None,
                    settle_speed: float = 0.005, settle_time: float = 0.25,
                    default_overhang: float = 0.10, layout: str = "mesh") -> CantileverResult:
    """Simulate the cantilever bending test and measure Peirce's bending length.

    A strip of ``width`` (m) lies along +x on a platform whose edge is at x = 0, with
    ``overhang`` metres beyond it (rounded to whole ``spacing`` steps); the part on the
    platform is pinned where it lies (so the strip leaves the edge horizontally) and the rest
    bends down under gravity until it settles (as in ``drape_test``) or ``seconds`` have run.
    The overhang defaults to twice ``expected_bending_length(material)``, where the tip chord
    hangs near 41.5 degrees and Peirce's formula is at its best, or to ``default_overhang``
    when the material does not say its bending rigidity. ``layout``: "mesh" (a mesh cloth
    whose diagonals alternate) or "grid" (a grid cloth, warp across the strip, with the
    grid's own hinges). Other arguments as for ``drape_test``.
    """
    if layout not in ("mesh", "grid"):
        raise ValueError(f"layout must be mesh or grid, got {layout!r}")
    material = presets.resolve(material)
    expected = expected_bending_length(material)
    if overhang is None:
        overhang = 2.0 * expected if expected is not None else default_overhang
    if not (overhang > 0 and width > 0 and spacing > 0):
        raise ValueError("width, overhang and spacing must be positive")
    free = max(1, round(overhang / spacing))
    held = max(2, math.ceil(0.02 / spacing))
    columns = np.arange(-held, free + 1) * spacing
    rows = np.arange(max(1, round(width / spacing)) + 1) * spacing - width / 2.0
    x, z = np.meshgrid(columns, rows, indexing="ij")
    vertices = np.stack([x.ravel(), np.zeros(x.size), z.ravel()], axis=1)
    nz = len(rows)
    triangles = []
    for i in range(len(columns) - 1):
        for j in range(nz - 1):
            a, b, c, d = i * nz + j, (i + 1) * nz + j, (i + 1) * nz + j + 1, i * nz + j + 1
            # Diagonals alternate so the strip has no preferred twist.
            if (i + j) % 2:
                triangles += [(a, d, c), (a, c, b)]
            else:
                triangles += [(a, d, b), (d, c, b)]
    sim = make_simulation(fps, substeps, iterations, threads, sim_factory)
    origin = np.array([0.0, TABLE_HEIGHT, 0.0])
    if layout == "grid":  # columns along x, rows turned from local y to z
        quarter = math.sqrt(0.5)
        sim.add_grid_cloth("strip", nz, len(columns), spacing, material=material,
                           origin=origin + [columns[0], 0.0, rows[0]],
                           rotation=(quarter, 0.0, 0.0, quarter))
        first, end = sim.cloth_range("strip")
    else:
        first, end, _ = add_cloth(sim, "strip", material, vertices, np.asarray(triangles),
                                   origin)
    start = sim.positions_copy()[first:end]
    slack = 1e-3 * spacing  # the OBJ file and the loader round the positions
    for k in np.flatnonzero(start[:, 0] <= slack):
        sim.solver.add_pin(int(first + k), [float(v) for v in start[k]])
    tip = np.flatnonzero(start[:, 0] >= start[:, 0].max() - slack)
    frames, settled = run_until_settled(sim, first, end, seconds, settle_speed, settle_time)
    final = sim.positions_copy()[first:end]
    end_point = final[tip].mean(axis=0)
    drop = TABLE_HEIGHT - end_point[1]
    angle = math.degrees(math.atan2(drop, end_point[0]))
    length = free * spacing
    return CantileverResult(bending_length=peirce_bending_length(length, angle), angle=angle,
                            overhang=length, expected=expected, positions=final, frames=frames,
                            settled=settled)
