"""Pictures of a simulation: a small software rasteriser on NumPy, written out with Pillow.

Cloths are drawn as smoothly shaded two-sided triangles (front and back in different tones),
colliders as solid shapes (a plane as an endless checkered floor, spheres, capsules, meshes),
lit by one directional light that also casts shadows through a shadow map, seen by a
perspective camera fitted to the scene. Rendering is a z-buffer over all triangles at once
(vectorised per chunk of candidate pixels), then deferred shading per pixel, at twice the
output size and filtered down for smooth edges.

Entry points: :func:`snapshot` collects what a frame shows from a simulation,
:func:`fit_camera` frames one or more snapshots, :func:`render` makes an RGB image, and
:func:`save_png` / :func:`save_animation` write files.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

# Cloth colours (front, back) in linear 0..1 RGB; one pair per material, cycled in the order
# the materials first appear, so cloths of one fabric read as one fabric.
# Cloth colours (front, back); one pair per material, cycled. The back is a lighter tint of the
# same hue, so a fold shows which side turns up without the cloth reading as two things.
CLOTH_COLOURS = [
    ((0.86, 0.30, 0.18), (0.92, 0.48, 0.34)),
    ((0.20, 0.42, 0.80), (0.40, 0.58, 0.88)),
    ((0.26, 0.62, 0.34), (0.48, 0.76, 0.50)),
    ((0.66, 0.30, 0.68), (0.80, 0.50, 0.82)),
]
COLLIDER_COLOUR = (0.62, 0.64, 0.68)
FLOOR_COLOURS = ((0.80, 0.80, 0.78), (0.66, 0.67, 0.66))
SKY_TOP, SKY_BOTTOM = np.array([0.56, 0.70, 0.86]), np.array([0.90, 0.93, 0.96])
AMBIENT = 0.22  # light from everywhere
KEY = 0.68  # the directional light that casts shadows
FILL = 0.20  # light from the eye
SHADOW_LEVEL = 0.45  # share of the direct light that still reaches a shadowed point
FIELD_OF_VIEW = 35.0  # vertical, degrees
SUPERSAMPLE = 2
SHADOW_MAP_SIZE = 768
# Candidate pixels examined at once; bounds the rasteriser's memory to a few hundred MB.
CHUNK_PIXELS = 3_000_000
# Tessellation of spheres and capsule caps: fine enough that the outline reads as round.
SPHERE_SEGMENTS = (40, 20)


@dataclass
class Mesh:
    """Triangles to draw: vertices (V, 3) float64 in metres, triangles (T, 3) int vertex
    indices, a front colour and a back colour (linear RGB 0..1)."""

    vertices: np.ndarray
    triangles: np.ndarray
    front: tuple
    back: tuple
    smooth: bool = True


@dataclass
class Plane:
    """An endless floor through origin (3,) with unit normal (3,)."""

    origin: np.ndarray
    normal: np.ndarray


@dataclass
class Frame:
    """Everything one picture shows: meshes, floors, and which way is up (unit (3,))."""

    meshes: list = field(default_factory=list)
    planes: list = field(default_factory=list)
    up: np.ndarray = field(default_factory=lambda: np.array([0.0, 1.0, 0.0]))

    def points(self) -> np.ndarray:
        """All mesh vertices, (P, 3); what the camera must see."""
        parts = [m.vertices for m in self.meshes if len(m.vertices)]
        return np.concatenate(parts) if parts else np.zeros((0, 3))


@dataclass
class Camera:
    """A perspective camera: eye and target (3,) in metres, unit up (3,), vertical field of
    view in degrees, picture size in pixels."""

    eye: np.ndarray
    target: np.ndarray
    up: np.ndarray
    fov: float = FIELD_OF_VIEW
    width: int = 480
    height: int = 360

    def basis(self):
        """Unit right, up and forward vectors (3,) of the view."""
        forward = _unit(self.target - self.eye)
        right = _unit(np.cross(forward, self.up))
        if not np.all(np.isfinite(right)):
            right = _unit(np.cross(forward, _any_perpendicular(forward)))
        return right, np.cross(right, forward), forward


# --- scene geometry ----------------------------------------------------------------------------


def _unit(v):
    v = np.asarray(v, dtype=np.float64)
    n = np.linalg.norm(v, axis=-1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        return v / n


def _any_perpendicular(v):
    axis = np.array([1.0, 0.0, 0.0]) if abs(v[0]) < 0.9 else np.array([0.0, 0.0, 1.0])
    return _unit(np.cross(v, axis))


def sphere_mesh(center, radius, segments=SPHERE_SEGMENTS) -> tuple[np.ndarray, np.ndarray]:
    """A UV sphere: vertices (V, 3) and triangles (T, 3)."""
    return capsule_mesh(center, center, radius, segments)


def capsule_mesh(start, end, radius, segments=SPHERE_SEGMENTS) -> tuple[np.ndarray, np.ndarray]:
    """A capsule around the segment start (3,) - end (3,): a sphere split at its equator with
    the two halves moved to the segment's ends. Vertices (V, 3) and triangles (T, 3)."""
    start, end = np.asarray(start, float), np.asarray(end, float)
    around, rings = segments
    rings += rings % 2  # an even ring count puts a ring on the equator
    axis = end - start
    length = np.linalg.norm(axis)
    w = axis / length if length > 1e-12 else np.array([0.0, 1.0, 0.0])
    u = _any_perpendicular(w)
    v = np.cross(w, u)
    vertices = []
    for ring in range(rings + 1):
        polar = math.pi * ring / rings  # 0 at the end cap's pole, pi at the start's
        base = end if ring <= rings // 2 else start
        for step in range(around):
            azimuth = 2 * math.pi * step / around
            d = (math.sin(polar) * (math.cos(azimuth) * u + math.sin(azimuth) * v)
                 + math.cos(polar) * w)
            vertices.append(base + radius * d)
        if ring == rings // 2:  # the start half's copy of the equator closes the cylinder
            for step in range(around):
                azimuth = 2 * math.pi * step / around
                vertices.append(start + radius * (math.cos(azimuth) * u + math.sin(azimuth) * v))
    rows = rings + 2
    triangles = []
    for ring in range(rows - 1):
        for step in range(around):
            a = ring * around + step
            b = ring * around + (step + 1) % around
            c, d = a + around, b + around
            triangles += [(a, c, b), (b, c, d)]
    return np.array(vertices), np.array(triangles, dtype=np.int64)


def _collider_shape(collider):
    """A Mesh or a Plane for a native collider, or None for a kind without a known shape."""
    kind = type(collider).__name__
    colour = (COLLIDER_COLOUR, COLLIDER_COLOUR)
    if kind == "PlaneCollider":
        normal = _unit(collider.get_normal())
        if not np.all(np.isfinite(normal)):
            return None
        return Plane(np.asarray(collider.get_origin(), float), normal)
    if kind == "SphereCollider":
        vertices, triangles = sphere_mesh(collider.get_center(), collider.get_radius())
    elif kind == "CapsuleCollider":
        vertices, triangles = capsule_mesh(collider.get_start(), collider.get_end(),
                                           collider.get_radius())
    elif kind == "MeshCollider":
        vertices = np.array(collider.get_world_vertices(), dtype=float).reshape(-1, 3)
        triangles = np.array(collider.get_triangles(), dtype=np.int64).reshape(-1, 3)
        return Mesh(vertices, triangles, *colour, smooth=False)
    else:
        return None
    return Mesh(vertices, triangles, *colour)


_MATERIAL_VALUES = ("density", "structural_compliance", "shear_compliance",
                    "bending_compliance", "stretch_stiffness", "stretch_stiffness_weft",
                    "shear_stiffness", "bending_rigidity", "bending_rigidity_weft", "damping",
                    "max_strain")


def _material_key(cloth) -> tuple:
    material = cloth.get_material()
    # repr: NaN and infinity compare equal to themselves here, as one material should.
    return tuple(repr(float(getattr(material, name))) for name in _MATERIAL_VALUES)


def snapshot(world, positions, cloths=None) -> Frame:
    """What one frame shows: each cloth of `world` (or of the given `cloths` list) with its
    triangles over `positions` ((N, 3) float, the solver's particles in metres), and every
    collider of the world in its current placement. Up is against the world's gravity."""
    positions = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
    frame = Frame()
    gravity = np.asarray(world.get_gravity(), dtype=float)
    if np.linalg.norm(gravity) > 0:
        frame.up = -_unit(gravity)
    materials: dict[tuple, int] = {}
    for cloth in cloths if cloths is not None else world.get_cloths():
        triangles = np.asarray(cloth.get_triangles(), dtype=np.int64).reshape(-1, 3)
        used = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
        if not len(triangles) or not len(used):
            continue
        # Local numbering keeps vertex normals per cloth and leaves other cloths' particles out.
        local = np.full(positions.shape[0], -1, dtype=np.int64)
        local[used] = np.arange(len(used))
        k = materials.setdefault(_material_key(cloth), len(materials))
        front, back = CLOTH_COLOURS[k % len(CLOTH_COLOURS)]
        frame.meshes.append(Mesh(positions[used], local[triangles], front, back))
    for collider in world.get_colliders():
        shape = _collider_shape(collider)
        if isinstance(shape, Plane):
            frame.planes.append(shape)
        elif shape is not None:
            frame.meshes.append(shape)
    return frame


# --- camera ---------------------------------------------------------------------------------


def fit_camera(frames, width=480, height=360, *, azimuth=35.0, elevation=22.0) -> Camera:
    """A camera that sees every mesh point of `frames` (one Frame or a list), looking down at
    `elevation` degrees from a side turned `azimuth` degrees from the +z axis about up."""
    frames = [frames] if isinstance(frames, Frame) else list(frames)
    up = frames[0].up if frames else np.array([0.0, 1.0, 0.0])
    points = np.concatenate([f.points() for f in frames]) if frames else np.zeros((0, 3))
    points = points[np.all(np.isfinite(points), axis=1)]
    if not len(points):
        points = np.zeros((1, 3))
    low, high = points.min(axis=0), points.max(axis=0)
    target = (low + high) / 2
    # Horizontal reference directions in the plane perpendicular to up.
    ahead = np.array([0.0, 0.0, 1.0]) - up * up[2]
    if np.linalg.norm(ahead) < 1e-6:
        ahead = _any_perpendicular(up)
    ahead = _unit(ahead)
    side = np.cross(up, ahead)
    az, el = math.radians(azimuth), math.radians(elevation)
    direction = math.cos(el) * (math.cos(az) * ahead + math.sin(az) * side) + math.sin(el) * up
    camera = Camera(target + direction, target, up, FIELD_OF_VIEW, width, height)
    # Move back until every point lies inside the picture with a small margin.
    right, cam_up, forward = camera.basis()
    rel = points - target
    x, y, z = rel @ right, rel @ cam_up, rel @ forward
    tan_v = math.tan(math.radians(camera.fov) / 2) * 0.88
    tan_h = tan_v * width / height
    # A point at (x, y, z) relative to the target is inside when |x| <= tan_h * (d + z).
    distance = max(np.max(np.abs(x) / tan_h - z), np.max(np.abs(y) / tan_v - z), 1e-3)
    distance = max(distance, float(np.max(np.linalg.norm(rel, axis=1))) * 1.05)
    camera.eye = target + direction * distance
    return camera


# --- rasteriser -----------------------------------------------------------------------------


def _project(points, camera, width, height):
    """Pixel x, y and view depth of points (P, 3) for a perspective camera."""
    right, up, forward = camera.basis()
    rel = points - camera.eye
    depth = rel @ forward
    focal = (height / 2) / math.tan(math.radians(camera.fov) / 2)
    with np.errstate(divide="ignore", invalid="ignore"):
        x = width / 2 + focal * (rel @ right) / depth
        y = height / 2 - focal * (rel @ up) / depth
    return x, y, depth


def rasterise(xy, depth, width, height, perspective=True):
    """Z-buffer over triangles given by corner pixel positions xy (T, 3, 2) and corner view
    depths (T, 3). Returns depth (H, W) (inf where empty), triangle id (H, W) (-1 where empty)
    and barycentric weights (H, W, 3), perspective-correct when `perspective`.

    Each corner's weight divided by its depth is affine in screen space, so every triangle
    becomes three planes q_i = a_i x + b_i y + c_i. A pixel centre is inside where all three
    are >= 0, which gives every pixel row of a triangle its exact span; only pixels inside are
    ever visited."""
    zbuf = np.full(height * width, np.inf)
    ids = np.full(height * width, -1, dtype=np.int64)
    bary = np.zeros((height * width, 3))
    shape = (height, width)
    if not len(xy):
        return zbuf.reshape(shape), ids.reshape(shape), bary.reshape(*shape, 3)
    x, y = xy[:, :, 0], xy[:, :, 1]
    area = (x[:, 1] - x[:, 0]) * (y[:, 2] - y[:, 0]) - (y[:, 1] - y[:, 0]) * (x[:, 2] - x[:, 0])
    with np.errstate(divide="ignore", invalid="ignore"):
        keep = (np.abs(area) > 1e-12) & np.all(depth > 0, axis=1) & np.all(np.isfinite(xy),
                                                                                 axis=(1, 2))
    if perspective:
        keep &= np.all(np.isfinite(depth), axis=1)
    tris = np.flatnonzero(keep)
    x, y, d, area = x[tris], y[tris], depth[tris], area[tris]
    j, k = [1, 2, 0], [2, 0, 1]  # the edge opposite each corner
    a = (y[:, j] - y[:, k]) / area[:, None]
    b = (x[:, k] - x[:, j]) / area[:, None]
    c = (x[:, j] * y[:, k] - x[:, k] * y[:, j]) / area[:, None]
    if perspective:
        a, b, c = a / d, b / d, c / d
    y0 = np.clip(np.ceil(y.min(axis=1) - 0.5), 0, height).astype(np.int64)
    y1 = np.clip(np.floor(y.max(axis=1) - 0.5), -1, height - 1).astype(np.int64)
    rows = np.maximum(y1 - y0 + 1, 0)
    row_tri = np.repeat(np.arange(len(tris)), rows)
    row_y = y0[row_tri] + np.arange(len(row_tri)) - np.repeat(np.cumsum(rows) - rows, rows)
    sy = row_y + 0.5
    # Per row: q_i = a_i x + r_i, with r_i = b_i sy + c_i; the span is where all are >= 0.
    r = b[row_tri] * sy[:, None] + c[row_tri]
    ar = a[row_tri]
    slack = 1e-9 * (np.abs(ar) + np.abs(r) + 1e-30)  # shared edges never leave a crack
    with np.errstate(divide="ignore", invalid="ignore"):
        bound = -(r + slack) / ar  # q_i >= -slack, whichever way the edge faces
    low = np.where(ar > 0, bound, -np.inf).max(axis=1)
    high = np.where(ar < 0, bound, np.inf).min(axis=1)
    empty_row = np.any((ar == 0) & (r < 0), axis=1)
    x_start = np.clip(np.ceil(low - 0.5), 0, width).astype(np.int64)
    x_stop = np.clip(np.floor(high - 0.5), -1, width - 1).astype(np.int64)
    counts = np.where(empty_row, 0, np.maximum(x_stop - x_start + 1, 0))
    cumulative = np.cumsum(counts)
    start = 0
    while start < len(counts):
        # Whole rows per chunk; a single very long row forms a chunk of its own.
        limit = (cumulative[start - 1] if start else 0) + CHUNK_PIXELS
        stop = max(start + 1, int(np.searchsorted(cumulative, limit, side="right")))
        chunk = slice(start, stop)
        _rasterise_rows(counts[chunk], x_start[chunk], row_y[chunk], ar[chunk], r[chunk],
                        tris[row_tri[chunk]], d[row_tri[chunk]], width, perspective, zbuf,
                        ids, bary)
        start = stop
    return zbuf.reshape(shape), ids.reshape(shape), bary.reshape(*shape, 3)


def _rasterise_rows(counts, x_start, row_y, ar, r, tri_ids, corner_depth, width, perspective,
                    zbuf, ids, bary):
    n = int(counts.sum())
    if n == 0:
        return
    row = np.repeat(np.arange(len(counts)), counts)
    px = x_start[row] + np.arange(n) - np.repeat(np.cumsum(counts) - counts, counts)
    sx = px + 0.5
    q = ar[row] * sx[:, None] + r[row]
    np.maximum(q, 0.0, out=q)  # the slack lets a hair of negative through at edges
    if perspective:
        z = 1.0 / q.sum(axis=1)
        weights = q * z[:, None]
    else:
        weights = q / q.sum(axis=1, keepdims=True)
        z = (weights * corner_depth[row]).sum(axis=1)
    pix = row_y[row] * width + px
    # Nearest candidate per pixel: the minimum depth per pixel (earlier chunks included),
    # then the candidates that reach it.
    np.minimum.at(zbuf, pix, z)
    win = z == zbuf[pix]
    pix = pix[win]
    ids[pix] = tri_ids[row[win]]
    bary[pix] = weights[win]


def _vertex_normals(vertices, triangles):
    """Area-weighted vertex normals (V, 3) and unit face normals (T, 3)."""
    corners = vertices[triangles]
    face = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals = np.zeros_like(vertices)
    for k in range(3):
        np.add.at(normals, triangles[:, k], face)
    return _unit(normals), _unit(face)


@dataclass
class _Soup:
    """All meshes of a frame as one triangle list."""

    corners: np.ndarray  # (T, 3, 3) world positions
    normals: np.ndarray  # (T, 3, 3) corner normals
    face: np.ndarray  # (T, 3) unit face normals
    front: np.ndarray  # (T, 3) colours
    back: np.ndarray  # (T, 3) colours


def _soup(frame: Frame) -> _Soup:
    parts = []
    for mesh in frame.meshes:
        vertices = np.asarray(mesh.vertices, dtype=np.float64)
        triangles = np.asarray(mesh.triangles, dtype=np.int64).reshape(-1, 3)
        if not len(triangles):
            continue
        corners = vertices[triangles]
        finite = np.all(np.isfinite(corners), axis=(1, 2))
        # Faces with a corner gone to infinity (a run that blew up) are dropped just below.
        with np.errstate(invalid="ignore", over="ignore"):
            vertex_normals, face = _vertex_normals(vertices, triangles)
        normals = vertex_normals[triangles] if mesh.smooth else np.repeat(face[:, None], 3, 1)
        # Faces with no area (and their corners) get the face normal's fallback below.
        normals = np.where(np.isfinite(normals), normals, 0.0)
        face = np.where(np.isfinite(face), face, 0.0)
        t = int(finite.sum())
        parts.append((corners[finite], normals[finite], face[finite],
                      np.tile(mesh.front, (t, 1)), np.tile(mesh.back, (t, 1))))
    if not parts:
        empty = np.zeros((0, 3, 3))
        return _Soup(empty, empty, np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)))
    return _Soup(*(np.concatenate(p) for p in zip(*parts)))


def _light_direction(camera):
    """Unit direction towards the light: above and behind the viewer's left shoulder, so
    what faces the camera is lit and shadows fall away from it."""
    right, up, forward = camera.basis()
    return _unit(0.65 * camera.up - 0.75 * forward - 0.4 * right)


class _ShadowMap:
    """Depth of the nearest surface seen from the light along parallel rays."""

    def __init__(self, soup: _Soup, light, size=SHADOW_MAP_SIZE):
        self.light = light
        self.u = _any_perpendicular(light)
        self.v = np.cross(light, self.u)
        points = soup.corners.reshape(-1, 3)
        self.size = size
        self.empty = not len(points)
        if self.empty:
            return
        pu, pv, pd = points @ self.u, points @ self.v, -(points @ light)
        self.lo = np.array([pu.min(), pv.min()])
        extent = max(pu.max() - pu.min(), pv.max() - pv.min(), 1e-6)
        self.scale = (size - 2) / extent
        self.bias = 3.0 / self.scale + 1e-4  # a few texels, against self-shadowing acne
        self.offset = pd.min() - 1.0
        xy, d = self._map(points)
        zbuf, _, _ = rasterise(xy.reshape(-1, 3, 2), d.reshape(-1, 3), size, size,
                               perspective=False)
        self.depth = zbuf

    def _map(self, points):
        x = (points @ self.u - self.lo[0]) * self.scale + 1
        y = (points @ self.v - self.lo[1]) * self.scale + 1
        return np.stack([x, y], axis=-1), -(points @ self.light) - self.offset

    def lit(self, points, normals):
        """Share of light (0..1) reaching points (P, 3) with unit normals (P, 3): four
        neighbouring shadow-map texels are compared and averaged, which softens the stair
        steps of the shadow's edge. Points are looked up a little off their surface, so
        surfaces grazed by the light do not shadow themselves."""
        if self.empty:
            return np.ones(len(points))
        xy, d = self._map(points + normals * (2.0 / self.scale))
        lit = np.zeros(len(points))
        for dx, dy in ((-0.5, -0.5), (0.5, -0.5), (-0.5, 0.5), (0.5, 0.5)):
            sx, sy = xy[:, 0] + dx, xy[:, 1] + dy
            inside = (sx >= 0) & (sx < self.size) & (sy >= 0) & (sy < self.size)
            ix = np.clip(sx.astype(np.int64), 0, self.size - 1)
            iy = np.clip(sy.astype(np.int64), 0, self.size - 1)
            lit += ~(inside & (self.depth[iy, ix] < d - self.bias))
        return lit / 4


def _floor_tile(camera):
    """A round checker size in metres (1, 2 or 5 times a power of ten), about a seventh of
    the camera's distance, so one camera (one animation) keeps one floor."""
    size = max(float(np.linalg.norm(camera.target - camera.eye)) / 7, 1e-3)
    exponent = math.floor(math.log10(size))
    for step in (1, 2, 5, 10):
        if step * 10 ** exponent >= size:
            return step * 10 ** exponent
    return size


def render(frame: Frame, camera: Camera, *, supersample=SUPERSAMPLE) -> np.ndarray:
    """An RGB picture (height, width, 3) uint8 of `frame` seen by `camera`."""
    width, height = camera.width * supersample, camera.height * supersample
    right, cam_up, forward = camera.basis()
    soup = _soup(frame)
    light = _light_direction(camera)
    shadows = _ShadowMap(soup, light)

    # Sky: a vertical gradient.
    rows = np.linspace(0.0, 1.0, height)[:, None, None]
    image = np.broadcast_to(SKY_TOP * (1 - rows) + SKY_BOTTOM * rows, (height, width, 3)).copy()
    depth_buffer = np.full((height, width), np.inf)

    # Rays through pixel centres, for the floors.
    focal = (height / 2) / math.tan(math.radians(camera.fov) / 2)
    gx, gy = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    rays = (forward + ((gx - width / 2) / focal)[..., None] * right
            - ((gy - height / 2) / focal)[..., None] * cam_up)
    tile = _floor_tile(camera)
    fade_start = float(np.linalg.norm(camera.target - camera.eye)) * 1.2
    for plane in frame.planes:
        _draw_plane(plane, camera, rays, tile, fade_start, light, shadows, image, depth_buffer)

    # Triangles.
    if len(soup.corners):
        x, y, z = _project(soup.corners.reshape(-1, 3), camera, width, height)
        xy = np.stack([x, y], axis=-1).reshape(-1, 3, 2)
        zbuf, ids, bary = rasterise(xy, z.reshape(-1, 3), width, height)
        mask = ids >= 0
        mask &= zbuf < depth_buffer
        tri = ids[mask]
        weights = bary[mask]
        position = np.einsum("pk,pkj->pj", weights, soup.corners[tri])
        normal = _unit(np.einsum("pk,pkj->pj", weights, soup.normals[tri]))
        face = soup.face[tri]
        normal = np.where(np.isfinite(normal) & (np.linalg.norm(normal, axis=1,
                                                                keepdims=True) > 0),
                          normal, face)
        to_eye = camera.eye - position
        facing = np.einsum("pj,pj->p", face, to_eye) >= 0
        albedo = np.where(facing[:, None], soup.front[tri], soup.back[tri])
        # Two-sided: a surface is lit on the side the viewer sees.
        flip = np.einsum("pj,pj->p", normal, to_eye) < 0
        normal[flip] *= -1
        image[mask] = _shade(albedo, normal, light, shadows.lit(position, normal), to_eye)
        depth_buffer[mask] = zbuf[mask]

    out = np.clip(image, 0, 1) ** (1 / 2.2)
    picture = (out * 255 + 0.5).astype(np.uint8)
    if supersample > 1:
        from PIL import Image

        picture = np.asarray(Image.fromarray(picture).resize((camera.width, camera.height),
                                                              Image.Resampling.BOX))
    return picture


def _shade(albedo, normal, light, lit, to_eye):
    view = _unit(to_eye)
    direct = np.clip(normal @ light, 0.0, None) * (SHADOW_LEVEL + (1 - SHADOW_LEVEL) * lit)
    # A weak light from the eye keeps surfaces turned from the key light readable.
    facing = np.clip(np.einsum("pj,pj->p", normal, view), 0, None)
    half = _unit(light + view)
    specular = 0.10 * np.clip(np.einsum("pj,pj->p", normal, half), 0, None) ** 24 * lit
    level = AMBIENT + KEY * direct + FILL * facing
    colour = albedo * level[:, None] + specular[:, None]
    return colour ** 2.2  # the palette is given in display terms; light adds up linearly


def _draw_plane(plane, camera, rays, tile, fade_start, light, shadows, image, depth_buffer):
    normal = plane.normal
    eye_height = float((camera.eye - plane.origin) @ normal)
    if eye_height <= 0:  # seen from behind: a one-sided floor is not drawn
        return
    along = rays @ normal
    with np.errstate(divide="ignore", invalid="ignore"):
        t = -eye_height / along
    hit = (along < 0) & np.isfinite(t)
    points = camera.eye + t[hit][:, None] * rays[hit]
    view_depth = t[hit]  # rays have unit forward component
    u_axis = _any_perpendicular(normal)
    v_axis = np.cross(normal, u_axis)
    rel = points - plane.origin
    checker = (np.floor(rel @ u_axis / tile) + np.floor(rel @ v_axis / tile)) % 2
    albedo = np.where(checker[:, None] == 0, FLOOR_COLOURS[0], FLOOR_COLOURS[1])
    normals = np.broadcast_to(normal, points.shape).copy()
    colour = _shade(albedo, normals, light, shadows.lit(points, normals), camera.eye - points)
    distance = np.linalg.norm(points - camera.eye, axis=1)
    fog = np.clip((distance - fade_start) / (fade_start * 3), 0, 1)[:, None]
    rows = np.nonzero(hit)[0] / max(hit.shape[0] - 1, 1)
    sky = (SKY_TOP * (1 - rows[:, None]) + SKY_BOTTOM * rows[:, None])
    colour = colour * (1 - fog) + sky * fog
    nearer = view_depth < depth_buffer[hit]
    target = np.zeros_like(hit)
    target[hit] = nearer
    image[target] = colour[nearer]
    depth_buffer[target] = view_depth[nearer]


# --- files ----------------------------------------------------------------------------------


def save_png(picture: np.ndarray, path) -> None:
    """Write an RGB picture (H, W, 3) uint8 as PNG; OSError names the path on failure."""
    from PIL import Image

    from . import files

    with files.open_replacing(path) as stream:
        Image.fromarray(picture).save(stream, format="PNG", optimize=True)


def gif_durations(count: int, fps: float) -> list[int]:
    """Milliseconds each of ``count`` GIF frames shows at ``fps``. A GIF counts time in
    hundredths of a second, so one delay for all would drift (30 ms for 33.3 ms at 30 fps);
    rounding each frame's end time instead keeps the whole animation within 10 ms of it."""
    ends = [round(100 * (i + 1) / fps) for i in range(count)]
    return [10 * (end - start) for start, end in zip([0] + ends, ends)]


def save_animation(pictures, path, fps: float) -> None:
    """Write RGB pictures as an animated GIF or an MP4 (by the path's suffix) at `fps`."""
    import imageio.v3 as iio

    from . import files

    path = Path(path)
    frames = np.stack(list(pictures))
    gif = path.suffix.lower() == ".gif"
    # The encoders open the file by name: they get the temporary file (named with the format's
    # suffix, which ffmpeg goes by) or the device itself.
    with files.replacing(path, suffix=".gif" if gif else ".mp4") as (_, write_path):
        if gif:
            durations = gif_durations(len(frames), fps)
            # Pillow takes a list of delays only for several frames; one picture has one delay.
            iio.imwrite(write_path, frames, extension=".gif",
                        duration=durations if len(durations) > 1 else durations[0], loop=0)
        else:
            iio.imwrite(write_path, frames, extension=".mp4", fps=fps, codec="libx264",
                        macro_block_size=8)
