"""Reading back what Velmar recorded: the NPZ of ``velmar run --npz``, Alembic caches
(``--abc``; any cache of polygon meshes), USD stages (``--usd``; any stage of meshes, with
usd-core), OBJ sequence folders (``--obj-dir``) and the run folders of ``velmar batch``, as
arrays and as pictures, without simulating anything.

``load_recording(path)`` takes an NPZ file, an Alembic cache, a USD stage, an OBJ sequence
folder or a batch run folder (``OUT/<id>/`` with ``positions.npz``, ``meta.json`` and
``scene.json``) and returns a ``RecordedRun``; an Alembic cache is read with the engine's
own Alembic reader (which checks a cache in a child first), a USD stage with usd-core in a
watched child, confined to its folder (``stages``), one cloth per mesh, named after it,
an OBJ sequence folder in a watched child too (``objsequence``). A run folder brings its scene
(a recording may be given one: ``RecordedRun.scene``), which ``velmar.views.replay`` draws the
recorded frames among. Every failure is a ``RecordingError`` whose message is one line naming
the path and the reason.
"""

from __future__ import annotations

import json
import math
import zipfile
import zlib
from pathlib import Path

import numpy as np

from .. import files
from .errors import RecordingError, reason
from .objsequence import load_obj_sequence, obj_sequence_files
from .recorded import MAX_POSITION_BYTES, RecordedRun
from .usd import SUFFIXES as USD_SUFFIXES

__all__ = ["load_recording", "is_recording", "NPZ_MAGIC", "OGAWA_MAGIC", "USD_MAGIC",
           "USD_SUFFIXES"]

NPZ_MAGIC = b"PK\x03\x04"
OGAWA_MAGIC = b"Ogawa"
USD_MAGIC = (b"PXR-USDC", b"#usda")
# A run folder's files (velmar.batch writes them under these names).
POSITIONS, META, SCENE = "positions.npz", "meta.json", "scene.json"
MAX_META_BYTES = 16 << 20


def is_recording(path) -> bool:
    """Whether ``path`` is for the recording readers rather than a scene: a folder, a file
    named .npz, .abc or .usd/.usda/.usdc, or a file that starts as a zip archive (what numpy
    writes), an Alembic (Ogawa) cache or a USD layer."""
    path = Path(path)
    if path.is_dir() or path.suffix.lower() in (".npz", ".abc", *USD_SUFFIXES):
        return True
    try:
        with open(path, "rb") as stream:
            head = stream.read(8)
    except OSError:
        return False
    return head.startswith((NPZ_MAGIC, *USD_MAGIC)) or head[:5] == OGAWA_MAGIC


def load_recording(path) -> RecordedRun:
    """The recording at ``path``: an NPZ file, an Alembic cache, a USD stage, an OBJ sequence
    folder or a batch run folder."""
    path = Path(path)
    if path.is_dir():
        sequence = obj_sequence_files(path)
        if sequence and not (path / POSITIONS).is_file():
            # Text of anyone's making, parsed into Python lists many times its size: read in
            # a watched child, so no folder of it can exhaust the machine.
            from . import isolation

            return isolation.call(load_obj_sequence, path, sequence,
                                  passes=(RecordingError,),
                                  failure=lambda why: RecordingError(f"{path}: OBJ sequence "
                                                                     f"not read: {why}"))
        return _load_run_folder(path)
    if not path.exists():
        raise RecordingError(f"{path}: no such file or folder")
    try:
        head = files.read_head(path, 8, "recording")  # never waits on a FIFO
    except files.FileRefused as error:
        raise RecordingError(f"{path}: cannot read: {error.reason}") from None
    except OSError as error:
        raise RecordingError(f"{path}: cannot read: {reason(error)}") from None
    if head.startswith(NPZ_MAGIC):
        return _load_npz(path)
    if head.startswith(USD_MAGIC) or path.suffix.lower() in USD_SUFFIXES:
        return _load_usd(path)
    if head[:5] == OGAWA_MAGIC or path.suffix.lower() == ".abc":
        return _load_alembic(path)
    return _load_npz(path)


def _load_npz(path: Path) -> RecordedRun:
    try:
        with open(path, "rb") as stream:
            head = stream.read(4)
    except OSError as error:
        raise RecordingError(f"{path}: cannot read: {reason(error)}") from None
    if head != NPZ_MAGIC:
        raise RecordingError(f"{path}: not a NumPy archive (an NPZ of velmar run --npz or "
                             "velmar batch)")
    try:
        with np.load(path, allow_pickle=False) as archive:
            keys = set(archive.files)
            if "positions" not in keys:
                raise RecordingError(f"{path}: no 'positions' array, so not a Velmar "
                                     f"recording (keys: {', '.join(sorted(keys)) or 'none'})")
            data = {key: archive[key] for key in ("positions", "frames", "times", "fps",
                                                  "triangles", "cloth_names", "cloth_ranges")
                    if key in keys}
    except RecordingError:
        raise
    except MemoryError:
        raise RecordingError(f"{path}: its arrays are too large to load here") from None
    except (OSError, ValueError, EOFError, KeyError, RuntimeError, NotImplementedError,
            OverflowError, SyntaxError, zlib.error, zipfile.BadZipFile) as error:
        raise RecordingError(f"{path}: corrupted NumPy archive: {reason(error)}") from None
    return _checked(path, data)


def _alembic_failure(path: Path, error: BaseException) -> RecordingError:
    """The reader's message as one line about ``path``, the path said once."""
    message = reason(error)
    if message.startswith(f"{path} "):
        return RecordingError(message)
    return RecordingError(f"{path}: {message.removeprefix(f'{path}: ')}")


def _mesh_name(object_path: str) -> str:
    """"/left_xform/left_mesh" -> "left": the cloth a Velmar cache's mesh was written from."""
    leaf = object_path.rsplit("/", 1)[-1]
    return leaf[:-len("_mesh")] if leaf.endswith("_mesh") and len(leaf) > 5 else leaf


def _load_alembic(path: Path) -> RecordedRun:
    """Every polygon mesh of an Alembic cache as one cloth of a recording, sampled at the
    times of the first (the others blended to them, as bodies are)."""
    import _velmar_core as core

    try:
        contents = core.AlembicMeshReader.read_contents(str(path))
        meshes = [entry["path"] for entry in contents["objects"]
                  if entry["kind"] == "PolyMesh" and entry["samples"] > 0]
        if not meshes:
            raise RecordingError(f"{path}: the Alembic cache holds no polygon mesh with samples")
        readers = [core.AlembicMeshReader(str(path), mesh) for mesh in meshes]
    except RecordingError:
        raise
    except (RuntimeError, ValueError) as error:
        raise _alembic_failure(path, error) from None
    except MemoryError:
        raise RecordingError(f"{path}: the cache is too large to load here") from None
    times = np.asarray(readers[0].get_sample_times(), dtype=np.float64)
    count = sum(reader.get_vertex_count() for reader in readers)
    if len(times) * count * 12 > MAX_POSITION_BYTES:
        raise RecordingError(f"{path}: {len(times)} samples of {count} vertices are too many "
                             "to draw at once")
    steps = np.diff(times)
    even = len(steps) > 0 and np.allclose(steps, steps[0], rtol=1e-6, atol=0.0) and steps[0] > 0
    fps = 1.0 / float(steps[0]) if even else 60.0
    frames = np.rint(times * fps).astype(np.int64) if even else np.arange(len(times))
    positions = np.empty((len(times), count, 3), dtype=np.float32)
    triangles, names, ranges, first = [], [], [], 0
    for reader, mesh in zip(readers, meshes):
        end = first + reader.get_vertex_count()
        same = np.array_equal(np.asarray(reader.get_sample_times()), times)
        for k, time in enumerate(times):
            positions[k, first:end] = (reader.get_sample(k) if same
                                       else reader.positions_at(float(time)))
        triangles.append(np.asarray(reader.get_triangles(), dtype=np.int64) + first)
        names.append(_mesh_name(mesh))
        ranges.append((first, end))
        first = end
    return RecordedRun(path, positions, frames, times, fps, np.concatenate(triangles),
                       names, np.asarray(ranges, dtype=np.int64))


def _load_usd(path: Path) -> RecordedRun:
    """Every mesh of a USD stage as one cloth of a recording (``stages``: read in a
    watched child, confined to the stage's folder)."""
    try:
        import pxr  # noqa: F401
    except ImportError:
        raise RecordingError(f"{path}: reading a USD stage needs usd-core: "
                             "pip install 'velmar[usd]'") from None
    from . import stages

    return stages.recording(path)


def _integers(value, what: str, path: Path) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "iu":
        raise RecordingError(f"{path}: '{what}' must hold whole numbers, not {array.dtype}")
    return array.astype(np.int64)


def _checked(path: Path, data: dict[str, np.ndarray]) -> RecordedRun:
    """A RecordedRun from the arrays of an NPZ, after checking they fit together."""
    positions = data["positions"]
    if positions.ndim != 3 or positions.shape[2] != 3 or positions.dtype.kind not in "fiu":
        raise RecordingError(f"{path}: 'positions' must be (frames, particles, 3) numbers, "
                             f"got {positions.dtype} {positions.shape}")
    count, particles = positions.shape[:2]
    if count == 0:
        raise RecordingError(f"{path}: the recording holds no frames")
    frames = _integers(data.get("frames", np.arange(count)), "frames", path)
    if frames.shape != (count,):
        raise RecordingError(f"{path}: 'frames' has {frames.size} entries for {count} "
                             "recorded frames")
    fps = data.get("fps", np.float64(60.0))
    try:
        fps = float(np.asarray(fps).reshape(()))
    except (TypeError, ValueError):
        fps = math.nan
    if not (math.isfinite(fps) and fps > 0):
        raise RecordingError(f"{path}: 'fps' must be one finite number > 0")
    times = np.asarray(data.get("times", frames / fps), dtype=np.float64).reshape(-1)
    if times.shape != (count,):
        times = frames / fps
    triangles = _integers(data.get("triangles", np.zeros((0, 3), np.int64)), "triangles", path)
    if triangles.ndim != 2 or triangles.shape[1] != 3:
        raise RecordingError(f"{path}: 'triangles' must be (T, 3), got {triangles.shape}")
    if triangles.size and (triangles.min() < 0 or triangles.max() >= particles):
        raise RecordingError(f"{path}: 'triangles' name particles outside the {particles} "
                             "recorded")
    names = data.get("cloth_names")
    ranges = data.get("cloth_ranges")
    if names is None or ranges is None:
        names, ranges = np.array(["cloth"]), np.array([[0, particles]])
    names = np.asarray(names).reshape(-1)
    if names.dtype.kind not in "US":
        raise RecordingError(f"{path}: 'cloth_names' must be text, not {names.dtype}")
    ranges = _integers(ranges, "cloth_ranges", path)
    if ranges.shape != (len(names), 2) or (ranges.size and (
            ranges.min() < 0 or ranges.max() > particles or (ranges[:, 0] > ranges[:, 1]).any())):
        raise RecordingError(f"{path}: 'cloth_ranges' must be one [first, end) range within "
                             f"the {particles} particles per cloth name")
    return RecordedRun(path, positions, frames, times, fps, triangles,
                       [str(n) for n in names], ranges)


def _load_run_folder(folder: Path) -> RecordedRun:
    try:
        entries = sorted(p.name for p in folder.iterdir())
    except OSError as error:
        raise RecordingError(f"{folder}: cannot read: {reason(error)}") from None
    if not entries:
        raise RecordingError(f"{folder}: empty folder; give an NPZ or a batch run folder "
                             f"(OUT/<id> with {POSITIONS})")
    meta = None
    if (folder / META).is_file():
        try:
            meta = json.loads(files.read_regular(folder / META, MAX_META_BYTES, "meta file"))
        except (OSError, ValueError, RecursionError) as error:
            raise RecordingError(f"{folder / META}: cannot read: {reason(error)}") from None
        if not isinstance(meta, dict):
            raise RecordingError(f"{folder / META}: not the meta file of a batch run")
    if not (folder / POSITIONS).is_file():
        if meta is not None and meta.get("status") not in (None, "ok"):
            raise RecordingError(f"{folder}: the run {meta.get('status')} and recorded no "
                                 f"positions: {meta.get('reason') or 'no reason given'}")
        runs = [p.name for p in folder.iterdir() if (p / META).is_file()]
        if runs:
            raise RecordingError(f"{folder}: the output folder of a sweep ({len(runs)} runs); "
                                 f"give one run's folder, e.g. {folder / sorted(runs)[0]}")
        raise RecordingError(f"{folder}: not a batch run folder (no {POSITIONS})")
    run = _load_npz(folder / POSITIONS)
    run.meta, run.folder = meta, folder
    if (folder / SCENE).is_file():
        run.scene = folder / SCENE
    return run

