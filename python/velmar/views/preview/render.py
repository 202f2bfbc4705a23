"""A frame drawn: smoothly shaded two-sided triangles (front and back in different tones), lit
by one directional light that also casts shadows through a shadow map, over an endless
checkered floor; deferred shading per pixel, at twice the output size and filtered down for
smooth edges."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .frame import Camera, Frame, any_perpendicular, unit
from .raster import project, rasterise

__all__ = ["render", "SUPERSAMPLE"]

FLOOR_COLOURS = ((0.80, 0.80, 0.78), (0.66, 0.67, 0.66))
SKY_TOP, SKY_BOTTOM = np.array([0.56, 0.70, 0.86]), np.array([0.90, 0.93, 0.96])
AMBIENT = 0.22  # light from everywhere
KEY = 0.68  # the directional light that casts shadows
FILL = 0.20  # light from the eye
SHADOW_LEVEL = 0.45  # share of the direct light that still reaches a shadowed point
SUPERSAMPLE = 2
SHADOW_MAP_SIZE = 768


def _vertex_normals(vertices, triangles):
    """Area-weighted vertex normals (V, 3) and unit face normals (T, 3)."""
    corners = vertices[triangles]
    face = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals = np.zeros_like(vertices)
    for k in range(3):
        np.add.at(normals, triangles[:, k], face)
    return unit(normals), unit(face)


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
    return unit(0.65 * camera.up - 0.75 * forward - 0.4 * right)


class _ShadowMap:
    """Depth of the nearest surface seen from the light along parallel rays."""

    def __init__(self, soup: _Soup, light, size=SHADOW_MAP_SIZE):
        self.light = light
        self.u = any_perpendicular(light)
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
        x, y, z = project(soup.corners.reshape(-1, 3), camera, width, height)
        xy = np.stack([x, y], axis=-1).reshape(-1, 3, 2)
        zbuf, ids, bary = rasterise(xy, z.reshape(-1, 3), width, height)
        mask = ids >= 0
        mask &= zbuf < depth_buffer
        tri = ids[mask]
        weights = bary[mask]
        position = np.einsum("pk,pkj->pj", weights, soup.corners[tri])
        normal = unit(np.einsum("pk,pkj->pj", weights, soup.normals[tri]))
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
    view = unit(to_eye)
    direct = np.clip(normal @ light, 0.0, None) * (SHADOW_LEVEL + (1 - SHADOW_LEVEL) * lit)
    # A weak light from the eye keeps surfaces turned from the key light readable.
    facing = np.clip(np.einsum("pj,pj->p", normal, view), 0, None)
    half = unit(light + view)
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
    u_axis = any_perpendicular(normal)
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
