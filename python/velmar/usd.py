"""USD export of a run: one ``UsdGeom.Mesh`` per cloth, its points sampled every frame.

``Simulation.record(usd="run.usdc")`` (``velmar run --usd``) writes a stage whose default prim
``/Cloths`` holds a mesh per cloth (the cloth's name made a valid prim name; the name itself is
the prim's display name). Time codes are frame numbers and ``timeCodesPerSecond`` is the run's
frame rate, so time code ``f`` is ``f / fps`` seconds of simulated time, as in the Alembic cache
and the NPZ. Each mesh carries its triangles, points and extent at every frame, vertex normals
at every frame, and UVs as the ``st`` primvar: a grid cloth's own (column / (cols - 1), row /
(rows - 1)), a mesh cloth's ``vt`` from its OBJ file when every face has them. Stage metadata:
``metersPerUnit`` 1, ``upAxis`` Y (Z when gravity points along z).

The file name picks the format: ``.usdc`` and ``.usd`` binary (crate), ``.usda`` text. The
stage is kept in memory and written when the recording closes, by the rules of
``velmar.files`` (a temporary file in the target's folder, renamed over it), so a failed or
interrupted run never leaves a half-written file. Needs ``usd-core`` (the ``usd`` extra).
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import stat
import tempfile

import numpy as np

from . import files

__all__ = ["SUFFIXES", "UsdRecorder", "check_target", "obj_uvs", "grid_uvs"]

SUFFIXES = (".usd", ".usdc", ".usda")
ROOT = "/Cloths"
# The engine refuses larger OBJ files; the UV reader follows it.
MAX_OBJ_BYTES = 1 << 30
_EXTRA = "needs usd-core of the usd extra: pip install 'velmar[usd]'"


def _export_error(path, reason):
    from .recorders import ExportError

    return ExportError(path, reason)


def _pxr(path):
    try:
        from pxr import Sdf, Tf, Usd, UsdGeom, Vt
    except ImportError:
        raise _export_error(path, _EXTRA) from None
    return Sdf, Tf, Usd, UsdGeom, Vt


def _is_stream(path) -> bool:
    """A device or FIFO: written straight through, whatever its name."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def check_target(path) -> None:
    """Raise ExportError unless a USD file could be written at ``path`` now: usd-core is
    installed, the name ends in .usd, .usdc or .usda (any name for a device or FIFO) and the
    folder takes a new file. Nothing is left behind."""
    path = pathlib.Path(path)
    _pxr(path)
    try:
        files.check_output(path)
    except files.FileRefused as error:
        raise _export_error(path, error.reason) from None
    if path.suffix.lower() not in SUFFIXES and not _is_stream(path):
        raise _export_error(path, "a USD file name ends in .usd, .usdc (binary) or .usda "
                                  "(text)")


# --- UVs --------------------------------------------------------------------------------------


def grid_uvs(rows: int, cols: int) -> np.ndarray:
    """(rows * cols, 2) float32 UVs of a grid cloth's particles in builder order (row-major,
    columns along local x): u = column / (cols - 1), v = row / (rows - 1); 0 along a side of a
    single particle."""
    r, c = np.divmod(np.arange(rows * cols), cols)
    u = c / (cols - 1) if cols > 1 else np.zeros(rows * cols)
    v = r / (rows - 1) if rows > 1 else np.zeros(rows * cols)
    return np.stack([u, v], axis=1).astype(np.float32)


def _obj_index(text: str, count: int) -> int:
    """0-based index of an OBJ reference (1-based, or negative from the end so far)."""
    k = int(text)
    return k - 1 if k > 0 else count + k


def obj_uvs(path, triangles: np.ndarray, vertex_count: int):
    """UVs of a mesh cloth from the ``vt`` of the OBJ file it was built from: (values (V, 2)
    float32, indices (3T,) int32) for a face-varying ``st`` with ``triangles`` (T, 3) the
    cloth's local triangles, or None when the file has no UV for some corner or its faces do
    not give exactly these triangles (then no UVs are written rather than wrong ones).

    The engine numbers a mesh cloth's particles as the file's ``v`` lines and splits every
    face into corners-2 triangles in file order; each triangle corner takes the UV its vertex
    has in the face it came from."""
    try:
        text = files.read_regular(path, MAX_OBJ_BYTES, "mesh file").decode("utf-8", "replace")
    except OSError:
        return None
    uvs: list[tuple[float, float]] = []
    vertices = 0
    corners: list[int] = []
    t = 0
    try:
        for line in text.splitlines():
            words = line.split()
            if not words:
                continue
            if words[0] == "v":
                vertices += 1
            elif words[0] == "vt":
                uvs.append((float(words[1]), float(words[2]) if len(words) > 2 else 0.0))
            elif words[0] == "f":
                face = {}
                for word in words[1:]:
                    parts = word.split("/")
                    if len(parts) < 2 or not parts[1]:
                        return None  # a corner without UV
                    vertex = _obj_index(parts[0], vertices)
                    face.setdefault(vertex, _obj_index(parts[1], len(uvs)))
                made = max(len(words) - 3, 0)
                for tri in triangles[t:t + made]:
                    if any(int(k) not in face for k in tri):
                        return None
                    corners += [face[int(k)] for k in tri]
                t += made
    except (ValueError, IndexError):
        return None
    if t != len(triangles) or vertices != vertex_count or not uvs:
        return None
    indices = np.asarray(corners, dtype=np.int32)
    if indices.size and (indices.min() < 0 or indices.max() >= len(uvs)):
        return None
    return np.asarray(uvs, dtype=np.float32).reshape(-1, 2), indices


# --- the recorder ------------------------------------------------------------------------------


class _ClothPrim:
    """One cloth's mesh: its particles (global ids), local triangles, and the attributes
    sampled every frame."""

    def __init__(self, mesh, ids: np.ndarray, triangles: np.ndarray):
        self.mesh, self.ids, self.triangles = mesh, ids, triangles
        self.points = mesh.GetPointsAttr()
        self.extent = mesh.GetExtentAttr()
        self.normals = mesh.GetNormalsAttr()
        # The corners' columns, apart and once: gathers of one coordinate at a time and one
        # bincount per axis are several times faster than rows of three.
        self._a, self._b, self._c = (np.ascontiguousarray(triangles[:, k]) for k in range(3))
        self._corners = triangles.T.ravel()

    def normals_of(self, columns: np.ndarray) -> np.ndarray:
        """Area-weighted unit vertex normals (V, 3) float32 following the triangles' winding,
        from the points as columns (3, V); a vertex of no area gets (0, 0, 0)."""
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


class UsdRecorder:
    """A USD stage of every cloth, sampled every frame, written when the recording closes."""

    def __init__(self, path, sim):
        self.path = pathlib.Path(path)
        check_target(self.path)
        Sdf, Tf, Usd, UsdGeom, self._Vt = _pxr(self.path)
        self._Tf = Tf
        self._stage = Usd.Stage.CreateInMemory()
        stage = self._stage
        gravity = np.abs(np.asarray(sim.world.get_gravity(), dtype=float))
        UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.z if gravity[2] > gravity[1]
                               else UsdGeom.Tokens.y)
        UsdGeom.SetStageMetersPerUnit(stage, 1.0)
        stage.SetTimeCodesPerSecond(sim.fps)
        stage.SetFramesPerSecond(sim.fps)
        root = UsdGeom.Xform.Define(stage, ROOT)
        stage.SetDefaultPrim(root.GetPrim())
        self._cloths: list[_ClothPrim] = []
        taken: set[str] = set()
        count = len(sim.positions)
        for name, cloth in sim.cloths.items():
            ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
            if not len(ids):
                continue
            local = np.full(count, -1, dtype=np.int64)
            local[ids] = np.arange(len(ids))
            triangles = local[np.asarray(cloth.get_triangles(), dtype=np.int64).reshape(-1, 3)]
            prim_name = base = Tf.MakeValidIdentifier(name)
            k = 2
            while prim_name in taken:
                prim_name, k = f"{base}_{k}", k + 1
            taken.add(prim_name)
            mesh = UsdGeom.Mesh.Define(stage, f"{ROOT}/{prim_name}")
            if prim_name != name:
                mesh.GetPrim().SetDisplayName(name)
            mesh.CreateSubdivisionSchemeAttr(UsdGeom.Tokens.none)  # a cloth's own facets
            mesh.CreateDoubleSidedAttr(True)
            mesh.CreateFaceVertexCountsAttr(self._Vt.IntArray.FromNumpy(
                np.full(len(triangles), 3, dtype=np.int32)))
            mesh.CreateFaceVertexIndicesAttr(self._Vt.IntArray.FromNumpy(
                triangles.astype(np.int32).ravel()))
            mesh.SetNormalsInterpolation(UsdGeom.Tokens.vertex)
            self._add_uvs(UsdGeom, Sdf, mesh, sim, name, len(ids), triangles)
            self._cloths.append(_ClothPrim(mesh, ids, triangles))
        self._first = self._last = sim.frame
        self.write(sim)

    def _add_uvs(self, UsdGeom, Sdf, mesh, sim, name, count, triangles) -> None:
        grid = getattr(sim, "_grids", {}).get(name)
        source = getattr(sim, "_mesh_sources", {}).get(name)
        primvars = UsdGeom.PrimvarsAPI(mesh)
        if grid is not None and grid[0] * grid[1] == count:
            st = primvars.CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray,
                                        UsdGeom.Tokens.vertex)
            st.Set(self._Vt.Vec2fArray.FromNumpy(grid_uvs(*grid)))
        elif source is not None:
            found = obj_uvs(source, triangles, count)
            if found is not None:
                st = primvars.CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray,
                                            UsdGeom.Tokens.faceVarying)
                st.Set(self._Vt.Vec2fArray.FromNumpy(found[0]))
                st.SetIndices(self._Vt.IntArray.FromNumpy(found[1]))

    def write(self, sim) -> None:
        if self._stage is None:
            return
        positions = sim.positions
        time = float(sim.frame)
        Vt = self._Vt
        for cloth in self._cloths:
            points = np.ascontiguousarray(positions[cloth.ids], dtype=np.float32)
            columns = np.ascontiguousarray(points.T)  # each axis contiguous: fast reductions
            cloth.points.Set(Vt.Vec3fArray.FromNumpy(points), time)
            cloth.extent.Set(Vt.Vec3fArray.FromNumpy(
                np.stack([columns.min(axis=1), columns.max(axis=1)])), time)
            cloth.normals.Set(Vt.Vec3fArray.FromNumpy(cloth.normals_of(columns)), time)
        del positions
        self._last = sim.frame

    def close(self) -> None:
        stage, self._stage = self._stage, None
        if stage is None:
            return
        stage.SetStartTimeCode(self._first)
        stage.SetEndTimeCode(self._last)
        layer = stage.GetRootLayer()
        # The temporary file carries the target's suffix: USD picks the format by it.
        suffix = self.path.suffix.lower() if self.path.suffix.lower() in SUFFIXES else ".usdc"
        try:
            with files.replacing(self.path, suffix=suffix) as (fd, write_path):
                kept = os.fstat(fd)
                if stat.S_ISREG(kept.st_mode):
                    self._export(layer, write_path)
                    # USD writes a file of its own and renames it over ours: give it the
                    # permissions (and owner) the replaced file had.
                    os.chmod(write_path, stat.S_IMODE(kept.st_mode))
                    if os.geteuid() == 0:
                        with contextlib.suppress(OSError):
                            os.chown(write_path, kept.st_uid, kept.st_gid)
                else:
                    self._stream(layer, suffix, fd)
        except files.FileRefused as error:
            raise _export_error(self.path, error.reason) from error
        except OSError as error:
            raise _export_error(self.path, error.strerror or str(error)) from error

    def _export(self, layer, where) -> None:
        try:
            ok = layer.Export(str(where))
        except self._Tf.ErrorException as error:
            lines = [line.strip() for line in str(error).splitlines() if line.strip()]
            raise OSError(0, lines[-1] if lines else "USD could not write the file") from None
        if not ok:
            raise OSError(0, "USD could not write the file")

    def _stream(self, layer, suffix, fd) -> None:
        """A device or FIFO: USD writes only named files of a known format, so the stage goes
        to a scratch file first and is copied through."""
        with tempfile.TemporaryDirectory(prefix="velmar-usd-") as folder:
            scratch = pathlib.Path(folder) / f"stage{suffix}"
            self._export(layer, scratch)
            with open(scratch, "rb") as source, os.fdopen(os.dup(fd), "wb") as target:
                shutil.copyfileobj(source, target)

    def discard(self) -> None:
        self._stage = None
