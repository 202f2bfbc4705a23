"""A drape measured from positions: the shadow a specimen casts from above, rasterised onto a
fine grid (1 mm cells by default) so folded-over and overlapping cloth counts once, its outline
r(phi) and the folds counted as the outline's peaks. Gravity is along -y."""

from __future__ import annotations

import dataclasses
import math

import numpy as np

__all__ = ["DrapeResult", "measure_drape", "shadow_area", "drape_profile", "count_folds"]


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
