"""Panels to triangle meshes: the outline sampled at the target edge length (the two edges of
a seam at the same count, so their vertices pair one to one), the inside filled with a
triangular lattice of that spacing, and the whole triangulated by constrained Delaunay
(PythonCDT), then relaxed so the triangles near the outline are well shaped too.

A mesh keeps its panel's own 2D coordinates in metres (the UVs and the fabric's rest shape)
and, for every edge of the outline, its vertices in order from the edge's first endpoint."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .pattern import Panel, Pattern, PatternError, outline, signed_area

__all__ = ["PanelMesh", "edge_counts", "mesh_panel", "mesh_pattern"]

# Laplacian passes over the lattice points after triangulation.
RELAX_PASSES = 4
# Most vertices a pattern may be meshed into: a spacing far too fine for its panels is refused
# before the lattice is laid.
MAX_VERTICES = 2_000_000


@dataclass
class PanelMesh:
    panel: Panel
    points: np.ndarray        # (V, 2) panel coordinates in metres
    triangles: np.ndarray     # (T, 3) counter-clockwise in the panel's plane
    edge_vertices: list       # per outline edge, (m + 1,) vertex indices from its start


def _cdt():
    try:
        import pythoncdt
    except ImportError:
        raise ImportError("garments need the triangulation library PythonCDT: pip install "
                          "'velmar[garments]' (or pip install pythoncdt)") from None
    return pythoncdt


def edge_counts(pattern: Pattern, target: float) -> dict[str, list[int]]:
    """Segments per edge of every panel at edge length ``target``; the edges of a stitch (and
    every edge sewn to them) get the largest count among them."""
    counts = {name: [max(1, math.ceil(edge.length / target - 1e-9)) for edge in panel.edges]
              for name, panel in pattern.panels.items()}
    parent: dict[tuple[str, int], tuple[str, int]] = {}

    def root(side):
        while parent.get(side, side) != side:
            side = parent[side]
        return side

    for stitch in pattern.stitches:
        parent[root(stitch.a)] = root(stitch.b)
    largest: dict[tuple[str, int], int] = {}
    for side in parent:
        top = root(side)
        largest[top] = max(largest.get(top, 1), counts[side[0]][side[1]],
                           counts[top[0]][top[1]])
    for side in list(parent) + list(largest):
        counts[side[0]][side[1]] = largest[root(side)]
    return counts


def _inside(points: np.ndarray, polygon: np.ndarray) -> np.ndarray:
    """Even-odd test of (P, 2) points against a closed polygon (m, 2)."""
    x, y = points[:, :1], points[:, 1:]
    ax, ay = polygon[:, 0], polygon[:, 1]
    bx, by = np.roll(ax, -1), np.roll(ay, -1)
    spans = (ay > y) != (by > y)
    with np.errstate(divide="ignore", invalid="ignore"):
        cross_x = ax + (y - ay) * (bx - ax) / (by - ay)
    return ((spans & (x < cross_x)).sum(axis=1) % 2) == 1


def _distance_to_outline(points: np.ndarray, polygon: np.ndarray) -> np.ndarray:
    a = polygon
    d = np.roll(polygon, -1, axis=0) - a
    best = np.full(len(points), np.inf)
    for start in range(0, len(points), 2048):
        p = points[start:start + 2048, None, :]
        t = np.clip(((p - a) * d).sum(axis=2) / np.maximum((d * d).sum(axis=1), 1e-30), 0, 1)
        gap = p - (a + t[..., None] * d)
        best[start:start + 2048] = np.sqrt((gap * gap).sum(axis=2)).min(axis=1)
    return best


def _lattice(polygon: np.ndarray, spacing: float) -> np.ndarray:
    """Points of a triangular lattice of ``spacing`` inside the polygon, at least half a
    spacing from its outline."""
    low, high = polygon.min(axis=0), polygon.max(axis=0)
    row = spacing * math.sqrt(3) / 2
    ys = np.arange(low[1] + row / 2, high[1], row)
    rows = []
    for k, y in enumerate(ys):
        xs = np.arange(low[0] + (spacing / 2 if k % 2 else 0.0), high[0], spacing)
        rows.append(np.column_stack([xs, np.full(len(xs), y)]))
    if not rows:
        return np.zeros((0, 2))
    points = np.concatenate(rows)
    points = points[_inside(points, polygon)]
    return points[_distance_to_outline(points, polygon) > 0.55 * spacing]


def _relax(points: np.ndarray, triangles: np.ndarray, fixed: int, passes: int) -> np.ndarray:
    """Move every point past the first ``fixed`` (the outline) to the mean of its neighbours."""
    edges = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    edges = np.unique(np.sort(edges, axis=1), axis=0)
    edges = np.concatenate([edges, edges[:, ::-1]])
    count = np.bincount(edges[:, 0], minlength=len(points)).astype(float)
    out = points.copy()
    for _ in range(passes):
        total = np.zeros_like(out)
        np.add.at(total, edges[:, 0], out[edges[:, 1]])
        mean = total / np.maximum(count, 1)[:, None]
        out[fixed:] = mean[fixed:]
    return out


def _doubled_areas(points: np.ndarray, triangles: np.ndarray) -> np.ndarray:
    a, b, c = (points[triangles[:, k]] for k in range(3))
    return (b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0]


def mesh_panel(panel: Panel, counts: list[int], spacing: float) -> PanelMesh:
    """Triangulate one panel with its edges cut into ``counts`` segments and the inside at
    ``spacing`` metres."""
    cdt = _cdt()
    boundary = outline(panel, counts)
    lattice = _lattice(boundary, spacing)
    points = np.concatenate([boundary, lattice])
    n = len(boundary)
    loop = np.column_stack([np.arange(n), (np.arange(n) + 1) % n]).astype(np.uintc)
    triangulation = cdt.Triangulation(cdt.VertexInsertionOrder.AUTO,
                                      cdt.IntersectingConstraintEdges.NOT_ALLOWED, 0.0)
    try:
        triangulation.insert_vertices(np.ascontiguousarray(points, dtype=np.float64))
        triangulation.insert_edges(loop)
        triangulation.erase_outer_triangles_and_holes()
    except Exception as error:  # the library's own error types
        raise PatternError(f"panel {panel.name!r} could not be triangulated: {error}") from None
    vertices = triangulation.vertices_array()
    if len(vertices) != len(points):
        raise PatternError(f"panel {panel.name!r}: its outline touches itself at this mesh size")
    triangles = np.asarray(triangulation.triangles_array()["vertices"], dtype=np.int64)
    # Counter-clockwise in the panel's plane, whatever way round the outline runs.
    flipped = _doubled_areas(points, triangles) < 0
    triangles[flipped] = triangles[flipped][:, [0, 2, 1]]
    relaxed = _relax(points, triangles, n, RELAX_PASSES)
    # Near a concave corner the mean of the neighbours can fold a triangle over: keep the
    # lattice as it was then.
    if (_doubled_areas(relaxed, triangles) > 0).all():
        points = relaxed
    first = np.concatenate([[0], np.cumsum(counts)])
    edge_vertices = [np.append(np.arange(first[k], first[k + 1]), first[k + 1] % n)
                     for k in range(len(counts))]
    return PanelMesh(panel, points, triangles, edge_vertices)


def mesh_pattern(pattern: Pattern, spacing: float) -> dict[str, PanelMesh]:
    """Every panel of the pattern meshed at ``spacing`` metres, seam edges matched."""
    if not (isinstance(spacing, (int, float)) and math.isfinite(spacing) and spacing > 0):
        raise ValueError(f"spacing must be a number > 0, got {spacing!r}")
    area = sum(abs(signed_area(outline(panel))) for panel in pattern.panels.values())
    expected = 2 * area / (math.sqrt(3) * spacing ** 2)
    if expected > MAX_VERTICES:
        raise ValueError(f"spacing {spacing:g} m would mesh the pattern into about "
                         f"{expected:.3g} vertices (at most {MAX_VERTICES:,})")
    counts = edge_counts(pattern, spacing)
    return {name: mesh_panel(panel, counts[name], spacing)
            for name, panel in pattern.panels.items()}
