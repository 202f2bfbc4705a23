"""What ``velmar info`` says about the files and folders Velmar writes beyond scenes, presets,
state files and Alembic caches: OBJ meshes, sweep files, a batch run's ``meta.json``, batch
manifests, batch output and run folders, OBJ sequence folders, NPZ recordings, USD stages and
the pictures of ``velmar preview``; and the layer's part of a scene (pins and the ``"velmar"``
section: seams, attachments, keyframes).

Each describer returns the text to print, the first line naming the path and what it is. A
file that is not what it claims raises ``DescribeError``, one line naming the path and why.
Large files are read by their headers where they have them (NPZ arrays, pictures); OBJ and
manifests are read whole, within the engine's limits.
"""

from __future__ import annotations

import json
import math
import zipfile
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from . import files, objfile
from .readback import (USD_MAGIC, USD_SUFFIXES, describe_frames, obj_sequence_files,
                       obj_sequence_rate, usd_failure_reason)

__all__ = ["DescribeError", "file", "folder", "json_document", "npz_summary",
           "scene_extension"]

# The engine reads no larger OBJ file; manifests and meta files are small.
MAX_OBJ_BYTES = objfile.MAX_OBJ_BYTES
MAX_TABLE_BYTES = 256 << 20
MAX_META_BYTES = 16 << 20
# Small NPZ members (frame numbers, names) are loaded to describe them; larger ones are not.
MAX_MEMBER_BYTES = 16 << 20
NPY_HEADER_BYTES = 10_000
# Folders and stages list this many entries, then say how many more there are.
MAX_LISTED = 20
POSITIONS, META, SCENE, CACHE = "positions.npz", "meta.json", "scene.json", "cache.abc"
MANIFESTS = ("manifest.parquet", "manifest.csv")


class DescribeError(ValueError):
    """A file or folder that cannot be described as what it is; one line."""


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[-1] if lines else type(error).__name__


def _vector(values) -> str:
    return "(" + ", ".join(f"{float(v):g}" for v in values) + ")"


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def _value(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)


def _read(path: Path, limit: int, what: str) -> bytes:
    try:
        return files.read_regular(path, limit, what)
    except files.FileRefused as error:
        raise DescribeError(f"{path}: cannot read: {error.reason}") from None
    except OSError as error:
        raise DescribeError(f"{path}: cannot read: {_reason(error)}") from None


# --- files -------------------------------------------------------------------------------------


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
        return _video(path)
    return None


def obj(path: Path) -> str:
    """An OBJ mesh (the engine's exports, or any other): objects, vertices, faces, bounds."""
    data = _read(path, MAX_OBJ_BYTES, "mesh file")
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
        lines.append(f"  bounds: {_vector(points.min(axis=0))} to {_vector(points.max(axis=0))}")
    return "\n".join(lines)


def sweep_file(path: Path) -> str:
    """A sweep file: its runs, their settings and the values each parameter takes."""
    from .sweep import SweepError, load_sweep

    try:
        sweep = load_sweep(path)
    except SweepError as error:
        raise DescribeError(f"{path}: unusable sweep file: {error}") from None
    options = sweep.options
    mode = options.get("mode", "grid")
    lines = [f"{path}: sweep {sweep.name!r}, {_plural(len(sweep.runs), 'run')} ({mode}), "
             f"base scene {options.get('scene')}"]
    every = sweep.record_every
    limit = f"{sweep.time_limit:g} s" if sweep.time_limit is not None else "none"
    lines.append(f"  {options.get('frames', 60)} frames at {float(options.get('fps', 60)):g} "
                 f"fps, positions {'every frame' if every == 1 else f'every {every} frames'}"
                 f", Alembic {'yes' if sweep.abc else 'no'}, time limit {limit}, "
                 f"{'engine units' if sweep.engine_units else 'fabric model'}")
    values: dict[str, list[str]] = {}
    for run in sweep.runs:
        for name, value in run.parameters.items():
            shown = _value(value)
            if shown not in values.setdefault(name, []):
                values[name].append(shown)
    lines.append(f"  parameters: {len(values) or 'none'}")
    for name, shown in values.items():
        more = f", ... ({len(shown)} values)" if len(shown) > 6 else ""
        lines.append(f"    {name}: {', '.join(shown[:6])}{more}")
    return "\n".join(lines)


def _meta_lines(meta: dict[str, Any]) -> list[str]:
    """The body of a run record (meta.json), indented."""
    params = meta.get("parameters")
    lines = []
    if isinstance(params, dict):
        lines.append("  parameters: " + (", ".join(f"{k}={_value(v)}" for k, v in params.items())
                                         or "none"))
    settings = meta.get("settings") if isinstance(meta.get("settings"), dict) else {}
    every = settings.get("record_every")
    recorded = meta.get("recorded_frames")
    fps = meta.get("fps")
    parts = [f"{meta.get('frames')} frames at "
             f"{f'{fps:g}' if isinstance(fps, (int, float)) else fps} fps"]
    if recorded is not None:
        parts.append(f"{recorded} recorded" + (f" (every {every})" if every else ""))
    if meta.get("particles") is not None:
        parts.append(f"{meta['particles']} particles")
    lines.append("  " + ", ".join(parts))
    timings = [(label, meta.get(key)) for label, key in (
        ("build", "seconds_build"), ("simulate", "seconds_simulate"), ("total", "seconds_total"))]
    shown = [f"{label} {value:.3g} s" for label, value in timings
             if isinstance(value, (int, float))]
    if isinstance(meta.get("ms_per_frame"), (int, float)):
        shown.append(f"{meta['ms_per_frame']:.3g} ms/frame")
    if shown:
        lines.append("  time: " + ", ".join(shown))
    if meta.get("engine_version"):
        lines.append(f"  velmar {meta['engine_version']} on {meta.get('host', '?')}, process "
                     f"{meta.get('pid', '?')}")
    return lines


def _is_meta(doc: Any) -> bool:
    return isinstance(doc, dict) and "type" not in doc and {"id", "status", "parameters"} <= \
        set(doc)


def _meta_status(meta: dict[str, Any]) -> str:
    status = str(meta.get("status"))
    return status if status == "ok" or not meta.get("reason") else f"{status}: {meta['reason']}"


def json_document(path: Path, doc: Any) -> str | None:
    """A JSON document that is no scene or preset: a batch run's meta.json; None otherwise."""
    if not _is_meta(doc):
        return None
    return "\n".join([f"{path}: batch run {doc['id']} (run {doc.get('index', '?')} of its "
                      f"sweep), {_meta_status(doc)}"] + _meta_lines(doc))


def _manifest_rows(path: Path) -> list[dict[str, Any]] | None:
    """The rows of a manifest, or None when a Parquet one cannot be read without pyarrow."""
    data = _read(path, MAX_TABLE_BYTES, "manifest")
    if data.startswith(b"PAR1"):
        try:
            import pyarrow as pa
            import pyarrow.parquet as pq
        except ImportError:
            return None
        try:
            return pq.read_table(pa.BufferReader(data)).to_pylist()
        except (OSError, ValueError, pa.ArrowException) as error:
            raise DescribeError(f"{path}: corrupted Parquet manifest: {_reason(error)}") \
                from None
    import csv
    import io

    try:
        return list(csv.DictReader(io.StringIO(data.decode("utf-8"))))
    except (UnicodeDecodeError, csv.Error) as error:
        raise DescribeError(f"{path}: not a batch manifest: {_reason(error)}") from None


def manifest(path: Path) -> str:
    """A batch manifest (Parquet or CSV): runs by status, parameters, speed, failures."""
    rows = _manifest_rows(path)
    size = path.stat().st_size
    if rows is None:
        return (f"{path}: Parquet file, {size} bytes\n  (reading a batch manifest needs pyarrow: "
                "pip install 'velmar[batch]')")
    if rows and not {"id", "status"} <= set(rows[0]):
        raise DescribeError(f"{path}: not a batch manifest (no id and status columns)")
    if not rows and path.suffix.lower() == ".csv" and size:
        raise DescribeError(f"{path}: not a batch manifest (no rows)")
    counts: dict[str, int] = {}
    for row in rows:
        counts[str(row["status"])] = counts.get(str(row["status"]), 0) + 1
    status = ", ".join(f"{n} {s}" for s, n in sorted(counts.items()))
    lines = [f"{path}: batch manifest, {_plural(len(rows), 'run')}" + (f": {status}" if status
                                                                        else "")]
    params = [c.removeprefix("param.") for c in (rows[0] if rows else {}) if
              c.startswith("param.")]
    lines.append(f"  parameters: {', '.join(params) or 'none'}")
    speeds = []
    for row in rows:
        try:
            speeds.append(float(row.get("ms_per_frame")))
        except (TypeError, ValueError):
            pass
    speeds = [s for s in speeds if math.isfinite(s)]
    if speeds:
        lines.append(f"  ms per frame: {min(speeds):.3g} to {max(speeds):.3g} (median "
                     f"{float(np.median(speeds)):.3g})")
    failed = [row for row in rows if str(row["status"]) != "ok"]
    for row in failed[:MAX_LISTED]:
        lines.append(f"  {row['status']}: {row['id']}: {row.get('reason') or 'no reason given'}")
    if len(failed) > MAX_LISTED:
        lines.append(f"  ... and {len(failed) - MAX_LISTED} more not ok")
    return "\n".join(lines)


def usd_stage(path: Path) -> str:
    """A USD stage: its time codes and, with usd-core, every mesh and its samples."""
    size = path.stat().st_size
    try:
        from pxr import Tf, Usd, UsdGeom
    except ImportError:
        return (f"{path}: USD stage, {size} bytes\n  (usd-core lists its meshes and time "
                "samples: pip install 'velmar[usd]')")
    try:
        stage = Usd.Stage.Open(str(path))
        if stage is None:
            raise DescribeError(f"{path}: corrupted USD stage: usd-core cannot open it")
        return _usd_lines(path, size, stage, UsdGeom)
    except Tf.ErrorException as error:  # crate values are read (and found damaged) lazily
        raise DescribeError(f"{path}: corrupted USD stage: "
                            f"{usd_failure_reason(error)}") from None


def _usd_lines(path: Path, size: int, stage, UsdGeom) -> str:
    kind = "binary" if stage.GetRootLayer().GetFileFormat().formatId == "usdc" else "text"
    lines = [f"{path}: USD stage ({kind}), {size} bytes, up axis {UsdGeom.GetStageUpAxis(stage)}, "
             f"{UsdGeom.GetStageMetersPerUnit(stage):g} m per unit"]
    rate = stage.GetTimeCodesPerSecond()
    if stage.HasAuthoredTimeCodeRange():
        start, end = stage.GetStartTimeCode(), stage.GetEndTimeCode()
        span = f" ({(end - start) / rate:.4g} s)" if rate > 0 else ""
        lines.append(f"  time codes {start:g} to {end:g} at {rate:g} per second{span}")
    meshes = [UsdGeom.Mesh(p) for p in stage.Traverse() if p.IsA(UsdGeom.Mesh)]
    lines.append(f"  meshes: {len(meshes)}")
    for mesh in meshes[:MAX_LISTED]:
        points = mesh.GetPointsAttr()
        sampled = points.GetNumTimeSamples()
        count = len((points.Get(points.GetTimeSamples()[0]) if sampled else points.Get()) or [])
        faces = len(mesh.GetFaceVertexCountsAttr().Get() or [])
        extras = [name for name, present in (
            ("UVs", UsdGeom.PrimvarsAPI(mesh).GetPrimvar("st").IsDefined()),
            ("normals", mesh.GetNormalsAttr().HasAuthoredValue())) if present]
        name = mesh.GetPrim().GetDisplayName()
        lines.append(f"    {mesh.GetPath()}{f' ({name})' if name else ''}: {count} points, "
                     f"{faces} faces, {_plural(sampled, 'time sample')}"
                     + "".join(f", {e}" for e in extras))
    if len(meshes) > MAX_LISTED:
        lines.append(f"    ... and {len(meshes) - MAX_LISTED} more")
    return "\n".join(lines)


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
        raise DescribeError(f"{path}: corrupted picture: {_reason(error)}") from None
    return "\n".join(lines)


def _video(path: Path) -> str:
    """An MP4 of velmar preview: size, length and rate, from ffmpeg's reading of its header."""
    import imageio_ffmpeg

    size = path.stat().st_size
    reader = imageio_ffmpeg.read_frames(str(path))
    try:
        meta = next(reader)
    except (OSError, RuntimeError, StopIteration, ValueError) as error:
        raise DescribeError(f"{path}: corrupted video: {_reason(error)}") from None
    finally:
        reader.close()
    width, height = meta.get("size", (0, 0))
    return (f"{path}: MP4 video ({meta.get('codec', '?')}), {width}x{height}, {size} bytes\n"
            f"  {meta.get('duration', 0):g} s at {meta.get('fps', 0):g} frames per second")


# --- NPZ recordings --------------------------------------------------------------------------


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
        raise DescribeError(f"{path}: corrupted NumPy archive: {_reason(error)}") from None
    line = f"  Velmar recording, {_plural(count, 'frame')}"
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


# --- folders -----------------------------------------------------------------------------------


def folder(path: Path) -> str:
    """A batch output folder, a batch run folder or an OBJ sequence folder."""
    try:
        entries = sorted(path.iterdir())
    except OSError as error:
        raise DescribeError(f"{path}: cannot read: {_reason(error)}") from None
    if not entries:
        raise DescribeError(f"{path}: empty folder")
    if (path / META).is_file() or (path / POSITIONS).is_file():
        return _run_folder(path)
    runs = [p for p in entries if (p / META).is_file()]
    manifests = [path / m for m in MANIFESTS if (path / m).is_file()]
    if runs or manifests:
        return _sweep_folder(path, runs, manifests)
    sequence = obj_sequence_files(path)
    if sequence:
        return _obj_sequence(path, sequence)
    raise DescribeError(f"{path}: not a folder Velmar writes (a batch output folder with "
                        f"{MANIFESTS[0]}, a run folder with {META} or {POSITIONS}, or OBJ "
                        "files of velmar run --obj-dir)")


def _load_meta(path: Path) -> dict[str, Any]:
    try:
        meta = json.loads(_read(path, MAX_META_BYTES, "meta file"))
    except (ValueError, RecursionError) as error:
        raise DescribeError(f"{path}: not valid JSON: {_reason(error)}") from None
    if not _is_meta(meta):
        raise DescribeError(f"{path}: not the meta file of a batch run")
    return meta


def _run_folder(path: Path) -> str:
    lines = [f"{path}: batch run folder"]
    if (path / META).is_file():
        meta = _load_meta(path / META)
        lines[0] += f" of run {meta['id']}, {_meta_status(meta)}"
        lines += _meta_lines(meta)
    if (path / POSITIONS).is_file():
        lines.append(f"  {POSITIONS}:")
        summary = npz_summary(path / POSITIONS)
        lines += ["  " + line for line in summary.splitlines()] or ["    no Velmar positions"]
    if (path / SCENE).is_file():
        lines.append(f"  {SCENE}: the scene as run")
    if (path / CACHE).is_file():
        lines.append(f"  {CACHE}: Alembic cache, {(path / CACHE).stat().st_size} bytes")
    return "\n".join(lines)


def _sweep_folder(path: Path, runs: list[Path], manifests: list[Path]) -> str:
    from .batch import SweepResult
    from .batch import summary_table

    metas = []
    broken = 0
    for run in runs:
        try:
            metas.append(_load_meta(run / META))
        except DescribeError:
            broken += 1
    counts: dict[str, int] = {}
    for meta in metas:
        counts[str(meta.get("status"))] = counts.get(str(meta.get("status")), 0) + 1
    status = ", ".join(f"{n} {s}" for s, n in sorted(counts.items()))
    lines = [f"{path}: batch output folder, {_plural(len(runs), 'run')}"
             + (f": {status}" if status else "")
             + (f", {broken} with an unreadable meta.json" if broken else "")]
    lines.append("  manifest: " + (", ".join(m.name for m in manifests) or
                                   "none yet (velmar batch writes it when the sweep ends)"))
    if metas:
        metas.sort(key=lambda m: (m.get("index", 0) if isinstance(m.get("index"), int) else 0))
        shown = [dict(m, reason=m.get("reason") or "") for m in metas[:MAX_LISTED]]
        table = summary_table(SweepResult(path, shown, manifests[0] if manifests else path, 0))
        lines += ["  " + line for line in table.splitlines()]
        if len(metas) > MAX_LISTED:
            lines.append(f"  ... and {len(metas) - MAX_LISTED} more runs")
    return "\n".join(lines)


def _obj_sequence(path: Path, sequence: dict[str, list[tuple[int, Path]]]) -> str:
    frames = {name: [frame for frame, _ in items] for name, items in sequence.items()}
    first = next(iter(sequence.values()))
    rate = obj_sequence_rate(first[0][1], first[-1][1])
    count = sum(len(items) for items in sequence.values())
    lines = [f"{path}: OBJ sequence (velmar run --obj-dir), {_plural(count, 'file')}, "
             f"{_plural(len(frames), 'cloth')}"
             + (f", {rate:g} fps" if rate is not None else "")]
    for name, numbers in list(frames.items())[:MAX_LISTED]:
        lines.append(f"  {name}: {describe_frames(np.array(numbers))}")
    if len(frames) > MAX_LISTED:
        lines.append(f"  ... and {len(frames) - MAX_LISTED} more cloths")
    return "\n".join(lines)


# --- the layer's part of a scene ---------------------------------------------------------------


def _particles(spec: dict[str, Any], cloth_key: str, edge_key: str, indices_key: str,
               grids: dict[str, tuple[int, int]]) -> str:
    """How a seam side or attachment names its particles: an edge and its length, or a list."""
    if isinstance(spec.get(indices_key), list):
        return f"{len(spec[indices_key])} listed particles"
    edge = spec.get(edge_key)
    rows, cols = grids.get(spec.get(cloth_key), (None, None))
    length = {"top": cols, "bottom": cols, "left": rows, "right": rows}.get(edge)
    return f"{edge} edge" + (f" ({length} particles)" if length is not None else "")


def scene_extension(path: Path, doc: dict[str, Any]) -> str:
    """The lines a scene's description gets for what the velmar layer applies: each fabric's
    pins, and the "velmar" section's seams, attachments and collider keyframes. Empty when
    the scene has none."""
    fabrics = [f for f in doc.get("fabrics", []) if isinstance(f, dict)] \
        if isinstance(doc.get("fabrics"), list) else []
    grids = {}
    lines = []
    pins = []
    for k, fabric in enumerate(fabrics):
        name = fabric.get("name", f"fabric {k}")
        if fabric.get("type", "grid") == "grid":
            grids[name] = (fabric.get("rows", 10), fabric.get("cols", 10))
        setting = fabric.get("pins")
        if isinstance(setting, dict) and setting.get("mode", "none") != "none":
            pins.append(f"    {name}: {setting.get('mode')}, compliance "
                        f"{setting.get('compliance', 0.0)}, threshold "
                        f"{setting.get('threshold', 0.1)} m")
    if pins:
        lines += ["  pins:"] + pins
    section = doc.get("velmar")
    if section is None:
        return "\n".join(lines)
    if not isinstance(section, dict):
        raise DescribeError(f"{path}: the \"velmar\" section must be an object")

    def entries(key):
        found = section.get(key, [])
        if not isinstance(found, list) or not all(isinstance(e, dict) for e in found):
            raise DescribeError(f"{path}: \"velmar\" section: \"{key}\" must be a list of "
                                "objects")
        return found

    seams = entries("seams")
    attachments = entries("attachments")
    animations = section.get("animations", {})
    if not isinstance(animations, dict):
        raise DescribeError(f"{path}: \"velmar\" section: \"animations\" must be an object of "
                            "collider names and keyframe lists")
    if seams:
        lines.append(f"  seams: {len(seams)}")
        for seam in seams:
            a = _particles(seam, "a", "a_edge", "a_indices", grids)
            b = _particles(seam, "b", "b_edge", "b_indices", grids)
            lines.append(f"    {seam.get('a')} {a} to {seam.get('b')} {b}, compliance "
                         f"{seam.get('compliance', 0.0)}")
    if attachments:
        lines.append(f"  attachments: {len(attachments)}")
        for spec in attachments:
            held = _particles(spec, "cloth", "edge", "indices", grids)
            lines.append(f"    {spec.get('cloth')} {held} held by {spec.get('collider')}, "
                         f"compliance {spec.get('compliance', 0.0)}")
    if animations:
        lines.append(f"  keyframed colliders: {len(animations)}")
        for collider, keys in animations.items():
            if not isinstance(keys, list) or not all(
                    isinstance(key, list) and len(key) in (2, 3) for key in keys) or not keys:
                raise DescribeError(f"{path}: \"velmar\" section: the animation of {collider!r} "
                                    "must be a list of keyframes [frame, position(, rotation)]")
            try:
                ordered = sorted(keys, key=lambda key: float(key[0]))
                first, last = ordered[0], ordered[-1]
                text = (f"    {collider}: {_plural(len(keys), 'keyframe')}, frames "
                        f"{first[0]} to {last[0]}, from {_vector(first[1])} to "
                        f"{_vector(last[1])}")
            except (TypeError, ValueError):
                raise DescribeError(f"{path}: \"velmar\" section: the animation of "
                                    f"{collider!r} holds a keyframe that is not [frame, "
                                    "[x, y, z](, rotation)]") from None
            lines.append(text + (", with rotations" if any(len(k) == 3 for k in keys) else ""))
    return "\n".join(lines)
