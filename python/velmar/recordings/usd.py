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

from .. import files
from . import surface
from .errors import ExportError

__all__ = ["SUFFIXES", "UsdRecorder", "check_target"]

SUFFIXES = (".usd", ".usdc", ".usda")
ROOT = "/Cloths"
_EXTRA = "needs usd-core of the usd extra: pip install 'velmar[usd]'"


def _pxr(path):
    try:
        from pxr import Sdf, Tf, Usd, UsdGeom, Vt
    except ImportError:
        raise ExportError(path, _EXTRA) from None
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
        raise ExportError(path, error.reason) from None
    if path.suffix.lower() not in SUFFIXES and not _is_stream(path):
        raise ExportError(path, "a USD file name ends in .usd, .usdc (binary) or .usda "
                                  "(text)")


# --- the recorder ------------------------------------------------------------------------------


class _ClothPrim:
    """One cloth's mesh: its particles (global ids), local triangles, and the attributes
    sampled every frame."""

    def __init__(self, mesh, ids: np.ndarray, triangles: np.ndarray):
        self.mesh, self.ids, self.triangles = mesh, ids, triangles
        self.points = mesh.GetPointsAttr()
        self.extent = mesh.GetExtentAttr()
        self.normals = mesh.GetNormalsAttr()
        self._normals = surface.VertexNormals(triangles)

    def normals_of(self, columns: np.ndarray) -> np.ndarray:
        """Area-weighted unit vertex normals (V, 3) float32 following the triangles' winding,
        from the points as columns (3, V); a vertex of no area gets (0, 0, 0)."""
        return self._normals(columns)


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
        for part in surface.cloth_surfaces(sim):
            name, ids, triangles = part.name, part.ids, part.triangles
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
            self._add_uvs(UsdGeom, Sdf, mesh, sim, part)
            self._cloths.append(_ClothPrim(mesh, ids, triangles))
        self._first = self._last = sim.frame
        self.write(sim)

    def _add_uvs(self, UsdGeom, Sdf, mesh, sim, part) -> None:
        if part.uvs is None:
            return
        values, indices = part.uvs
        primvars = UsdGeom.PrimvarsAPI(mesh)
        grid = sim.grid_shape(part.name)
        if grid is not None and len(values) == len(part.ids):
            # A grid's UVs are one per particle: vertex interpolation, no index list.
            st = primvars.CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray,
                                        UsdGeom.Tokens.vertex)
            st.Set(self._Vt.Vec2fArray.FromNumpy(values))
            return
        st = primvars.CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray,
                                    UsdGeom.Tokens.faceVarying)
        st.Set(self._Vt.Vec2fArray.FromNumpy(values))
        st.SetIndices(self._Vt.IntArray.FromNumpy(indices))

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
            raise ExportError(self.path, error.reason) from error
        except OSError as error:
            raise ExportError(self.path, error.strerror or str(error)) from error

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
