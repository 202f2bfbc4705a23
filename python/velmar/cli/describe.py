"""What ``velmar info`` says about the files and folders Velmar writes beyond scenes, presets,
state files and Alembic caches: OBJ meshes, sweep files, a batch run's ``meta.json``, batch
manifests, batch output and run folders, OBJ sequence folders, NPZ recordings, USD stages and
the pictures of ``velmar preview``; and the layer's part of a scene (pins and the ``"velmar"``
section: seams, attachments, keyframes).

Each describer returns the text to print, the first line naming the path and what it is. A
file that is not what it claims raises ``DescribeError``, one line naming the path and why.
Here a file or folder is told apart and handed to its describer: meshes, recordings and
pictures (``describe_recordings``), what ``velmar batch`` reads and writes
(``describe_batch``), the layer's part of a scene (``describe_scene``).
"""

from __future__ import annotations

from pathlib import Path

from ..recordings.objsequence import obj_sequence_files
from ..recordings.readback import USD_MAGIC, USD_SUFFIXES
from .describe_batch import (MANIFESTS, META, POSITIONS, json_document, manifest, run_folder,
                             sweep_file, sweep_folder)
from .describe_common import DescribeError, failure_reason
from .describe_recordings import npz_summary, obj, obj_sequence, picture, usd_stage, video
from .describe_scene import scene_extension

__all__ = ["DescribeError", "file", "folder", "json_document", "npz_summary",
           "scene_extension"]


def file(path: Path, head: bytes) -> str | None:
    """The description of a file by its name and first bytes ``head``, or None when it is
    none of the kinds here (scenes, presets and the rest are described elsewhere)."""
    suffix = path.suffix.lower()
    if suffix == ".npz":
        raise DescribeError(f"{path}: not a NumPy archive (an NPZ is a zip archive; this file "
                            "does not start as one)")
    if suffix == ".obj":
        return obj(path)
    if suffix == ".toml":
        return sweep_file(path)
    if head.startswith(b"PAR1") or suffix == ".parquet" or suffix == ".csv":
        return manifest(path)
    if head.startswith(USD_MAGIC) or suffix in USD_SUFFIXES:
        return usd_stage(path)
    if head.startswith((b"\x89PNG", b"GIF8")):
        return picture(path)
    if head[4:8] == b"ftyp":
        return video(path)
    return None


def folder(path: Path) -> str:
    """A batch output folder, a batch run folder or an OBJ sequence folder."""
    try:
        entries = sorted(path.iterdir())
    except OSError as error:
        raise DescribeError(f"{path}: cannot read: {failure_reason(error)}") from None
    if not entries:
        raise DescribeError(f"{path}: empty folder")
    if (path / META).is_file() or (path / POSITIONS).is_file():
        return run_folder(path)
    runs = [p for p in entries if (p / META).is_file()]
    manifests = [path / m for m in MANIFESTS if (path / m).is_file()]
    if runs or manifests:
        return sweep_folder(path, runs, manifests)
    sequence = obj_sequence_files(path)
    if sequence:
        return obj_sequence(path, sequence)
    raise DescribeError(f"{path}: not a folder Velmar writes (a batch output folder with "
                        f"{MANIFESTS[0]}, a run folder with {META} or {POSITIONS}, or OBJ "
                        "files of velmar run --obj-dir)")
