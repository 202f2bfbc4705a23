"""The circular drape test (BS 5058, ISO 9073-9, the Cusick drapemeter) run on the engine: a
circular specimen clamped centred between two smaller disks, the rest hanging until it settles,
then measured from above (``shadow``)."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from .. import presets
from ..simulation import Simulation
from .shadow import DrapeResult, measure_drape
from .specimens import (TABLE_HEIGHT, add_cloth, flat_area, grid_disk_mesh, make_simulation,
                        rings_mesh, run_until_settled)

__all__ = ["drape_test"]


def drape_test(material, *, specimen_diameter: float = 0.30, disk_diameter: float = 0.18,
               spacing: float = 0.0125, mesh: str = "rings", seconds: float = 4.0,
               fps: float = 60, substeps: int | None = None, iterations: int | None = None,
               threads: int = 0, sim_factory: Callable[[], Simulation] | None = None,
               settle_speed: float = 0.01, settle_time: float = 0.25, cell: float = 0.001,
               min_prominence: float = 0.005, smooth_degrees: float = 5.0) -> DrapeResult:
    """Simulate the circular drape test and measure it.

    A specimen of ``specimen_diameter`` (m) is laid flat and centred on a disk of
    ``disk_diameter``; every particle within the disk's radius is pinned where it lies (the
    clamp of the two disks) and the rest hangs under gravity until no particle moves faster
    than ``settle_speed`` m/s for ``settle_time`` s, or for ``seconds`` at most. ``mesh``:
    "rings" (concentric rings about ``spacing`` apart, one on the disk's edge) or "grid" (a square grid of ``spacing``
    cut to the circle). ``material``: preset name, preset file or ``ClothMaterial``.
    ``sim_factory`` makes the Simulation (``fps`` is then the factory's); ``substeps``,
    ``iterations`` and ``threads`` are set on its solver when given. The rest as for
    ``measure_drape``.
    """
    if mesh not in ("rings", "grid"):
        raise ValueError(f"mesh must be 'rings' or 'grid', got {mesh!r}")
    radius, disk_radius = specimen_diameter / 2.0, disk_diameter / 2.0
    if not 0.0 < disk_radius < radius:
        raise ValueError("the disk must be smaller than the specimen, both of positive size")
    if not 0.0 < spacing < radius:
        raise ValueError(f"spacing must be positive and below the specimen radius, got "
                         f"{spacing!r}")
    if mesh == "rings":
        vertices, triangles = rings_mesh(radius, spacing, ring_at=disk_radius)
    else:
        vertices, triangles = grid_disk_mesh(radius, spacing)
    material = presets.resolve(material)
    sim = make_simulation(fps, substeps, iterations, threads, sim_factory)
    origin = np.array([0.0, TABLE_HEIGHT, 0.0])
    first, end, tris = add_cloth(sim, "specimen", material, vertices, triangles, origin)
    start = sim.positions_copy()[first:end]
    # The mesh goes through an OBJ file and the engine's loader, which round the rim ring off
    # the disk's radius: a thousandth of a spacing of slack keeps it in the clamp.
    reach = disk_radius + 1e-3 * spacing
    clamped = np.flatnonzero(np.hypot(start[:, 0], start[:, 2]) <= reach)
    for k in clamped:
        sim.solver.add_pin(int(first + k), [float(v) for v in start[k]])
    specimen_area = flat_area(start, tris)
    frames, settled = run_until_settled(sim, first, end, seconds, settle_speed, settle_time)
    final = sim.positions_copy()[first:end]
    result = measure_drape(final, tris, disk_diameter=disk_diameter, specimen_area=specimen_area,
                           cell=cell, min_prominence=min_prominence,
                           smooth_degrees=smooth_degrees)
    result.frames, result.settled = frames, settled
    return result
