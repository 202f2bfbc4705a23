"""``velmar info`` on meshes and recordings: OBJ meshes, NPZ recordings, USD stages, OBJ sequence
folders and the pictures of ``velmar preview``. Large files are read by their headers where they
have them (NPZ arrays, pictures); an OBJ file is read whole, within the engine's limits."""

from __future__ import annotations

import math
import zipfile
import zlib
from pathlib import Path

import numpy as np

from ..recordings import objfile
from ..recordings.objsequence import obj_sequence_rate
from ..recordings.recorded import describe_frames
from ..recordings.errors import RecordingError
from .describe_common import (MAX_LISTED, DescribeError, failure_reason, plural, read_bounded,
                              vector_text)

__all__ = ["obj", "usd_stage", "picture", "video", "npz_summary", "obj_sequence"]


# The engine reads no larger OBJ file; manifests and meta files are small.
MAX_OBJ_BYTES = objfile.MAX_OBJ_BYTES
# Small NPZ members (frame numbers, names) are loaded to describe them; larger ones are not.
MAX_MEMBER_BYTES = 16 << 20
NPY_HEADER_BYTES = 10_000


def obj(path: Path) -> str:
    """An OBJ mesh (the engine's exports, or any other): objects, vertices, faces, bounds."""
    data = read_bounded(path, MAX_OBJ_BYTES, "mesh file")
    try:
        mesh = objfile.parse(data)
        mesh.check()
    except objfile.ObjError as error:
        raise DescribeError(f"{path}: corrupted OBJ: {error}") from None
    names = mesh.objects
    vertices, faces = len(mesh.vertices), len(mesh.face_sizes)
    triangles = int((mesh.face_sizes - 2).sum())
    largest = int(mesh.face_sizes.max(initial=0))
    size = path.stat().st_size
    lines = [f"{path}: OBJ mesh, {size} bytes",
             f"  objects: {len(names) or 1}" + (f": {', '.join(names[:MAX_LISTED])}" if names
                                               else " (no name)"),
             f"  vertices: {vertices}, UVs (vt): {len(mesh.uvs)}, normals (vn): "
             f"{mesh.normal_count}"]
    shape = ("triangles" if largest <= 3 else
             f"{triangles} triangles once split, the largest face {largest} corners")
    lines.append(f"  faces: {faces}" + (f" ({shape})" if faces else ""))
    if vertices:
        points = mesh.vertices
        lines.append(f"  bounds: {vector_text(points.min(axis=0))} to {vector_text(points.max(axis=0))}")
    return "\n".join(lines)


def usd_stage(path: Path) -> str:
    """A USD stage: its time codes and, with usd-core, every mesh and its samples (read in a
    watched child, confined to the stage's folder: ``velmar.recordings.stages``)."""
    size = path.stat().st_size
    try:
        import pxr  # noqa: F401
    except ImportError:
        return (f"{path}: USD stage, {size} bytes\n  (usd-core lists its meshes and time "
                "samples: pip install 'velmar[usd]')")
    from ..recordings import stages

    try:
        return stages.description(path, size)
    except RecordingError as error:
        raise DescribeError(str(error)) from None


def picture(path: Path) -> str:
    """A PNG or GIF of velmar preview: size, and for an animation its frames and rate."""
    size = path.stat().st_size
    from PIL import Image

    try:
        with Image.open(path) as image:
            image.verify()  # every chunk and checksum: a damaged file is said to be one
        with Image.open(path) as image:
            width, height = image.size
            count = getattr(image, "n_frames", 1)
            lines = [f"{path}: {image.format} picture, {width}x{height}, {size} bytes"]
            if count > 1:
                total = 0
                for k in range(count):
                    image.seek(k)
                    total += image.info.get("duration", 0)
                rate = f", {1000 * count / total:.3g} frames per second" if total else ""
                lines.append(f"  {count} frames, {total / 1000:g} s{rate}")
    except MemoryError:
        raise
    except Exception as error:  # Pillow's decoders fail on a damaged file in many ways
        raise DescribeError(f"{path}: corrupted picture: {failure_reason(error)}") from None
    return "\n".join(lines)


def video(path: Path) -> str:
    """An MP4 of velmar preview: size, length and rate, from ffmpeg's reading of its header."""
    import imageio_ffmpeg

    size = path.stat().st_size
    reader = imageio_ffmpeg.read_frames(str(path))
    try:
        meta = next(reader)
    except (OSError, RuntimeError, StopIteration, ValueError) as error:
        raise DescribeError(f"{path}: corrupted video: {failure_reason(error)}") from None
    finally:
        reader.close()
    width, height = meta.get("size", (0, 0))
    return (f"{path}: MP4 video ({meta.get('codec', '?')}), {width}x{height}, {size} bytes\n"
            f"  {meta.get('duration', 0):g} s at {meta.get('fps', 0):g} frames per second")


def _npy_header(member) -> tuple[tuple, np.dtype] | None:
    from numpy.lib import format as npy

    if member.read(6) != b"\x93NUMPY":
        return None
    version = tuple(member.read(2))
    if version == (1, 0):
        shape, _, dtype = npy.read_array_header_1_0(member, max_header_size=NPY_HEADER_BYTES)
    elif version in ((2, 0), (3, 0)):
        shape, _, dtype = npy.read_array_header_2_0(member, max_header_size=NPY_HEADER_BYTES)
    else:
        return None
    return tuple(shape), np.dtype(dtype)


def npz_summary(path: Path) -> str:
    """What an NPZ of ``velmar run --npz`` or ``velmar batch`` holds, after its member list:
    frames, time, particles, cloths; empty for an archive without Velmar's ``positions``."""
    try:
        with zipfile.ZipFile(path) as archive:
            headers = {}
            for info in archive.infolist():
                if info.filename.endswith(".npy") and not info.flag_bits & 0x1:
                    with archive.open(info) as member:
                        found = _npy_header(member)
                    if found is not None:
                        headers[info.filename[:-4]] = found
            positions = headers.get("positions")
            if positions is None or len(positions[0]) != 3 or positions[0][2] != 3:
                return ""
            count, particles = positions[0][:2]

            def small(name):
                shape, dtype = headers.get(name, ((), None))
                if dtype is None or math.prod(shape) * dtype.itemsize > MAX_MEMBER_BYTES:
                    return None
                with archive.open(f"{name}.npy") as member:
                    return np.lib.format.read_array(member, allow_pickle=False)

            frames = small("frames")
            fps = small("fps")
            names = small("cloth_names")
            ranges = small("cloth_ranges")
            triangles = headers.get("triangles", ((0,), None))[0]
    except (OSError, ValueError, EOFError, RuntimeError, NotImplementedError, OverflowError,
            SyntaxError, MemoryError, zlib.error, zipfile.BadZipFile) as error:
        raise DescribeError(f"{path}: corrupted NumPy archive: {failure_reason(error)}") from None
    line = f"  Velmar recording, {plural(count, 'frame')}"
    if frames is not None and frames.shape == (count,) and frames.dtype.kind in "iu":
        line = f"  Velmar recording of {describe_frames(frames.astype(np.int64))} ({count})"
    rate = float(fps) if fps is not None and fps.size == 1 and fps.dtype.kind in "fiu" else None
    if rate and math.isfinite(rate) and rate > 0:
        line += f" at {rate:g} fps"
        if frames is not None and frames.shape == (count,) and count > 1:
            line += f", {float(frames[-1] - frames[0]) / rate:.4g} s"
    line += f"; {particles} particles, {triangles[0] if triangles else 0} triangles"
    lines = [line]
    if names is not None and ranges is not None and ranges.shape == (len(names), 2):
        cloths = [f"{n} ({int(b) - int(a)} particles)" for n, (a, b) in zip(names, ranges)]
        lines.append(f"  cloths: {', '.join(cloths[:MAX_LISTED])}"
                     + (f", ... ({len(cloths)} cloths)" if len(cloths) > MAX_LISTED else ""))
    return "\n".join(lines)


def obj_sequence(path: Path, sequence: dict[str, list[tuple[int, Path]]]) -> str:
    frames = {name: [frame for frame, _ in items] for name, items in sequence.items()}
    first = next(iter(sequence.values()))
    rate = obj_sequence_rate(first[0][1], first[-1][1])
    count = sum(len(items) for items in sequence.values())
    lines = [f"{path}: OBJ sequence (velmar run --obj-dir), {plural(count, 'file')}, "
             f"{plural(len(frames), 'cloth')}"
             + (f", {rate:g} fps" if rate is not None else "")]
    for name, numbers in list(frames.items())[:MAX_LISTED]:
        lines.append(f"  {name}: {describe_frames(np.array(numbers))}")
    if len(frames) > MAX_LISTED:
        lines.append(f"  ... and {len(frames) - MAX_LISTED} more cloths")
    return "\n".join(lines)
