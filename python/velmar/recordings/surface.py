"""What the cache writers share about a cloth's surface: its particles and triangles in the
cloth's own numbering, its UVs (a grid's own, or the ``vt`` of the OBJ file it was built from)
and its vertex normals.

Cloths without triangles (a collider-only helper, such as a curtain's rings) have no surface:
``cloth_surfaces`` leaves them out, so no writer makes an empty mesh of them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from . import objfile

__all__ = ["ClothSurface", "VertexNormals", "cloth_surfaces", "cloth_uvs", "grid_uvs",
           "obj_uvs"]


def grid_uvs(rows: int, cols: int) -> np.ndarray:
    """(rows * cols, 2) float32 UVs of a grid cloth's particles in builder order (row-major,
    columns along local x): u = column / (cols - 1), v = row / (rows - 1); 0 along a side of a
    single particle."""
    r, c = np.divmod(np.arange(rows * cols), cols)
    u = c / (cols - 1) if cols > 1 else np.zeros(rows * cols)
    v = r / (rows - 1) if rows > 1 else np.zeros(rows * cols)
    return np.stack([u, v], axis=1).astype(np.float32)


def read_obj(path) -> objfile.ObjMesh | None:
    """The OBJ file a mesh cloth is built from, or None when it cannot be read as OBJ (the
    engine's more lenient loader may still have built the cloth: its UVs and groups are then
    left out, never guessed)."""
    try:
        mesh = objfile.read(path, "mesh file")
        mesh.check()
    except (OSError, objfile.ObjError):
        return None
    return mesh


def obj_uvs(source, triangles: np.ndarray, vertex_count: int):
    """UVs of a mesh cloth from the ``vt`` of the OBJ file it was built from (a path, or the
    file as ``read_obj`` gives it): (values (V, 2) float32, indices (3T,) int32) for a
    face-varying ``st`` with ``triangles`` (T, 3) the cloth's local triangles, or None when the
    file has no UV for some corner or its faces do not give exactly these triangles (then no
    UVs are written rather than wrong ones).

    The engine numbers a mesh cloth's particles as the file's ``v`` lines and splits every
    face into corners-2 triangles in file order; each triangle corner takes the UV its vertex
    has in the face it came from."""
    mesh = source if isinstance(source, objfile.ObjMesh) or source is None else read_obj(source)
    if mesh is None or len(mesh.vertices) != vertex_count or not mesh.uvs_complete():
        return None
    made = np.maximum(mesh.face_sizes - 2, 0)
    if int(made.sum()) != len(triangles):
        return None
    corners: list[int] = []
    t = 0
    for start, size, count in zip(mesh.face_starts().tolist(), mesh.face_sizes.tolist(),
                                  made.tolist()):
        face: dict[int, int] = {}
        for v, uv in zip(mesh.corner_vertices[start:start + size].tolist(),
                         mesh.corner_uvs[start:start + size].tolist()):
            face.setdefault(v, uv)
        for tri in triangles[t:t + count].tolist():
            if any(k not in face for k in tri):
                return None
            corners += [face[k] for k in tri]
        t += count
    return (mesh.uvs.astype(np.float32).reshape(-1, 2),
            np.asarray(corners, dtype=np.int32))


def cloth_uvs(sim, name: str, triangles: np.ndarray, count: int):
    """UVs of cloth ``name`` with ``count`` particles and local ``triangles`` (T, 3) as
    (values (K, 2) float32, indices (3T,) int32: the value of every triangle corner), or None
    when it has none: a grid's own per particle, a mesh cloth's ``vt`` when its OBJ file gives
    every corner one."""
    grid = sim.grid_shape(name)
    if grid is not None and grid[0] * grid[1] == count:
        return grid_uvs(*grid), np.ascontiguousarray(triangles, dtype=np.int32).ravel()
    return sim.mesh_uvs(name)


def local_triangles(cloth) -> np.ndarray:
    """(T, 3) the cloth's triangles as numbers of its own particles (-1 for a corner that is
    not one of them)."""
    ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
    corners = np.asarray(cloth.get_triangles(), dtype=np.int64).reshape(-1, 3)
    if not len(ids):
        return np.full(corners.shape, -1, dtype=np.int64)
    local = np.full(max(int(ids.max()), int(corners.max(initial=0))) + 1, -1, dtype=np.int64)
    local[ids] = np.arange(len(ids))
    return local[corners]


def uvs_of_mesh_cloth(cloth, mesh: objfile.ObjMesh | None):
    """The ``vt`` UVs of a cloth just built from an OBJ file (as ``read_obj`` gives it), as
    ``cloth_uvs`` gives them, or None: read when the cloth is built, so the file may change or
    go later."""
    count = len(cloth.get_particle_indices())
    return obj_uvs(mesh, local_triangles(cloth), count) if count and mesh else None


class VertexNormals:
    """Area-weighted unit vertex normals of fixed triangles, right-handed (counter-clockwise
    corners face the viewer)."""

    def __init__(self, triangles: np.ndarray):
        # The corners' columns, apart and once: gathers of one coordinate at a time and one
        # bincount per axis are several times faster than rows of three.
        self._a, self._b, self._c = (np.ascontiguousarray(triangles[:, k]) for k in range(3))
        self._corners = np.ascontiguousarray(triangles.T).ravel()

    def __call__(self, columns: np.ndarray) -> np.ndarray:
        """(V, 3) float32 from the points as columns (3, V); a vertex of no area gets
        (0, 0, 0)."""
        x, y, z = columns
        a, b, c = self._a, self._b, self._c
        ux, uy, uz = x[b] - x[a], y[b] - y[a], z[b] - z[a]
        vx, vy, vz = x[c] - x[a], y[c] - y[a], z[c] - z[a]
        count = columns.shape[1]
        normals = np.empty((3, count))
        for k, face in enumerate((uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx)):
            normals[k] = np.bincount(self._corners, np.tile(face, 3), minlength=count)
        length = np.sqrt((normals * normals).sum(axis=0))
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(length > 0, normals / length, 0.0).T.astype(np.float32)


@dataclass
class ClothSurface:
    """One cloth as a mesh: ``ids`` its particles' global indices in vertex order,
    ``triangles`` (T, 3) vertex numbers, ``global_triangles`` the same corners as global
    particle indices, ``uvs`` as ``cloth_uvs`` gives them."""

    name: str
    ids: np.ndarray
    triangles: np.ndarray
    global_triangles: np.ndarray
    uvs: tuple[np.ndarray, np.ndarray] | None


def cloth_surfaces(sim) -> list[ClothSurface]:
    """Every cloth of ``sim`` that has triangles, in the simulation's order."""
    out = []
    for name, cloth in sim.cloths.items():
        ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
        corners = np.asarray(cloth.get_triangles(), dtype=np.int64).reshape(-1, 3)
        if not len(ids) or not len(corners):
            continue
        triangles = local_triangles(cloth)
        out.append(ClothSurface(name, ids, triangles, corners,
                                cloth_uvs(sim, name, triangles, len(ids))))
    return out
