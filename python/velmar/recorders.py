"""Writers that record a ``Simulation`` frame by frame: Alembic, OBJ sequence, NPZ.

``Simulation.record(abc=..., obj_dir=..., npz=...)`` opens them together as a ``Recording``;
each writes the state at the start and then every stepped frame, and every failure raises an
``ExportError`` that names the path and the reason. A recording is closed properly when the
``with`` block ends, also through an error or a blow-up, so what was written stays readable.
"""

from __future__ import annotations

import os
import pathlib
import tempfile

import numpy as np

import _velmar_core as _core

__all__ = ["ExportError", "AlembicRecorder", "ObjSequenceRecorder", "NpzRecorder", "Recording"]


class ExportError(RuntimeError):
    """A file could not be written; ``path`` and ``reason`` say which and why."""

    def __init__(self, path, reason: str):
        self.path = str(path)
        self.reason = reason
        super().__init__(f"could not write {self.path}: {reason}")


def _check_parent(path: pathlib.Path) -> None:
    parent = path.parent
    if not parent.is_dir():
        raise ExportError(path, f"folder {parent} does not exist")
    if path.is_dir():
        raise ExportError(path, "it is a folder")
    if not os.access(parent, os.W_OK):
        raise ExportError(path, f"folder {parent} is not writable")


def _new_file_mode(path: pathlib.Path) -> int:
    """The mode an ordinary open() would give: the old file's, or 0o666 under the umask."""
    try:
        return path.stat().st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


class AlembicRecorder:
    """One Alembic cache of every cloth, sampled at the simulation's frame rate."""

    def __init__(self, path, sim):
        self.path = pathlib.Path(path)
        _check_parent(self.path)
        self._exporter = _core.AlembicExporter()
        self._exporter.set_seconds_per_sample(1.0 / sim.fps)
        names = list(sim.cloths)
        faces = [list(c.get_triangles()) for c in sim.cloths.values()]
        members = [list(c.get_particle_indices()) for c in sim.cloths.values()]
        try:
            ok = self._exporter.open(str(self.path), names, sim.positions, faces, members)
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
            raise ExportError(self.path, str(error)) from error


class ObjSequenceRecorder:
    """One OBJ file per cloth per frame: ``<dir>/<cloth>_<frame:05d>.obj``."""

    def __init__(self, folder, sim):
        self.folder = pathlib.Path(folder)
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise ExportError(self.folder, error.strerror or str(error)) from error
        if not os.access(self.folder, os.W_OK):
            raise ExportError(self.folder, "folder is not writable")
        self.files: list[pathlib.Path] = []
        self.write(sim)

    def write(self, sim) -> None:
        for name, cloth in sim.cloths.items():
            target = self.folder / f"{name}_{sim.frame:05d}.obj"
            try:
                _core.OBJExporter.export_obj(str(target), cloth, sim.solver)
            except (RuntimeError, ValueError, OSError) as error:
                raise ExportError(target, str(error)) from error
            self.files.append(target)

    def close(self) -> None:
        pass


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
        # Written aside and renamed, so a failed write never leaves half an archive behind.
        try:
            fd, temp = tempfile.mkstemp(prefix=f".{self.path.name}.", dir=self.path.parent)
            with os.fdopen(fd, "wb") as handle:
                np.savez_compressed(handle, **data)
            os.chmod(temp, _new_file_mode(self.path))
            os.replace(temp, self.path)
        except OSError as error:
            if "temp" in locals() and os.path.exists(temp):
                os.unlink(temp)
            raise ExportError(self.path, error.strerror or str(error)) from error


class Recording:
    """The writers of one ``Simulation.record`` call; a context manager."""

    def __init__(self, sim, *, abc=None, obj_dir=None, npz=None):
        self._sim = sim
        self.writers: list = []
        try:
            if abc is not None:
                self.writers.append(AlembicRecorder(abc, sim))
            if obj_dir is not None:
                self.writers.append(ObjSequenceRecorder(obj_dir, sim))
            if npz is not None:
                self.writers.append(NpzRecorder(npz, sim))
        except BaseException:
            self.close()
            raise
        sim._recordings.append(self)

    def write(self) -> None:
        for writer in self.writers:
            writer.write(self._sim)

    def close(self) -> None:
        """Finish every file; raises the first failure after trying them all."""
        if self in self._sim._recordings:
            self._sim._recordings.remove(self)
        first = None
        for writer in self.writers:
            try:
                writer.close()
            except ExportError as error:
                first = first or error
        self.writers = []
        if first is not None:
            raise first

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
