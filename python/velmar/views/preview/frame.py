"""What a picture shows and who sees it: a ``Frame`` of meshes and floors, and the perspective
``Camera`` fitted to one or more frames."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

__all__ = ["Mesh", "Plane", "Frame", "Camera", "fit_camera", "FIELD_OF_VIEW"]


FIELD_OF_VIEW = 35.0  # vertical, degrees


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
        forward = unit(self.target - self.eye)
        right = unit(np.cross(forward, self.up))
        if not np.all(np.isfinite(right)):
            right = unit(np.cross(forward, any_perpendicular(forward)))
        return right, np.cross(right, forward), forward


def unit(v):
    v = np.asarray(v, dtype=np.float64)
    n = np.linalg.norm(v, axis=-1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        return v / n


def any_perpendicular(v):
    axis = np.array([1.0, 0.0, 0.0]) if abs(v[0]) < 0.9 else np.array([0.0, 0.0, 1.0])
    return unit(np.cross(v, axis))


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
        ahead = any_perpendicular(up)
    ahead = unit(ahead)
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
