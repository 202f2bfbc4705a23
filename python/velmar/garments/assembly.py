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
# A panel wrapped round a limb covers at most this share of a full turn: its two sides, sewn
# together under the limb, start a little apart rather than overlapping.
WRAP_SHARE = 0.95
# Passes that find the limb behind a panel among the body's points.
LIMB_PASSES = 5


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


def _frame(panel):
    """The axis a panel is bent round (its own y, the direction its outline runs up: the
    vertical for a torso panel, along the arm for a sleeve), the panel's normal and its
    across direction, all unit and at right angles."""
    axis = panel.rotation[:, 1] / np.linalg.norm(panel.rotation[:, 1])
    normal = panel.rotation[:, 2] - (panel.rotation[:, 2] @ axis) * axis
    normal /= np.linalg.norm(normal)
    return axis, normal, np.cross(axis, normal)


def _limb_centre(near: np.ndarray, centre: np.ndarray, normal, along, reach: float):
    """Where the part of the body behind a panel crosses the panel's cross-section plane: from
    the body's point nearest the panel's centre line, ``reach`` behind it, the mean of the
    body's points within 2 ``reach`` of the estimate, a few times over, so a limb next to the
    torso (an arm) is found on its own."""
    s, u = (near - centre) @ normal, (near - centre) @ along
    strip = np.abs(u) < reach
    front = np.argmax(np.where(strip, s, -np.inf)) if strip.any() else np.argmax(s)
    estimate = np.array([s[front] - reach, u[front]])
    for _ in range(LIMB_PASSES):
        close = np.hypot(s - estimate[0], u - estimate[1]) < 2 * reach
        if not close.any():
            break
        estimate = np.array([s[close].mean(), u[close].mean()])
    return centre + estimate[0] * normal + estimate[1] * along


def _bend(points: np.ndarray, panel, body: BodySurface, clearance: float):
    """The panel's placed points wrapped round an axis along the panel's own y through the part
    of the body behind it (arc lengths kept): a torso panel round the torso, a sleeve round
    the arm. The radius is the panel's own distance from the axis, at least as much as keeps
    the wrapped panel from overlapping itself, and as little farther out as keeps every point
    ``clearance`` off the body; False when no body lies behind the panel."""
    axis, normal, along = _frame(panel)
    centre = points.mean(axis=0)
    rel = points - centre
    height, u_span = rel @ axis, rel @ along
    # The body's vertices at the panel's heights (and a little beyond, for a coarse body)
    # within its width place the axis.
    body_rel = body.vertices - centre
    body_h, body_u = body_rel @ axis, body_rel @ along
    near = body.vertices[(body_h >= height.min() - AXIS_REACH) &
                         (body_h <= height.max() + AXIS_REACH) &
                         (body_u >= u_span.min()) & (body_u <= u_span.max())]
    if not len(near):
        return points, False
    half_width = float(np.abs(u_span).max())
    # A panel wrapped all the way round has its two sides meet at radius width / 2 pi.
    origin = _limb_centre(near, centre, normal, along, half_width / math.pi)
    rel = points - origin
    h, s, u = rel @ axis, rel @ normal, rel @ along
    side = 1.0 if s.mean() >= 0 else -1.0
    # Short of a full turn, so the two sides of a panel wrapped round a limb do not overlap.
    radius = max(abs(float(s.mean())), clearance, half_width / (WRAP_SHARE * math.pi))
    for _ in range(BEND_TRIES):
        bent = _wrapped(origin, axis, normal, along, side, radius, s - s.mean(), u, h)
        distance = body.signed_distance(bent)
        if not (distance < clearance).any():
            return bent, True
        radius += BEND_STEP
    # What is left within the clearance (a body wider than any radius tried) is moved
    # straight out from the axis.
    close = distance < clearance
    out = bent[close] - origin
    out -= np.outer(out @ axis, axis)
    out /= np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-12)
    bent[close] += out * (clearance - distance[close])[:, None]
    return bent, True


def _wrapped(origin, axis, normal, along, side, radius, depth, u, h) -> np.ndarray:
    """Points at ``u`` across the panel, ``depth`` off its mean plane and ``h`` along the
    ``axis`` through ``origin``, wrapped round it at ``radius`` (arc length kept)."""
    theta = u / radius
    return (origin + np.outer(h, axis) + np.outer(side * (radius + depth) * np.cos(theta), normal)
            + np.outer(radius * np.sin(theta), along))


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
