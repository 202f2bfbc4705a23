"""The layer's one reader of Wavefront OBJ text: the vertices, UVs and faces of a file, with
every reference resolved as the engine's loader resolves it, for the readers that need more
than the engine's positions and triangles (UVs of a mesh cloth, its named groups, an OBJ
sequence read back, ``velmar info``).

A face corner ``v``, ``v/vt``, ``v//vn`` or ``v/vt/vn`` counts from 1, or from the end of the
vertices (UVs, normals) read so far when negative: in a file of two objects, the second's
``f -3 -2 -1`` names the second's vertices. A face names vertices, not only those before it:
whether its references exist is known once the file is read (``ObjMesh.check``).
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .. import files

__all__ = ["MAX_OBJ_BYTES", "ObjError", "ObjMesh", "parse", "read"]

# The engine refuses larger OBJ files; the layer's readers follow it.
MAX_OBJ_BYTES = 1 << 30


class ObjError(ValueError):
    """Text that is not OBJ Velmar can read; the message says where (``line N: ...``)."""


@dataclass
class ObjMesh:
    """One OBJ file's geometry. Corners of all faces in file order: ``corner_vertices`` 0-based
    vertex numbers, ``corner_uvs`` 0-based UV numbers (-1 where a corner has none);
    ``face_sizes`` the corners of each face; ``face_groups[f]`` the names of the ``g`` or ``o``
    line in force at face f (an index into ``groups``); ``objects`` the ``o`` names."""

    vertices: np.ndarray
    uvs: np.ndarray
    normal_count: int
    face_sizes: np.ndarray
    corner_vertices: np.ndarray
    corner_uvs: np.ndarray
    face_groups: np.ndarray
    groups: list[tuple[str, ...]] = field(default_factory=list)
    objects: list[str] = field(default_factory=list)

    def check(self) -> None:
        """ObjError when a face names a vertex that the file does not have."""
        count = len(self.vertices)
        if self.corner_vertices.size and self.corner_vertices.max() >= count:
            raise ObjError(f"a face names vertex {int(self.corner_vertices.max()) + 1}, the "
                           f"file has {count}")

    def uvs_complete(self) -> bool:
        """Whether every face corner names a UV the file has."""
        corners = self.corner_uvs
        return bool(corners.size) and corners.min() >= 0 and corners.max() < len(self.uvs)

    def face_starts(self) -> np.ndarray:
        """(F,) the index of every face's first corner."""
        return np.concatenate([[0], np.cumsum(self.face_sizes)[:-1]]).astype(np.int64)

    def fans(self) -> np.ndarray:
        """(T, 3) corner numbers of the faces split into fans (a face of n corners gives
        n - 2 triangles (0, k, k + 1)); index ``corner_vertices`` or ``corner_uvs`` with it."""
        sizes = self.face_sizes
        if not sizes.size:
            return np.zeros((0, 3), dtype=np.int64)
        made = np.maximum(sizes - 2, 0)
        first = np.repeat(self.face_starts(), made)
        k = np.arange(int(made.sum())) - np.repeat(np.cumsum(made) - made, made) + 1
        return np.stack([first, first + k, first + k + 1], axis=1)

    def triangles(self) -> np.ndarray:
        """(T, 3) vertex numbers of the faces split into fans."""
        return self.corner_vertices[self.fans()]


class _NoSuchItem(Exception):
    """A reference to item 0, or negative past the first item."""


def _index(word: bytes, count: int) -> int:
    k = int(word)  # ValueError: not a number, so not a valid line
    if k == 0 or -k > count:
        raise _NoSuchItem
    return k - 1 if k > 0 else count + k


def parse(data: bytes) -> ObjMesh:
    """The geometry of OBJ text; ObjError naming the line of a ``v``, ``vt`` or ``f`` line
    whose numbers cannot be read, of a face of fewer than three corners and of a reference
    to no vertex (0, or negative past the start)."""
    vertices: list[list[float]] = []
    uvs: list[tuple[float, float]] = []
    normals = 0
    sizes: list[int] = []
    corner_v: list[int] = []
    corner_t: list[int] = []
    face_groups: list[int] = []
    groups: dict[tuple[str, ...], int] = {(): 0}
    current = 0
    objects: list[str] = []
    for number, line in enumerate(data.splitlines(), 1):
        words = line.split()
        if not words:
            continue
        key = words[0]
        try:
            if key == b"v":
                if len(words) < 4:
                    raise ValueError
                vertices.append([float(w) for w in words[1:4]])
            elif key == b"vt":
                uvs.append((float(words[1]), float(words[2]) if len(words) > 2 else 0.0))
            elif key == b"vn":
                normals += 1
            elif key in (b"g", b"o"):
                names = tuple(w.decode("utf-8", "replace") for w in words[1:])
                current = groups.setdefault(names, len(groups))
                if key == b"o":
                    objects.append(" ".join(names) or "(no name)")
            elif key == b"f":
                if len(words) < 4:
                    raise ObjError(f"line {number}: a face of {len(words) - 1} corners")
                for word in words[1:]:
                    parts = word.split(b"/")
                    try:
                        corner_v.append(_index(parts[0], len(vertices)))
                        corner_t.append(_index(parts[1], len(uvs))
                                        if len(parts) > 1 and parts[1] else -1)
                    except _NoSuchItem:
                        raise ObjError(f"line {number}: a face names "
                                       f"{'vertex' if len(corner_v) == len(corner_t) else 'UV'} "
                                       f"{word.decode('utf-8', 'replace')}") from None
                sizes.append(len(words) - 1)
                face_groups.append(current)
        except (ValueError, IndexError, OverflowError) as error:
            if isinstance(error, ObjError):
                raise
            raise ObjError(f"line {number}: not a valid {key.decode('utf-8', 'replace')!r} "
                           "line") from None
    return ObjMesh(np.asarray(vertices, dtype=np.float64).reshape(-1, 3),
                   np.asarray(uvs, dtype=np.float64).reshape(-1, 2), normals,
                   np.asarray(sizes, dtype=np.int64), np.asarray(corner_v, dtype=np.int64),
                   np.asarray(corner_t, dtype=np.int64), np.asarray(face_groups, dtype=np.int64),
                   list(groups), objects)


def read(path, what: str = "OBJ file") -> ObjMesh:
    """``parse`` of a regular file of at most MAX_OBJ_BYTES; OSError (``files.FileRefused``
    for a FIFO, device or larger file) when it cannot be read."""
    return parse(files.read_regular(path, MAX_OBJ_BYTES, what))
