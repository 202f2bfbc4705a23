"""OBJ sequence folders (``velmar run --obj-dir``) read back: one OBJ file per cloth per frame,
``<cloth>_<frame>.obj``, each opened by the header line the writer puts first."""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

from .. import files
from . import objfile
from .errors import RecordingError, reason
from .recorded import MAX_POSITION_BYTES, RecordedRun, describe_frames

__all__ = ["obj_sequence_files", "obj_sequence_rate", "load_obj_sequence"]


# The files of velmar run --obj-dir: <cloth>_<frame>.obj, and the header line each begins with.
OBJ_SEQUENCE_NAME = re.compile(r"(.+)_(\d{5,})\.obj")
OBJ_HEADER = re.compile(rb"# Velmar [^\n]*, frame (\d+), ([0-9.eE+-]+) s")
MAX_OBJ_BYTES = objfile.MAX_OBJ_BYTES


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
        raise RecordingError(f"{path}: cannot read: {reason(error)}") from None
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


def load_obj_sequence(folder: Path, sequence: dict[str, list[tuple[int, Path]]]) -> RecordedRun:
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
