"""Bodies: mesh colliders whose vertices move every frame (a walking figure, a bending arm).

A body is driven by one of:

* an Alembic cache (``.abc``): its polygon mesh, sampled at the cache's own times, read in
  process by the engine (``AlembicMeshReader``);
* an OBJ sequence: a list of OBJ files, or a pattern with ``*`` or ``#`` characters in its
  file name (``walk_####.obj``; a scene's pattern matches files in the scene's folder only),
  one file per sample, sharing one topology, at most MAX_SEQUENCE_FILES files of
  MAX_SEQUENCE_BYTES in all;
* an array sequence (S, V, 3) of vertex positions with its triangles (T, 3);
* a callable ``(frame, time) -> (V, 3)`` with its triangles.

Sequences are sampled ``fps`` times a second (the simulation's frame rate unless given) from
time 0; a time between two samples gets the linear blend of both, a time outside them the
nearest one. The engine sweeps each vertex from one frame's position to the next
(``MeshCollider.set_vertices``).
"""

from __future__ import annotations

import contextlib
import math
import os
import pathlib
from collections.abc import Callable

import numpy as np

import _velmar_core as _core

from ..recordings import objfile, surface

__all__ = ["Body", "body", "checked", "obj_groups", "matching_files", "MAX_SEQUENCE_FILES", "MAX_SEQUENCE_BYTES"]

# An OBJ sequence is read whole: a body may have this many files of this many bytes in all.
MAX_SEQUENCE_FILES = 100_000
MAX_SEQUENCE_BYTES = 4 << 30


def checked(value, count: int | None, what: str) -> np.ndarray:
    """``value`` as a finite (V, 3) float64 array of ``count`` rows; ValueError naming ``what``."""
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be an array of numbers") from None
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{what} must be a (V, 3) array, got shape {array.shape}")
    if count is not None and len(array) != count:
        raise ValueError(f"{what} has {len(array)} vertices, the body has {count}")
    if not np.isfinite(array).all():
        raise ValueError(f"{what} holds a value that is not finite")
    return array


def _triangles(value, vertex_count: int, what: str = "triangles") -> np.ndarray:
    try:
        array = np.asarray(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be an array of vertex indices") from None
    if array.ndim != 2 or array.shape[1] != 3 or len(array) == 0 or \
            not np.issubdtype(array.dtype, np.integer):
        raise ValueError(f"{what} must be a non-empty (T, 3) array of vertex indices")
    if array.min() < 0 or array.max() >= vertex_count:
        raise ValueError(f"{what} name a vertex outside the {vertex_count} vertices")
    return array.astype(np.int64)


class Body:
    """Where a body's vertices are at any time: ``rest`` (V, 3) where it starts, ``triangles``
    (T, 3), ``at(frame, time)`` (V, 3)."""

    def __init__(self, triangles: np.ndarray, at: Callable[[int, float], np.ndarray],
                 description: str):
        self.triangles = triangles
        self._at = at
        self.description = description

    def at(self, frame: int, time: float) -> np.ndarray:
        return self._at(frame, time)


def _blend(samples: np.ndarray, times: np.ndarray, time: float) -> np.ndarray:
    if time <= times[0]:
        return samples[0]
    if time >= times[-1]:
        return samples[-1]
    after = int(np.searchsorted(times, time, side="right"))
    t = (time - times[after - 1]) / (times[after] - times[after - 1])
    return (1.0 - t) * samples[after - 1] + t * samples[after]


def _sequence(samples: np.ndarray, triangles, fps: float, description: str) -> Body:
    if samples.ndim != 3 or samples.shape[2] != 3 or len(samples) == 0:
        raise ValueError(f"a vertex sequence must be an (S, V, 3) array, got shape "
                         f"{samples.shape}")
    if not np.isfinite(samples).all():
        raise ValueError("the vertex sequence holds a value that is not finite")
    tris = _triangles(triangles, samples.shape[1])
    times = np.arange(len(samples)) / fps
    return Body(tris, lambda frame, time: _blend(samples, times, time), description)


def matching_files(text: str, within: pathlib.Path | None) -> list[pathlib.Path]:
    """The files a pattern names: its wildcards only in the file name, so one folder is read
    (never a walk of the disk), that folder inside ``within`` when given, and at most
    MAX_SEQUENCE_FILES of them (the engine's ``SceneLoader.matching_files``)."""
    found = _core.SceneLoader.matching_files(
        text, within=None if within is None else os.fspath(within),
        max_files=MAX_SEQUENCE_FILES)
    return [pathlib.Path(f) for f in found]


def _obj_paths(source, within: pathlib.Path | None = None) -> list[pathlib.Path]:
    if isinstance(source, (str, os.PathLike)):
        paths = matching_files(os.fspath(source), within)
    else:
        paths = [pathlib.Path(p) for p in source]
        if len(paths) > MAX_SEQUENCE_FILES:
            raise ValueError(f"an OBJ sequence of {len(paths)} files: at most "
                             f"{MAX_SEQUENCE_FILES}")
    total = 0
    for path in paths:
        with contextlib.suppress(OSError):
            total += path.stat().st_size
    if total > MAX_SEQUENCE_BYTES:
        raise ValueError(f"an OBJ sequence of {total} bytes: at most {MAX_SEQUENCE_BYTES}")
    return paths


def _read_obj_sequence(paths: list[pathlib.Path]) -> tuple[np.ndarray, np.ndarray]:
    frames, first = [], None
    for path in paths:
        if not path.is_file():
            raise FileNotFoundError(f"OBJ file not found: {path}")
        ok, positions, indices = _core.OBJLoader.load(str(path))
        if not ok or len(indices) < 3:
            raise ValueError(f"{path} holds no triangles that could be read")
        tris = np.asarray(indices, dtype=np.int64).reshape(-1, 3)
        if first is None:
            first = tris
        elif len(positions) != len(frames[0]) or not np.array_equal(tris, first):
            raise ValueError(f"{path} does not share the topology of {paths[0]} "
                             f"({len(positions)} vertices, {len(tris)} triangles; the first "
                             f"has {len(frames[0])} and {len(first)}): a body keeps its mesh")
        frames.append(np.asarray(positions, dtype=np.float64).reshape(-1, 3))
    return np.stack(frames), first


def body(source, *, triangles=None, fps: float | None = None, object_path: str | None = None,
         sim_fps: float) -> Body:
    """A ``Body`` from any of the sources the module lists. ValueError, FileNotFoundError or
    RuntimeError (an unreadable cache) before anything is built. A pattern's wildcards are
    in its file name only."""
    rate = sim_fps if fps is None else float(fps)
    if not (math.isfinite(rate) and rate > 0):
        raise ValueError(f"fps must be a positive number, got {fps!r}")
    if callable(source):
        if triangles is None:
            raise ValueError("a body driven by a callable needs its triangles")

        def at(frame: int, time: float) -> np.ndarray:
            return checked(source(frame, time), None, f"the body's vertices at frame {frame}")

        rest = at(0, 0.0)
        return Body(_triangles(triangles, len(rest)), at, "callable")
    if isinstance(source, (str, os.PathLike)) and os.fspath(source).lower().endswith(".abc"):
        path = pathlib.Path(source)
        if not path.is_file():
            raise FileNotFoundError(f"Alembic cache not found: {path}")
        reader = _core.AlembicMeshReader(str(path), object_path or "")
        tris = reader.get_triangles().astype(np.int64)
        return Body(tris, lambda frame, time: reader.positions_at(time), f"Alembic {path}")
    if isinstance(source, (str, os.PathLike)) or (
            isinstance(source, (list, tuple)) and source and
            all(isinstance(p, (str, os.PathLike)) for p in source)):
        paths = _obj_paths(source)
        samples, tris = _read_obj_sequence(paths)
        if triangles is not None:
            raise ValueError("an OBJ sequence brings its own triangles")
        return _sequence(samples, tris, rate, f"OBJ sequence of {len(paths)}")
    try:
        samples = np.asarray(source, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("a body is an Alembic cache, an OBJ sequence, an (S, V, 3) array or "
                        f"a callable, got {type(source).__name__}") from None
    if triangles is None:
        raise ValueError("a body driven by an array sequence needs its triangles")
    return _sequence(samples, triangles, rate, f"array of {len(samples)}")


def obj_groups(source) -> dict[str, list[int]]:
    """The named groups (``g`` and ``o`` lines) of an OBJ file (a path, or the file as
    ``velmar.objfile`` reads it) as sorted vertex indices (the vertices its faces use); a mesh
    cloth's particles follow the file's vertex order. A file that cannot be read as OBJ has
    none."""
    mesh = source if isinstance(source, objfile.ObjMesh) else surface.read_obj(source)
    if mesh is None or not mesh.face_sizes.size:
        return {}
    face_of_corner = np.repeat(np.arange(len(mesh.face_sizes)), mesh.face_sizes)
    group_of_corner = mesh.face_groups[face_of_corner]
    found: dict[str, set[int]] = {}
    for index, names in enumerate(mesh.groups):
        members = mesh.corner_vertices[group_of_corner == index]
        for name in names if members.size else ():
            found.setdefault(name, set()).update(members.tolist())
    return {name: sorted(members) for name, members in found.items()}
