"""A pattern's meshed panels put together as one cloth: laid flat for the fabric's rest shape
(each panel turned so its grain runs along y, the fabric model's warp), placed around the
body by their translations and rotations, bent round the body where the flat placement would
cut it, and the seams paired vertex by vertex."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from .meshing import PanelMesh, mesh_pattern
from .pattern import Pattern

__all__ = ["GarmentMesh", "BodySurface", "assemble"]

# Between two panels in the flat layout (metres): they share no triangle, the gap only keeps
# the layout readable.
LAYOUT_GAP = 0.05
# How far above and below a panel the body's vertices still place the axis it is bent round.
AXIS_REACH = 0.1
# Radii tried for a bent panel: its own distance from the axis, then a centimetre further out
# each time.
BEND_TRIES, BEND_STEP = 40, 0.01


@dataclass
class GarmentMesh:
    rest: np.ndarray         # (V, 3) flat layout, metres: the fabric's rest shape
    placed: np.ndarray       # (V, 3) where the particles start, world metres
    uvs: np.ndarray          # (V, 2) each panel's own 2D coordinates in metres
    triangles: np.ndarray    # (T, 3) local vertex indices
    panels: dict[str, tuple[int, int]]  # panel -> [first, end) vertices
    faces: dict[str, tuple[int, int]]   # panel -> [first, end) triangles
    seams: np.ndarray        # (S, 2) local vertex pairs sewn together
    seam_edges: np.ndarray   # (E, 2) mesh edges along the seams
    bent: list[str] = field(default_factory=list)  # panels bent round the body


class BodySurface:
    """Distances to a body's surface for placement: the engine's nearest-point query on its
    mesh, the side told by the outward normal of the nearest triangle."""

    def __init__(self, collider):
        self.collider = collider
        self.vertices = np.asarray(collider.get_vertices(), dtype=np.float64)

    def signed_distance(self, points: np.ndarray) -> np.ndarray:
        corners, weights = self.collider.nearest_surface_points(points)
        a, b, c = (self.vertices[corners[:, k]] for k in range(3))
        nearest = weights[:, :1] * a + weights[:, 1:2] * b + weights[:, 2:] * c
        normal = np.cross(b - a, c - a)
        normal /= np.maximum(np.linalg.norm(normal, axis=1, keepdims=True), 1e-300)
        gap = points - nearest
        distance = np.linalg.norm(gap, axis=1)
        side = np.sign((gap * normal).sum(axis=1))
        return np.where(side < 0, -distance, distance)


def _grain_turn(grain: np.ndarray) -> np.ndarray:
    """The 2D rotation that takes the grain to +y."""
    angle = math.atan2(grain[0], grain[1])  # from +y towards +x
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s], [s, c]])


def _bend(points: np.ndarray, panel, body: BodySurface, clearance: float):
    """The panel's placed points wrapped round a vertical axis through the body behind it (arc
    lengths kept), at the panel's own distance from it or as little farther out as keeps
    every point ``clearance`` off the body; False when the panel has no such axis."""
    normal = panel.rotation[:, 2].copy()
    normal[1] = 0.0
    along = panel.rotation[:, 0].copy()
    along[1] = 0.0
    if np.linalg.norm(normal) < 0.3 or np.linalg.norm(along) < 0.3:
        return points, False  # a panel lying flat has no vertical axis to wrap round
    normal /= np.linalg.norm(normal)
    along = along - (along @ normal) * normal
    along /= np.linalg.norm(along)
    # The body's vertices at the panel's heights (and a little beyond, for a coarse body)
    # within its width place the axis.
    low, high = points[:, 1].min() - AXIS_REACH, points[:, 1].max() + AXIS_REACH
    u_span = (points - points.mean(axis=0)) @ along
    near = body.vertices[(body.vertices[:, 1] >= low) & (body.vertices[:, 1] <= high)]
    if len(near):
        u_body = (near - points.mean(axis=0)) @ along
        near = near[(u_body >= u_span.min()) & (u_body <= u_span.max())]
    if not len(near):
        return points, False
    axis = near.mean(axis=0)
    axis[1] = 0.0
    rel = points - axis
    s, u = rel @ normal, rel @ along
    side = 1.0 if s.mean() >= 0 else -1.0
    # The panel's own distance from the axis first; a panel that would still cut the body
    # goes out a centimetre at a time, its lengths kept; what is left within the clearance
    # (a body wider than any radius tried) is moved straight out.
    radius = max(abs(float(s.mean())), clearance)
    for _ in range(BEND_TRIES):
        bent = _wrapped(points, axis, normal, along, side, radius, s - s.mean(), u)
        distance = body.signed_distance(bent)
        if not (distance < clearance).any():
            return bent, True
        radius += BEND_STEP
    close = distance < clearance
    out = bent[close] - axis
    out[:, 1] = 0.0
    out /= np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-12)
    bent[close] += out * (clearance - distance[close])[:, None]
    return bent, True


def _wrapped(points, axis, normal, along, side, radius, depth, u) -> np.ndarray:
    """Points at ``u`` along the panel and ``depth`` off its mean plane, wrapped round the
    vertical ``axis`` at ``radius`` (arc length kept), heights unchanged."""
    theta = u / radius
    out = (axis + np.outer(side * (radius + depth) * np.cos(theta), normal)
           + np.outer(radius * np.sin(theta), along))
    out[:, 1] = points[:, 1]
    return out


def _pair(a_ids: np.ndarray, b_ids: np.ndarray, placed: np.ndarray) -> np.ndarray:
    """The two edges' vertices paired by arc length, in the direction that brings the placed
    edges closest (patterns give the stitched edges in either direction)."""
    same = np.linalg.norm(placed[a_ids] - placed[b_ids], axis=1).sum()
    reverse = np.linalg.norm(placed[a_ids] - placed[b_ids[::-1]], axis=1).sum()
    return np.column_stack([a_ids, b_ids if same <= reverse else b_ids[::-1]])


def assemble(pattern: Pattern, spacing: float, body: BodySurface | None = None,
             clearance: float = 0.01) -> GarmentMesh:
    """Mesh every panel at ``spacing`` metres and put the garment together (see the module's
    text); with a ``body`` the panels that come within ``clearance`` of it are bent round
    it."""
    meshes: dict[str, PanelMesh] = mesh_pattern(pattern, spacing)
    rest, placed, uvs, triangles = [], [], [], []
    panels, faces, offsets, bent = {}, {}, {}, []
    vertex, face, cursor = 0, 0, 0.0
    for name, mesh in meshes.items():
        panel = mesh.panel
        flat = mesh.points @ _grain_turn(panel.grain).T
        flat = flat - [flat[:, 0].min() - cursor, flat[:, 1].min()]
        cursor = flat[:, 0].max() + LAYOUT_GAP
        rest.append(np.column_stack([flat, np.zeros(len(flat))]))
        world = mesh.points @ panel.rotation[:, :2].T + panel.translation
        if body is not None and (body.signed_distance(world) < clearance).any():
            world, was_bent = _bend(world, panel, body, clearance)
            if was_bent:
                bent.append(name)
        placed.append(world)
        uvs.append(mesh.points)
        triangles.append(mesh.triangles + vertex)
        panels[name] = (vertex, vertex + len(mesh.points))
        faces[name] = (face, face + len(mesh.triangles))
        offsets[name] = vertex
        vertex += len(mesh.points)
        face += len(mesh.triangles)
    placed_all = np.concatenate(placed)
    pairs, edges = [], []
    for stitch in pattern.stitches:
        sides = []
        for panel_name, edge in (stitch.a, stitch.b):
            ids = meshes[panel_name].edge_vertices[edge] + offsets[panel_name]
            sides.append(ids)
            edges.append(np.column_stack([ids[:-1], ids[1:]]))
        pairs.append(_pair(sides[0], sides[1], placed_all))
    seams = np.unique(np.sort(np.concatenate(pairs), axis=1), axis=0) if pairs else \
        np.zeros((0, 2), dtype=np.int64)
    seams = seams[seams[:, 0] != seams[:, 1]]
    return GarmentMesh(
        rest=np.concatenate(rest), placed=placed_all, uvs=np.concatenate(uvs),
        triangles=np.concatenate(triangles).astype(np.int64), panels=panels, faces=faces,
        seams=seams.astype(np.int64),
        seam_edges=np.concatenate(edges) if edges else np.zeros((0, 2), dtype=np.int64),
        bent=bent)
