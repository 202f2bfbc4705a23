"""A simulation's frame as a ``Frame``: its cloths coloured by material, its colliders as solid
shapes (a plane as an endless floor, spheres and capsules as meshes, mesh colliders as they
are)."""

from __future__ import annotations

import math

import numpy as np

from .frame import Frame, Mesh, Plane, any_perpendicular, unit

__all__ = ["snapshot", "sphere_mesh", "capsule_mesh", "CLOTH_COLOURS", "COLLIDER_COLOUR"]


# Cloth colours (front, back) in linear 0..1 RGB; one pair per material, cycled in the order
# the materials first appear, so cloths of one fabric read as one fabric. The back is a lighter
# tint of the same hue, so a fold shows which side turns up without the cloth reading as two.
CLOTH_COLOURS = [
    ((0.86, 0.30, 0.18), (0.92, 0.48, 0.34)),
    ((0.20, 0.42, 0.80), (0.40, 0.58, 0.88)),
    ((0.26, 0.62, 0.34), (0.48, 0.76, 0.50)),
    ((0.66, 0.30, 0.68), (0.80, 0.50, 0.82)),
]
COLLIDER_COLOUR = (0.62, 0.64, 0.68)
# Tessellation of spheres and capsule caps: fine enough that the outline reads as round.
SPHERE_SEGMENTS = (40, 20)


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
    u = any_perpendicular(w)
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
        normal = unit(collider.get_normal())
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
        frame.up = -unit(gravity)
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
