"""Writers that record a ``Simulation`` frame by frame: Alembic, OBJ sequence, NPZ, USD.

``Simulation.record(abc=..., obj_dir=..., npz=..., usd=...)`` opens them together as a
``Recording`` (USD: ``usd``);
each writes the state at the start and then every stepped frame, and every failure raises an
``ExportError`` that names the path and the reason. A recording is closed properly when the
``with`` block ends, also through an error or a blow-up, so what was written stays readable;
``Recording.discard()`` instead keeps whatever the Alembic, NPZ and USD targets held before.
Every output is checked before the first frame, and written by the rules of ``velmar.files``.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import re

import numpy as np

import _velmar_core as _core

from .. import files
from .._version import __version__
from . import surface
from .errors import ExportError
from .usd import UsdRecorder, check_target

__all__ = ["ExportError", "AlembicRecorder", "ObjSequenceRecorder", "NpzRecorder", "Recording"]


def _check_parent(path: pathlib.Path) -> None:
    try:
        files.check_output(path)
    except files.FileRefused as error:
        raise ExportError(path, error.reason) from None


class _Discarded(Exception):
    """Ends a ``files.replacing`` block without putting its file in place."""


def _file_name(name: str) -> str:
    """A cloth name as one file name: no folder separators or control characters, so an
    output made from scene data stays inside the folder the user named."""
    cleaned = re.sub(r"[/\\\x00-\x1f]", "_", name)
    return cleaned if cleaned.strip(".") else cleaned.replace(".", "_") or "cloth"


def _metadata_text(text: str) -> str:
    """Text the Alembic archive metadata can hold (';' and '=' separate its entries)."""
    return text.replace(";", ",").replace("=", ":")


def _face_groups(sim, names) -> dict[str, str]:
    """The panels of the garments among ``names`` as archive metadata: ``velmar_face_groups``
    lists ``cloth/panel:first-last`` ranges of each cloth's faces (as its mesh numbers them)."""
    ranges = []
    for name in names:
        garment = sim.garments.get(name)
        if garment is not None:
            # ',' and ':' separate the entries and their ranges.
            ranges += [re.sub("[,:]", "_", f"{name}/{panel}") + f":{a}-{b - 1}"
                       for panel, (a, b) in garment.welded.faces.items() if b > a]
    return {"velmar_face_groups": _metadata_text(",".join(ranges))} if ranges else {}


class AlembicRecorder:
    """One Alembic cache of every cloth with triangles, sampled at the simulation's frame rate:
    per cloth ``<name>_xform/<name>_mesh`` with its UVs (a grid's own or the OBJ file's
    ``vt``), and with every sample vertex normals and velocities (for motion blur); the archive
    names Velmar as the application and carries the frame rate. Faces are written in Alembic's
    winding (clockwise round the front), so DCCs show the front the USD and OBJ files show."""

    def __init__(self, path, sim):
        self.path = pathlib.Path(path)
        _check_parent(self.path)
        # The cache goes to a file of our own beside the target, which replaces it only when
        # the recording closes: discard() then keeps the old cache.
        self._target = contextlib.ExitStack()
        try:
            _, write_path = self._target.enter_context(files.replacing(self.path, suffix=".abc"))
        except OSError as error:
            raise ExportError(self.path, getattr(error, "reason", None) or error.strerror
                              or str(error)) from None
        try:
            self._open(write_path, sim)
        except BaseException:
            self._target.__exit__(_Discarded, _Discarded(), None)
            raise

    def _open(self, write_path, sim):
        self._exporter = _core.AlembicExporter()
        self._exporter.set_seconds_per_sample(1.0 / sim.fps)
        parts = surface.cloth_surfaces(sim)
        names = [part.name for part in parts]
        faces = [part.global_triangles.ravel() for part in parts]
        members = [part.ids for part in parts]
        # Alembic's front is the side its corners run clockwise around: written reversed, the
        # cloth's front is the front in Blender and Houdini as it is in the USD and OBJ files.
        self._exporter.set_clockwise_fronts(True)
        self._exporter.set_write_normals(True)
        self._exporter.set_write_velocities(True)
        if any(part.uvs is not None for part in parts):
            self._exporter.set_fabric_uvs([part.uvs for part in parts])
        garments = getattr(sim, "garments", {})
        panels = [garments[name].face_sets() if name in garments else None for name in names]
        if any(sets is not None for sets in panels):
            self._exporter.set_fabric_face_sets(panels)
        self._exporter.set_metadata({
            "_ai_Application": f"Velmar {__version__}",
            "_ai_Description": _metadata_text(
                f"cloth cache of {', '.join(names) or 'no cloth'} at {sim.fps:g} fps"),
            "_ai_DCC_FPS": f"{sim.fps:g}",
            **_face_groups(sim, names),
        })
        try:
            ok = self._exporter.open(str(write_path), names, sim.positions, faces, members)
        except (RuntimeError, ValueError) as error:
            raise ExportError(self.path, str(error)) from error
        if not ok:
            raise ExportError(self.path, "the Alembic library could not create the file "
                                         "(see the logged line)")

    def write(self, sim) -> None:
        try:
            self._exporter.write_frame(sim.positions, sim.time)
        except (RuntimeError, ValueError) as error:
            raise ExportError(self.path, str(error)) from error

    def close(self) -> None:
        exporter, self._exporter = self._exporter, None
        if exporter is None:
            return
        try:
            exporter.close()
        except RuntimeError as error:
            self._target.__exit__(_Discarded, _Discarded(), None)
            raise ExportError(self.path, str(error)) from error
        try:
            self._target.close()
        except OSError as error:
            raise ExportError(self.path, error.strerror or str(error)) from error

    def discard(self) -> None:
        exporter, self._exporter = self._exporter, None
        if exporter is None:
            return
        with contextlib.suppress(RuntimeError):
            exporter.close()
        self._target.__exit__(_Discarded, _Discarded(), None)


class _ObjText:
    """The OBJ text of one cloth: its UV and face lines made once, its vertices and normals
    every frame. Faces refer to their UV and normal as ``v/vt/vn`` (``v//vn`` without UVs)."""

    def __init__(self, part: surface.ClothSurface):
        self.name = re.sub(r"[\s\x00-\x1f]", "_", part.name) or "cloth"
        self.ids = part.ids
        self.normals = surface.VertexNormals(part.triangles)
        corners = part.triangles.ravel() + 1
        if part.uvs is not None:
            values, indices = part.uvs
            self.uv_lines = ("vt %.7g %.7g\n" * len(values)) % tuple(values.ravel().tolist())
            refs = np.stack([corners, indices + 1, corners], axis=1).ravel().tolist()
            self.face_lines = ("f %d/%d/%d %d/%d/%d %d/%d/%d\n" * len(part.triangles)) % tuple(refs)
        else:
            self.uv_lines = ""
            refs = np.stack([corners, corners], axis=1).ravel().tolist()
            self.face_lines = ("f %d//%d %d//%d %d//%d\n" * len(part.triangles)) % tuple(refs)

    def text(self, positions: np.ndarray, header: str) -> str:
        points = np.asarray(positions[self.ids], dtype=np.float64)
        normals = self.normals(np.ascontiguousarray(points.T))
        count = len(points)
        return "".join((header, f"o {self.name}\n",
                        ("v %.7g %.7g %.7g\n" * count) % tuple(points.ravel().tolist()),
                        self.uv_lines,
                        ("vn %.4f %.4f %.4f\n" * count) % tuple(normals.ravel().tolist()),
                        self.face_lines))


class ObjSequenceRecorder:
    """One OBJ file per cloth per frame: ``<dir>/<cloth>_<frame:05d>.obj`` (folder separators
    and control characters of a cloth name become ``_``), for every cloth with triangles. Each
    file is one object named after the cloth, with its vertices, UVs (``vt``, when the cloth
    has them), vertex normals (``vn``) and faces; it replaces an older file of that name
    only once complete."""

    def __init__(self, folder, sim):
        self.folder = pathlib.Path(folder)
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise ExportError(self.folder, error.strerror or str(error)) from error
        if not os.access(self.folder, os.W_OK):
            raise ExportError(self.folder, "folder is not writable")
        self.files: list[pathlib.Path] = []
        self._version = __version__
        self._texts: dict[str, _ObjText] = {}
        self._stems: dict[str, str] = {}
        for part in surface.cloth_surfaces(sim):
            name = part.name
            stem, k = _file_name(name), 2
            while stem in self._stems.values():
                stem, k = f"{_file_name(name)}_{k}", k + 1
            self._stems[name] = stem
            self._texts[name] = _ObjText(part)
        self.write(sim)

    def write(self, sim) -> None:
        positions = sim.positions_copy()
        for name, text in self._texts.items():
            target = self.folder / f"{self._stems[name]}_{sim.frame:05d}.obj"
            header = (f"# Velmar {self._version}: cloth {name!r}, frame {sim.frame}, "
                      f"{sim.time:.6g} s\n")
            try:
                files.write_bytes(target, text.text(positions, header).encode())
            except files.FileRefused as error:
                raise ExportError(target, error.reason) from error
            except OSError as error:
                raise ExportError(target, error.strerror or str(error)) from error
            self.files.append(target)

    def close(self) -> None:
        pass

    def discard(self) -> None:
        pass  # every frame written is complete on its own


class NpzRecorder:
    """Compressed NumPy archive of the whole run, written when the recording closes:
    ``positions`` (F, N, 3) float32 in metres, ``frames`` (F,), ``times`` (F,) in seconds,
    ``fps``, ``triangles`` (T, 3) int32 global indices, ``cloth_names`` and ``cloth_ranges``
    (C, 2) [first, end) particle index ranges."""

    def __init__(self, path, sim):
        self.path = pathlib.Path(path)
        _check_parent(self.path)
        self._frames: list[np.ndarray] = []
        self._numbers: list[int] = []
        self._times: list[float] = []
        self._meta = {
            "fps": np.float64(sim.fps),
            "triangles": sim.triangles(),
            "cloth_names": np.array(list(sim.cloths), dtype=str),
            "cloth_ranges": np.array([sim.cloth_range(n) for n in sim.cloths],
                                     dtype=np.int64).reshape(-1, 2),
        }
        self.write(sim)

    def write(self, sim) -> None:
        self._frames.append(sim.positions_copy().astype(np.float32))
        self._numbers.append(sim.frame)
        self._times.append(sim.time)

    def close(self) -> None:
        if self._frames is None:
            return
        frames, self._frames = self._frames, None
        data = dict(self._meta, positions=np.stack(frames), frames=np.array(self._numbers),
                    times=np.array(self._times))
        try:
            with files.open_replacing(self.path) as handle:
                np.savez_compressed(handle, **data)
        except files.FileRefused as error:
            raise ExportError(self.path, error.reason) from error
        except OSError as error:
            raise ExportError(self.path, error.strerror or str(error)) from error

    def discard(self) -> None:
        self._frames = None


class Recording:
    """The writers of one ``Simulation.record`` call; a context manager."""

    def __init__(self, sim, *, abc=None, obj_dir=None, npz=None, usd=None):
        self._sim = sim
        self.writers: list = []
        if usd is not None:
            check_target(usd)  # before any other file is started: a bad USD target writes none
        try:
            if abc is not None:
                self.writers.append(AlembicRecorder(abc, sim))
            if obj_dir is not None:
                self.writers.append(ObjSequenceRecorder(obj_dir, sim))
            if npz is not None:
                self.writers.append(NpzRecorder(npz, sim))
            if usd is not None:
                self.writers.append(UsdRecorder(usd, sim))
        except BaseException:
            self.close()
            raise
        sim.attach_recording(self)

    def write(self) -> None:
        for writer in self.writers:
            writer.write(self._sim)

    def close(self) -> None:
        """Finish every file; raises the first failure after trying them all."""
        self._sim.detach_recording(self)
        first = None
        for writer in self.writers:
            try:
                writer.close()
            except ExportError as error:
                first = first or error
        self.writers = []
        if first is not None:
            raise first

    def discard(self) -> None:
        """Stop recording and keep what the Alembic, NPZ and USD targets held before (a new
        target is not made); OBJ frames already written stay."""
        self._sim.detach_recording(self)
        for writer in self.writers:
            writer.discard()
        self.writers = []

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, kind, error, trace) -> None:
        if error is None:
            self.close()
            return
        try:
            self.close()
        except ExportError:
            pass  # the error that ended the run is the one to report
