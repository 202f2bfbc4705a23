"""Reading back what Velmar recorded: the NPZ of ``velmar run --npz``, Alembic caches
(``--abc``; any cache of polygon meshes), USD stages (``--usd``; any stage of meshes, with
usd-core), OBJ sequence folders (``--obj-dir``) and the run folders of ``velmar batch``, as
arrays and as pictures, without simulating anything.

``load_recording(path)`` takes an NPZ file, an Alembic cache, a USD stage, an OBJ sequence
folder or a batch run folder (``OUT/<id>/`` with ``positions.npz``, ``meta.json`` and
``scene.json``) and returns a ``RecordedRun``; an Alembic cache is read in process with the
engine's own Alembic reader, a USD stage with usd-core, one cloth per mesh, named after it;
``frames_to_draw`` turns recorded frames into ``velmar.preview`` frames. A run folder brings its
scene (a recording may be given one: ``RecordedRun.scene``), so its pictures show the colliders
(keyframed ones where they were at each frame) and colour the cloths by material; without a
scene the cloths are drawn alone, one colour per cloth. Caches hold only cloths with faces, so
their cloths are matched to the scene's by name. Every failure is a ``RecordingError`` whose
message is one line naming the path and the reason.
"""

from __future__ import annotations

import json
import math
import re
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from . import files, objfile
from .usd import SUFFIXES as USD_SUFFIXES

__all__ = ["RecordingError", "RecordedRun", "load_recording", "is_recording",
           "frames_to_draw", "obj_sequence_files", "obj_sequence_rate", "usd_failure_reason"]

NPZ_MAGIC = b"PK\x03\x04"
OGAWA_MAGIC = b"Ogawa"
USD_MAGIC = (b"PXR-USDC", b"#usda")
# The files of velmar run --obj-dir: <cloth>_<frame>.obj, and the header line each begins with.
OBJ_SEQUENCE_NAME = re.compile(r"(.+)_(\d{5,})\.obj")
OBJ_HEADER = re.compile(rb"# Velmar [^\n]*, frame (\d+), ([0-9.eE+-]+) s")
MAX_OBJ_BYTES = objfile.MAX_OBJ_BYTES
# What the pictures of a recording may hold in memory at once (float32 positions).
MAX_POSITION_BYTES = 4 << 30
# A run folder's files (velmar.batch writes them under these names).
POSITIONS, META, SCENE = "positions.npz", "meta.json", "scene.json"
MAX_META_BYTES = 16 << 20


class RecordingError(ValueError):
    """A recording that cannot be read; the message is one line naming the path and why."""


@dataclass
class RecordedRun:
    """The frames of one recorded run.

    ``positions`` (F, N, 3) float32 in metres, ``frames`` (F,) frame numbers, ``times`` (F,)
    seconds, ``fps``, ``triangles`` (T, 3) global particle indices, ``cloth_names`` and
    ``cloth_ranges`` (C, 2) [first, end) particle ranges; ``folder`` is the batch run folder
    it was read from, ``meta`` that folder's ``meta.json`` and ``scene`` its scene file (for a
    bare NPZ: None, or the scene given to draw it among)."""

    path: Path
    positions: np.ndarray
    frames: np.ndarray
    times: np.ndarray
    fps: float
    triangles: np.ndarray
    cloth_names: list[str]
    cloth_ranges: np.ndarray
    scene: Path | None = None
    meta: dict[str, Any] | None = field(default=None)
    folder: Path | None = None

    @property
    def name(self) -> str:
        """What outputs call the run: the NPZ's stem, or the run folder's name."""
        return self.folder.name if self.folder is not None else self.path.stem

    def index_of(self, frame: int) -> int:
        """Position in the recording of frame number ``frame``; RecordingError when it was
        not recorded."""
        found = np.flatnonzero(self.frames == frame)
        if not len(found):
            raise RecordingError(f"{self.path}: frame {frame} is not recorded "
                                 f"({describe_frames(self.frames)})")
        return int(found[0])


def describe_frames(frames: np.ndarray) -> str:
    """"frames 0 to 120, every 2" (or the count when they are not evenly spaced)."""
    if not len(frames):
        return "no frames"
    if len(frames) == 1:
        return f"frame {int(frames[0])}"
    steps = np.unique(np.diff(frames))
    every = f", every {int(steps[0])}" if len(steps) == 1 else f", {len(frames)} frames"
    return f"frames {int(frames[0])} to {int(frames[-1])}{every}"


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
            return _load_obj_sequence(path, sequence)
        return _load_run_folder(path)
    if not path.exists():
        raise RecordingError(f"{path}: no such file or folder")
    try:
        with open(path, "rb") as stream:
            head = stream.read(8)
    except OSError as error:
        raise RecordingError(f"{path}: cannot read: {_reason(error)}") from None
    if head.startswith(NPZ_MAGIC):
        return _load_npz(path)
    if head.startswith(USD_MAGIC) or path.suffix.lower() in USD_SUFFIXES:
        return _load_usd(path)
    if head[:5] == OGAWA_MAGIC or path.suffix.lower() == ".abc":
        return _load_alembic(path)
    return _load_npz(path)


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[-1] if lines else type(error).__name__


def _load_npz(path: Path) -> RecordedRun:
    try:
        with open(path, "rb") as stream:
            head = stream.read(4)
    except OSError as error:
        raise RecordingError(f"{path}: cannot read: {_reason(error)}") from None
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
        raise RecordingError(f"{path}: corrupted NumPy archive: {_reason(error)}") from None
    return _checked(path, data)


def _alembic_failure(path: Path, error: BaseException) -> RecordingError:
    """The reader's message as one line about ``path``, the path said once."""
    message = _reason(error)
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


def _triangulated(counts: np.ndarray, indices: np.ndarray) -> np.ndarray:
    """(T, 3) triangles of polygons given as face sizes and their corners (fans)."""
    if counts.size and (counts == 3).all():
        return indices.reshape(-1, 3)
    triangles, start = [], 0
    for size in counts.tolist():
        corners = indices[start:start + size]
        triangles += [(corners[0], corners[k], corners[k + 1]) for k in range(1, size - 1)]
        start += size
    return np.asarray(triangles, dtype=np.int64).reshape(-1, 3)


def usd_failure_reason(error: BaseException) -> str:
    """Why usd-core failed, in a few words: its errors name the C++ function and source line
    first, and the quoted end says why."""
    found = re.findall(r"'([^']+)'", str(error))
    return found[-1] if found else _reason(error)


def _usd_failure(path: Path, error: BaseException) -> RecordingError:
    return RecordingError(f"{path}: corrupted USD stage: {usd_failure_reason(error)}")


def _load_usd(path: Path) -> RecordedRun:
    """Every mesh of a USD stage as one cloth of a recording, sampled at the time codes of the
    first mesh's points, named by display name (Velmar's stages keep the cloth's name there)."""
    try:
        from pxr import Tf, Usd, UsdGeom
    except ImportError:
        raise RecordingError(f"{path}: reading a USD stage needs usd-core: "
                             "pip install 'velmar[usd]'") from None
    try:
        stage = Usd.Stage.Open(str(path))
    except Tf.ErrorException as error:
        raise _usd_failure(path, error) from None
    if stage is None:
        raise RecordingError(f"{path}: corrupted USD stage: usd-core cannot open it")
    try:
        meshes = [UsdGeom.Mesh(p) for p in stage.Traverse() if p.IsA(UsdGeom.Mesh)]
        if not meshes:
            raise RecordingError(f"{path}: the USD stage holds no mesh")
        codes = list(meshes[0].GetPointsAttr().GetTimeSamples()) or [Usd.TimeCode.Default()]
        rate = stage.GetTimeCodesPerSecond()
    except Tf.ErrorException as error:
        raise _usd_failure(path, error) from None
    sampled = [c for c in codes if not isinstance(c, Usd.TimeCode)]
    if not (math.isfinite(rate) and rate > 0):
        raise RecordingError(f"{path}: its time codes per second ({rate:g}) are not > 0")
    unit = UsdGeom.GetStageMetersPerUnit(stage) if stage.HasAuthoredMetadata("metersPerUnit") \
        else 1.0  # Velmar's stages say 1 m a unit; USD's own fallback is the centimetre
    if not (math.isfinite(unit) and unit > 0):
        raise RecordingError(f"{path}: its metersPerUnit ({unit:g}) is not > 0")
    try:
        run = _usd_meshes(path, meshes, codes, sampled, rate)
        if unit != 1.0:  # positions in metres, as every recording holds them
            run.positions *= np.float32(unit)
        return run
    except Tf.ErrorException as error:  # crate values are read (and found damaged) lazily
        raise _usd_failure(path, error) from None


def _usd_points(path: Path, mesh, code) -> np.ndarray:
    value = mesh.GetPointsAttr().Get(code)
    if value is None:
        raise RecordingError(f"{path}: {mesh.GetPath()} has no points at time code {code}")
    return np.asarray(value, dtype=np.float32).reshape(-1, 3)


def _usd_meshes(path: Path, meshes, codes, sampled, rate) -> RecordedRun:
    parts, triangles, names, ranges, first = [], [], [], [], 0
    for mesh in meshes:
        frames = [_usd_points(path, mesh, codes[0])]
        count = len(frames[0])
        if len(codes) * (first + count) * 12 > MAX_POSITION_BYTES:
            raise RecordingError(f"{path}: {len(codes)} time codes of {first + count} points "
                                 "are too many to draw at once")
        frames += [_usd_points(path, mesh, code) for code in codes[1:]]
        if any(len(f) != count for f in frames):
            raise RecordingError(f"{path}: {mesh.GetPath()} changes its point count between "
                                 "time codes")
        counts = np.asarray(mesh.GetFaceVertexCountsAttr().Get() or [], dtype=np.int64)
        indices = np.asarray(mesh.GetFaceVertexIndicesAttr().Get() or [], dtype=np.int64)
        if counts.sum() != len(indices) or (counts < 3).any() or (
                indices.size and (indices.min() < 0 or indices.max() >= count)):
            raise RecordingError(f"{path}: {mesh.GetPath()} has faces that do not fit its "
                                 f"{count} points")
        parts.append(np.stack(frames))
        triangles.append(_triangulated(counts, indices) + first)
        names.append(mesh.GetPrim().GetDisplayName() or mesh.GetPrim().GetName())
        ranges.append((first, first + count))
        first += count
    if sampled:
        time_codes = np.asarray(sampled, dtype=np.float64)
        whole = np.allclose(time_codes, np.rint(time_codes), rtol=0.0, atol=1e-9)
        frame_numbers = (np.rint(time_codes).astype(np.int64) if whole
                         else np.arange(len(time_codes)))
        times = time_codes / rate
    else:
        frame_numbers, times = np.zeros(1, np.int64), np.zeros(1)
    return RecordedRun(path, np.concatenate(parts, axis=1), frame_numbers, times, float(rate),
                       np.concatenate(triangles), names, np.asarray(ranges, dtype=np.int64))


def obj_sequence_files(folder: Path) -> dict[str, list[tuple[int, Path]]]:
    """The OBJ files of ``velmar run --obj-dir`` in ``folder`` (regular files named
    ``<cloth>_<frame>.obj``): per cloth, (frame, path) sorted by frame."""
    try:
        entries = list(folder.iterdir())
    except OSError:
        return {}
    found: dict[str, list[tuple[int, Path]]] = {}
    for entry in entries:
        match = OBJ_SEQUENCE_NAME.fullmatch(entry.name)
        if match and entry.is_file():
            found.setdefault(match.group(1), []).append((int(match.group(2)), entry))
    return {name: sorted(items) for name, items in sorted(found.items())}


def _read_obj(path: Path) -> tuple[np.ndarray, np.ndarray, bytes]:
    """Vertices (V, 3), triangles (T, 3) from zero and the first line of one OBJ file."""
    try:
        text = files.read_regular(path, MAX_OBJ_BYTES, "OBJ file")
    except (OSError, ValueError) as error:
        raise RecordingError(f"{path}: cannot read: {_reason(error)}") from None
    try:
        mesh = objfile.parse(text)
        mesh.check()
    except objfile.ObjError as error:
        raise RecordingError(f"{path}: not an OBJ file Velmar can read: {error}") from None
    return (mesh.vertices.astype(np.float32), mesh.triangles(), text.split(b"\n", 1)[0])


def _header_time(header: bytes) -> tuple[int, float] | None:
    found = OBJ_HEADER.match(header)
    return (int(found.group(1)), float(found.group(2))) if found else None


def _rate_between(first: tuple[int, float] | None, last: tuple[int, float] | None) -> float | None:
    """Frames per second between two header lines' (frame, seconds), to the header's six
    digits; None without them."""
    if first is None or last is None or last[0] <= first[0] or last[1] <= first[1]:
        return None
    return float(f"{(last[0] - first[0]) / (last[1] - first[1]):.5g}")


def obj_sequence_rate(first: Path, last: Path) -> float | None:
    """The frame rate of an OBJ sequence from the header lines of its first and last files
    ("# Velmar ...: cloth 'c', frame N, T s"); None when they do not say."""
    try:
        heads = [files.read_head(path, 4096, "OBJ file").split(b"\n", 1)[0]
                 for path in (first, last)]
    except OSError:  # FileRefused included: a FIFO or device put in the folder's place
        return None
    return _rate_between(_header_time(heads[0]), _header_time(heads[1]))


def _obj_cloth(folder: Path, items: list[tuple[int, Path]], first: int):
    """One cloth of an OBJ sequence: its positions (F, V, 3), triangles from ``first`` and
    the files' header lines; RecordingError when its mesh changes between frames."""
    positions: list[np.ndarray] = []
    headers: list[bytes] = []
    topology = None
    for _, path in items:
        points, faces, header = _read_obj(path)
        if topology is None:
            topology = faces
            if len(items) * (first + len(points)) * 12 > MAX_POSITION_BYTES:
                raise RecordingError(f"{folder}: {len(items)} frames of {first + len(points)} "
                                     "vertices are too many to draw at once")
        elif len(points) != len(positions[0]) or not np.array_equal(faces, topology):
            raise RecordingError(f"{path}: its mesh differs from the sequence's first "
                                 f"({items[0][1].name})")
        positions.append(points)
        headers.append(header)
    assert topology is not None  # every cloth of a sequence has a file
    return np.stack(positions), topology + first, headers


def _load_obj_sequence(folder: Path, sequence: dict[str, list[tuple[int, Path]]]) -> RecordedRun:
    """An OBJ sequence folder (its ``obj_sequence_files``): every cloth's files, one per frame;
    all cloths at the same frames, each with one topology."""
    frame_sets = {name: [frame for frame, _ in items] for name, items in sequence.items()}
    first_name, numbers = next(iter(frame_sets.items()))
    for name, other in frame_sets.items():
        if other != numbers:
            raise RecordingError(
                f"{folder}: cloth '{first_name}' has {describe_frames(np.array(numbers))}, "
                f"cloth '{name}' {describe_frames(np.array(other))}: not one run's sequence")
    parts, triangles, ranges, first = [], [], [], 0
    headers: list[bytes] = []
    for items in sequence.values():
        positions, faces, headers = _obj_cloth(folder, items, first)
        parts.append(positions)
        triangles.append(faces)
        ranges.append((first, first + positions.shape[1]))
        first += positions.shape[1]
    # The last cloth's header lines say the rate (every cloth's files are of the same frames).
    rate = _rate_between(_header_time(headers[0]), _header_time(headers[-1]))
    fps = 60.0 if rate is None else rate
    frames = np.asarray(numbers, dtype=np.int64)
    return RecordedRun(folder, np.concatenate(parts, axis=1), frames, frames / fps, fps,
                       np.concatenate(triangles), list(sequence),
                       np.asarray(ranges, dtype=np.int64))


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
        raise RecordingError(f"{folder}: cannot read: {_reason(error)}") from None
    if not entries:
        raise RecordingError(f"{folder}: empty folder; give an NPZ or a batch run folder "
                             f"(OUT/<id> with {POSITIONS})")
    meta = None
    if (folder / META).is_file():
        try:
            meta = json.loads(files.read_regular(folder / META, MAX_META_BYTES, "meta file"))
        except (OSError, ValueError, RecursionError) as error:
            raise RecordingError(f"{folder / META}: cannot read: {_reason(error)}") from None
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


# --- pictures -------------------------------------------------------------------------------


def _scene_simulation(run: RecordedRun):
    """The run's scene built (not stepped), to draw its colliders and materials, with the scene
    particles each recorded particle is (None: the same order); (None, None) for a bare
    recording."""
    if run.scene is None:
        return None, None
    from .simulation import Simulation

    settings = (run.meta or {}).get("settings")
    engine_units = isinstance(settings, dict) and bool(settings.get("engine_units", False))
    try:
        sim = Simulation.from_scene(run.scene, fps=run.fps, engine_units=engine_units)
    except (OSError, RuntimeError, ValueError, KeyError, TypeError, IndexError) as error:
        raise RecordingError(f"{run.scene}: cannot load the run's scene: "
                             f"{_reason(error)}") from None
    count = len(sim.positions)
    if count == run.positions.shape[1]:
        return sim, None
    where = _scene_particles(sim, run)
    if where is None:
        raise RecordingError(f"{run.scene}: builds {count} particles, but "
                             f"{run.path.name} recorded {run.positions.shape[1]}: not the "
                             "scene of this recording")
    return sim, where


def _scene_particles(sim, run: RecordedRun) -> np.ndarray | None:
    """Where each recorded particle is among the scene's, matching cloths by name and particle
    count (caches leave out cloths without faces, such as collider-only helpers); None when a
    recorded cloth is not in the scene so."""
    where = []
    for name, (first, end) in zip(run.cloth_names, run.cloth_ranges.tolist()):
        if name not in sim.cloths:
            return None
        scene_first, scene_end = sim.cloth_range(name)
        if scene_end - scene_first != end - first:
            return None
        where.append(np.arange(scene_first, scene_end))
    if not where or sum(len(w) for w in where) != run.positions.shape[1]:
        return None
    return np.concatenate(where)


def frames_to_draw(run: RecordedRun, indices) -> list:
    """``velmar.preview`` frames of the recorded frames at ``indices`` (positions in the
    recording)."""
    from . import preview

    sim, where = _scene_simulation(run)
    if sim is not None:
        drawn = list(sim.cloths.values()) if where is None else [
            sim.cloths[name] for name in run.cloth_names]
        # The scene's other particles (helpers a cache leaves out) stay where the scene puts
        # them; snapshot copies what it draws, so one buffer serves every frame.
        full = sim.positions_copy()
    shots = []
    for k in indices:
        positions = np.asarray(run.positions[k], dtype=np.float64)
        if sim is not None:
            for name in sim._motions:  # keyframed colliders to where they were at this frame
                sim._motions.move(name, sim.colliders[name], int(run.frames[k]), sim.fps)
            if where is not None:
                full[where] = positions
                positions = full
            shots.append(preview.snapshot(sim.world, positions, drawn))
            continue
        frame = preview.Frame()
        for c, (first, end) in enumerate(run.cloth_ranges.tolist()):
            inside = ((run.triangles >= first) & (run.triangles < end)).all(axis=1)
            if first == end or not inside.any():
                continue
            front, back = preview.CLOTH_COLOURS[c % len(preview.CLOTH_COLOURS)]
            frame.meshes.append(preview.Mesh(positions[first:end],
                                             run.triangles[inside] - first, front, back))
        shots.append(frame)
    return shots
