"""Standard fabric tests, so the engine's fabric model can be set against published measurements.

* ``drape_test``: the circular drape test (BS 5058, ISO 9073-9, the Cusick drapemeter). A
  circular specimen is clamped centred between two smaller disks and the rest hangs. The drape
  coefficient is the share of the annulus between disk and specimen that the hanging cloth
  still covers seen from above: (shadow area - disk area) / (specimen area - disk area), 1 for a
  flat specimen and 0 for one that hangs straight down. The hanging skirt forms "nodes" (folds),
  counted as the peaks of the shadow's outline r(phi).
* ``cantilever_test``: the cantilever bending test (ASTM D1388, after Peirce). A strip lies on
  a platform with a length ``l`` beyond its edge; from the angle theta between the horizontal
  and the chord from the edge to the tip, Peirce's bending length is
  c = l * (cos(theta / 2) / (8 tan theta)) ** (1 / 3).
* ``expected_bending_length``: (B / (m g)) ** (1 / 3) from a material's bending rigidity B and
  areal density m, the value the cantilever test should find.

The shadow is measured by rasterising every projected triangle onto a fine grid (1 mm cells by
default), so folded-over and overlapping cloth counts once (``shadow_area``, ``drape_profile``,
``count_folds`` and ``measure_drape`` work on any positions and triangles). Gravity is taken
along -y: specimens are laid in the x-z plane.
"""

from __future__ import annotations

import dataclasses
import math
import os
import pathlib
import tempfile
from collections.abc import Callable

import numpy as np

import _velmar_core as _core

from . import presets
from .simulation import Simulation

__all__ = ["DrapeResult", "CantileverResult", "drape_test", "cantilever_test",
           "expected_bending_length", "peirce_bending_length", "measure_drape", "shadow_area",
           "drape_profile", "count_folds", "rings_mesh", "grid_disk_mesh", "G"]

G = 9.81

# Clear of a floor that a caller's simulation might bring at y = 0; nothing else depends on it.
_TABLE_HEIGHT = 0.5


@dataclasses.dataclass
class DrapeResult:
    """What a drape test measured.

    coefficient: (shadow area - disk area) / (specimen area - disk area).
    folds: the number of nodes, peaks of the outline's radius around the specimen.
    profile: (angles, radii), the outline of the shadow, radians and metres from the centre.
    positions: (n, 3) final positions of the specimen's particles, metres.
    triangles: (T, 3) the specimen's triangles as indices into ``positions``.
    frames: frames simulated; settled: whether the cloth came to rest before ``seconds``.
    shadow_area, specimen_area, disk_area: m^2 (specimen area as built, flat).
    """

    coefficient: float
    folds: int
    profile: tuple[np.ndarray, np.ndarray]
    positions: np.ndarray
    frames: int
    settled: bool
    triangles: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros((0, 3), int))
    shadow_area: float = math.nan
    specimen_area: float = math.nan
    disk_area: float = math.nan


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


# ---- material ----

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


# ---- meshes (vertices in the x-z plane, y = 0) ----

def rings_mesh(radius: float, spacing: float, *,
               ring_at: float | None = None) -> tuple[np.ndarray, np.ndarray]:
    """A disk of concentric rings about ``spacing`` apart around a centre vertex, ring k
    holding about 2 pi k vertices, triangulated ring to ring. ``ring_at`` puts one ring at that
    radius exactly (the drape test's clamp edge, which a coarse mesh would otherwise move to
    its nearest ring). Each ring is turned by the golden angle against the one inside it, so
    no spokes line up to steer where the folds form."""
    if ring_at is not None and 0.0 < ring_at < radius:
        inner = max(1, round(ring_at / spacing))
        outer = max(1, round((radius - ring_at) / spacing))
        radii = np.concatenate([ring_at * np.arange(1, inner + 1) / inner,
                                ring_at + (radius - ring_at) * np.arange(1, outer + 1) / outer])
    else:
        count = max(1, round(radius / spacing))
        radii = radius * np.arange(1, count + 1) / count
    golden = math.pi * (3.0 - math.sqrt(5.0))
    vertices = [np.zeros(3)]
    rings = []
    for k, r in enumerate(radii, start=1):
        n = max(6, round(2.0 * math.pi * r / spacing))
        phase = (k * golden) % (2.0 * math.pi / n)
        angles = phase + 2.0 * math.pi * np.arange(n) / n
        first = len(vertices)
        vertices.extend(np.stack([r * np.cos(angles), np.zeros(n), r * np.sin(angles)], axis=1))
        rings.append((np.arange(first, first + n), angles))
    triangles = []
    inner_ids, _ = rings[0]
    for a, b in zip(inner_ids, np.roll(inner_ids, -1)):
        triangles.append((0, b, a))
    for (ids_a, ang_a), (ids_b, ang_b) in zip(rings, rings[1:]):
        triangles.extend(_zip_rings(ids_a, ang_a, ids_b, ang_b))
    return np.asarray(vertices, dtype=float), np.asarray(triangles, dtype=np.int64)


def _zip_rings(ids_a, ang_a, ids_b, ang_b):
    """Triangles filling the band between two rings, walking round both and always advancing on
    the ring whose next vertex comes first in angle."""
    na, nb = len(ids_a), len(ids_b)
    # Start the outer ring at its vertex nearest the inner ring's first, unwrapped from there.
    start = int(np.argmin(np.abs(np.angle(np.exp(1j * (ang_b - ang_a[0]))))))
    order_b = (start + np.arange(nb + 1)) % nb
    bb = np.unwrap(ang_b[order_b])
    bb += 2.0 * math.pi * round((ang_a[0] - bb[0]) / (2.0 * math.pi))
    aa = np.append(ang_a, ang_a[0] + 2.0 * math.pi)
    out, i, j = [], 0, 0
    while i < na or j < nb:
        if j >= nb or (i < na and aa[i + 1] <= bb[j + 1]):
            out.append((ids_a[i % na], ids_a[(i + 1) % na], ids_b[order_b[j]]))
            i += 1
        else:
            out.append((ids_a[i % na], ids_b[order_b[j + 1]], ids_b[order_b[j]]))
            j += 1
    return out


def grid_disk_mesh(radius: float, spacing: float) -> tuple[np.ndarray, np.ndarray]:
    """The circular part of a square grid ``spacing`` apart: whole cells inside the circle as
    two triangles, and a cell with one corner outside as the triangle of its other three, which
    trims the staircase edge to 45-degree steps."""
    n = max(1, math.ceil(radius / spacing))
    axis = spacing * np.arange(-n, n + 1)
    x, z = np.meshgrid(axis, axis, indexing="ij")
    inside = np.hypot(x, z) <= radius * (1.0 + 1e-9)
    side = len(axis)
    index = np.full((side, side), -1, dtype=np.int64)
    index[inside] = np.arange(int(inside.sum()))
    vertices = np.stack([x[inside], np.zeros(int(inside.sum())), z[inside]], axis=1)
    triangles = []
    for i in range(side - 1):
        for j in range(side - 1):
            c00, c10, c01, c11 = index[i, j], index[i + 1, j], index[i, j + 1], index[i + 1, j + 1]
            corners = [c00, c10, c11, c01]  # round the cell
            present = [c >= 0 for c in corners]
            if all(present):
                triangles.append((c00, c01, c11))
                triangles.append((c00, c11, c10))
            elif sum(present) == 3:
                missing = present.index(False)
                kept = [corners[(missing + k) % 4] for k in (1, 2, 3)]
                triangles.append((kept[0], kept[2], kept[1]))
    return vertices, np.asarray(triangles, dtype=np.int64)


def _write_obj(path: pathlib.Path, vertices: np.ndarray, triangles: np.ndarray) -> None:
    lines = [f"v {x:.9g} {y:.9g} {z:.9g}" for x, y, z in vertices]
    lines += [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in triangles]
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


# ---- shadow ----

def _rasterise(points: np.ndarray, triangles: np.ndarray, cell: float):
    """Boolean mask [i, j] of the cells whose centre lies in some triangle of the 2-D
    ``points``, with the coordinates of cell (0, 0)'s lower corner.

    Scanlines: each triangle crosses each row of cell centres it spans in one interval; the
    intervals are summed as +1/-1 marks along the row, so the union costs one pass over the
    rows a triangle spans, not over the cells of its box."""
    points = np.asarray(points, dtype=float)
    triangles = np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
    lo = points.min(axis=0) - cell
    shape = np.ceil((points.max(axis=0) + cell - lo) / cell).astype(int) + 1
    marks = np.zeros((shape[0] + 1, shape[1]), dtype=np.int32)
    a, b, c = (points[triangles[:, k]] for k in range(3))
    ab, ac = b - a, c - a
    keep = np.abs(ab[:, 0] * ac[:, 1] - ab[:, 1] * ac[:, 0]) > 1e-18
    corners = np.stack([a[keep], b[keep], c[keep]], axis=1)  # (T, 3, 2)
    if len(corners) == 0:
        return np.zeros(tuple(shape), dtype=bool), lo
    # Row j's centres sit at lo + (j + 1/2) cell: the rows whose centre line crosses a triangle.
    first = np.ceil((corners[:, :, 1].min(axis=1) - lo[1]) / cell - 0.5).astype(np.int64)
    last = np.floor((corners[:, :, 1].max(axis=1) - lo[1]) / cell - 0.5).astype(np.int64)
    count = np.maximum(last - first + 1, 0)
    owner = np.repeat(np.arange(len(corners)), count)
    row = first[owner] + (np.arange(len(owner)) - np.repeat(np.cumsum(count) - count, count))
    y = lo[1] + (row + 0.5) * cell
    tri = corners[owner]
    left = np.full(len(owner), np.inf)
    right = np.full(len(owner), -np.inf)
    for k in range(3):
        p, q = tri[:, k], tri[:, (k + 1) % 3]
        dy = q[:, 1] - p[:, 1]
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (y - p[:, 1]) / dy
        hit = (dy != 0.0) & (t >= 0.0) & (t <= 1.0)
        x = p[:, 0] + t * (q[:, 0] - p[:, 0])
        left = np.where(hit, np.minimum(left, x), left)
        right = np.where(hit, np.maximum(right, x), right)
    start = np.ceil((left - lo[0]) / cell - 0.5)
    stop = np.floor((right - lo[0]) / cell - 0.5)
    span = np.isfinite(start) & np.isfinite(stop) & (stop >= start)
    start, stop, row = start[span].astype(np.int64), stop[span].astype(np.int64), row[span]
    np.add.at(marks, (start, row), 1)
    np.add.at(marks, (stop + 1, row), -1)
    return np.cumsum(marks, axis=0)[:-1] > 0, lo


def _horizontal(positions) -> np.ndarray:
    positions = np.asarray(positions, dtype=float)
    if positions.ndim != 2 or positions.shape[1] not in (2, 3):
        raise ValueError(f"positions must be (N, 3) (or (N, 2) already projected), got "
                         f"{positions.shape}")
    return positions if positions.shape[1] == 2 else positions[:, [0, 2]]


def shadow_area(positions, triangles, *, cell: float = 0.001) -> float:
    """Area in m^2 of the union of the triangles projected on the horizontal (x-z) plane,
    counted on a grid of ``cell``-metre cells."""
    mask, _ = _rasterise(_horizontal(positions), triangles, cell)
    return float(mask.sum()) * cell * cell


def _profile_from_mask(mask, lo, cell, center, bins):
    i, j = np.nonzero(mask)
    dx = lo[0] + (i + 0.5) * cell - center[0]
    dz = lo[1] + (j + 0.5) * cell - center[1]
    angle = np.arctan2(dz, dx) % (2.0 * math.pi)
    radius = np.hypot(dx, dz)
    which = np.minimum((angle / (2.0 * math.pi) * bins).astype(int), bins - 1)
    radii = np.full(bins, -1.0)
    np.maximum.at(radii, which, radius)
    empty = radii < 0
    if empty.all():
        radii[:] = 0.0
    elif empty.any():
        # A bin no cell centre fell in (near the centre of a coarse grid) takes its neighbours'.
        known = np.flatnonzero(~empty)
        radii[empty] = np.interp(np.flatnonzero(empty), known, radii[known], period=bins)
    angles = (np.arange(bins) + 0.5) * 2.0 * math.pi / bins
    return angles, radii


def drape_profile(positions, triangles, *, center=(0.0, 0.0), cell: float = 0.001,
                  bins: int = 360) -> tuple[np.ndarray, np.ndarray]:
    """The shadow's outline around ``center`` (x, z): for each of ``bins`` equal angle bins its
    middle angle (radians) and the farthest shadow cell's radius (metres)."""
    mask, lo = _rasterise(_horizontal(positions), triangles, cell)
    return _profile_from_mask(mask, lo, cell, center, bins)


def count_folds(angles, radii, *, smooth_degrees: float = 5.0,
                min_prominence: float = 0.005) -> int:
    """Peaks of a closed outline r(phi), given at equal angle steps over a full turn: the radius
    is smoothed over ``smooth_degrees``, and a local maximum counts when it stands at least
    ``min_prominence`` metres above the higher of the two lowest points that separate it from
    higher ground on either side."""
    radii = np.asarray(radii, dtype=float)
    n = len(radii)
    if n < 3:
        return 0
    step = 360.0 / n
    half = int(round(smooth_degrees / step / 2.0))
    if half > 0:
        kernel = np.ones(2 * half + 1) / (2 * half + 1)
        radii = np.convolve(np.concatenate([radii[-half:], radii, radii[:half]]), kernel,
                            mode="valid")
    # Open the circle at its highest point, which then closes both ends of the line.
    top = int(np.argmax(radii))
    line = np.append(np.roll(radii, -top), radii[top])
    folds = 0
    if line[0] - line.min() >= min_prominence:
        folds += 1
    for k in range(1, n):
        if not (line[k] > line[k - 1] and line[k] >= line[k + 1]):
            continue
        left = k - 1
        while line[left] <= line[k] and left > 0:
            left -= 1
        right = k + 1
        while line[right] <= line[k] and right < n:
            right += 1
        base = max(line[left:k].min(), line[k + 1:right + 1].min())
        if line[k] - base >= min_prominence:
            folds += 1
    return folds


def measure_drape(positions, triangles, *, disk_diameter: float = 0.18,
                  specimen_area: float, center=(0.0, 0.0), cell: float = 0.001,
                  bins: int = 360, smooth_degrees: float = 5.0,
                  min_prominence: float = 0.005) -> DrapeResult:
    """Drape coefficient, folds and outline of a specimen at ``positions`` (N, 3) with
    ``triangles`` (T, 3), clamped on a disk of ``disk_diameter`` around ``center`` (x, z);
    ``specimen_area`` is the specimen's flat area in m^2. ``frames`` is 0 and ``settled`` True
    in the result (nothing was simulated)."""
    positions = np.asarray(positions, dtype=float)
    triangles = np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
    disk_area = math.pi * (disk_diameter / 2.0) ** 2
    if not specimen_area > disk_area:
        raise ValueError(f"the specimen ({specimen_area:.6g} m^2) must be larger than the disk "
                         f"({disk_area:.6g} m^2)")
    mask, lo = _rasterise(_horizontal(positions), triangles, cell)
    area = float(mask.sum()) * cell * cell
    angles, radii = _profile_from_mask(mask, lo, cell, center, bins)
    folds = count_folds(angles, radii, smooth_degrees=smooth_degrees,
                        min_prominence=min_prominence)
    return DrapeResult(coefficient=(area - disk_area) / (specimen_area - disk_area), folds=folds,
                       profile=(angles, radii), positions=positions, frames=0, settled=True,
                       triangles=triangles, shadow_area=area, specimen_area=specimen_area,
                       disk_area=disk_area)


# ---- running ----

def _flat_area(vertices, triangles) -> float:
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    return float(0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum())


def _make_simulation(fps, substeps, iterations, threads, sim_factory) -> Simulation:
    sim = sim_factory() if sim_factory is not None else Simulation(fps=fps)
    if not isinstance(sim, Simulation):
        raise TypeError(f"sim_factory must return a Simulation, got {type(sim).__name__}")
    if substeps is not None:
        sim.solver.set_substeps(int(substeps))
    if iterations is not None:
        sim.solver.set_iterations(int(iterations))
    set_threads = getattr(sim.solver, "set_thread_count", None)
    if set_threads is not None and threads is not None:
        set_threads(int(threads))
    return sim


def _run_until_settled(sim: Simulation, first: int, end: int, seconds: float,
                       settle_speed: float, settle_time: float) -> tuple[int, bool]:
    """Step until no particle of [first, end) has moved faster than ``settle_speed`` (m/s)
    for ``settle_time`` seconds, or ``seconds`` have run; returns (frames, settled)."""
    frames_max = max(1, round(seconds * sim.fps))
    quiet_needed = max(1, round(settle_time * sim.fps))
    before = sim.positions_copy()[first:end]
    quiet = 0
    for frame in range(1, frames_max + 1):
        sim.step(1)
        now = sim.positions_copy()[first:end]
        # Speed over the whole frame: per-substep velocities jitter with the contacts.
        speed = float(np.linalg.norm(now - before, axis=1).max()) * sim.fps
        before = now
        quiet = quiet + 1 if speed < settle_speed else 0
        if quiet >= quiet_needed:
            return frame, True
    return frames_max, False


def _add_cloth(sim: Simulation, name: str, material, vertices, triangles, origin):
    with tempfile.TemporaryDirectory(prefix="velmar-textile-") as folder:
        path = pathlib.Path(folder) / f"{name}.obj"
        _write_obj(path, vertices, triangles)
        sim.add_mesh_cloth(name, path, material=material, origin=origin)
    first, end = sim.cloth_range(name)
    tris = sim.triangles(name).astype(np.int64) - first
    return first, end, tris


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
    sim = _make_simulation(fps, substeps, iterations, threads, sim_factory)
    origin = np.array([0.0, _TABLE_HEIGHT, 0.0])
    first, end, tris = _add_cloth(sim, "specimen", material, vertices, triangles, origin)
    start = sim.positions_copy()[first:end]
    # The mesh goes through an OBJ file and the engine's loader, which round the rim ring off
    # the disk's radius: a thousandth of a spacing of slack keeps it in the clamp.
    reach = disk_radius + 1e-3 * spacing
    clamped = np.flatnonzero(np.hypot(start[:, 0], start[:, 2]) <= reach)
    for k in clamped:
        sim.solver.add_pin(int(first + k), [float(v) for v in start[k]])
    specimen_area = _flat_area(start, tris)
    frames, settled = _run_until_settled(sim, first, end, seconds, settle_speed, settle_time)
    final = sim.positions_copy()[first:end]
    result = measure_drape(final, tris, disk_diameter=disk_diameter, specimen_area=specimen_area,
                           cell=cell, min_prominence=min_prominence,
                           smooth_degrees=smooth_degrees)
    result.frames, result.settled = frames, settled
    return result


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
    sim = _make_simulation(fps, substeps, iterations, threads, sim_factory)
    origin = np.array([0.0, _TABLE_HEIGHT, 0.0])
    if layout == "grid":  # columns along x, rows turned from local y to z
        quarter = math.sqrt(0.5)
        sim.add_grid_cloth("strip", nz, len(columns), spacing, material=material,
                           origin=origin + [columns[0], 0.0, rows[0]],
                           rotation=(quarter, 0.0, 0.0, quarter))
        first, end = sim.cloth_range("strip")
    else:
        first, end, _ = _add_cloth(sim, "strip", material, vertices, np.asarray(triangles),
                                   origin)
    start = sim.positions_copy()[first:end]
    slack = 1e-3 * spacing  # the OBJ file and the loader round the positions
    for k in np.flatnonzero(start[:, 0] <= slack):
        sim.solver.add_pin(int(first + k), [float(v) for v in start[k]])
    tip = np.flatnonzero(start[:, 0] >= start[:, 0].max() - slack)
    frames, settled = _run_until_settled(sim, first, end, seconds, settle_speed, settle_time)
    final = sim.positions_copy()[first:end]
    end_point = final[tip].mean(axis=0)
    drop = _TABLE_HEIGHT - end_point[1]
    angle = math.degrees(math.atan2(drop, end_point[0]))
    length = free * spacing
    return CantileverResult(bending_length=peirce_bending_length(length, angle), angle=angle,
                            overhang=length, expected=expected, positions=final, frames=frames,
                            settled=settled)
