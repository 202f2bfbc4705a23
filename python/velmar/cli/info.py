"""``velmar info``: describe a scene, a material or physics preset, a state file, an Alembic
cache or an NPZ archive, and through ``describe`` every other file and folder velmar
writes. Reads headers, never whole arrays, and bounds what it does read; a state file is
described by the engine, which checks its checksum as it does when loading."""

from __future__ import annotations

import argparse
import json
import os
import zipfile
from pathlib import Path

from .errors import EXIT_OK, input_error, one_line, reason
from .presets import cmd_presets, describe_material

__all__ = ["add_parser", "cmd_info"]

OGAWA_MAGIC = b"Ogawa"
NPZ_MAGIC = b"PK\x03\x04"
# info reads headers, never whole arrays, and bounds what it does read.
NPY_HEADER_BYTES = 10_000
MAX_NPZ_MEMBERS = 1000
MAX_JSON_BYTES = 256 << 20
MAX_CHECKSUM_BYTES = 1 << 30
MAX_ALEMBIC_OBJECTS = 200


def add_parser(commands) -> None:
    info = commands.add_parser("info", help="describe a scene, preset, state file or cache, "
                                            "or any other file or folder velmar writes")
    info.add_argument("file", metavar="FILE", help="a file, a batch output or run folder, an "
                                                   "OBJ sequence folder, or a preset's name")
    info.set_defaults(handler=cmd_info)


def _vector(values):
    return "(" + ", ".join(f"{float(v):g}" for v in values) + ")"


def _describe_physics(doc):
    lines = [f"  substeps    {doc.get('substeps', 10)}",
             f"  iterations  {doc.get('iterations', 2)}"]
    if "gravity" in doc:
        lines.append(f"  gravity     {_vector(doc['gravity'])} m/s^2")
    if isinstance(doc.get("collision"), dict):
        lines.append(f"  thickness   {doc['collision'].get('thickness', 0.02)} m")
    environment = doc.get("environment")
    if isinstance(environment, dict):
        if "wind" in environment:
            lines.append(f"  wind        {_vector(environment['wind'])} m/s")
        if "air_density" in environment:
            lines.append(f"  air density {environment['air_density']}")
    return "\n".join(lines)


def _info_json(path: Path, doc) -> str:
    kind = doc.get("type") if isinstance(doc, dict) else None
    if kind == "material" or (isinstance(doc, dict) and "compliance" in doc and kind is None):
        return f"{path}: material preset {doc.get('name', path.stem)!r}\n" + describe_material(
            doc)
    if kind == "physics":
        return f"{path}: physics preset {doc.get('name', path.stem)!r}\n" + _describe_physics(
            doc)
    if kind == "scene":
        return _info_scene(path, doc)
    raise input_error(f"{path}: JSON, but not a scene, material or physics preset "
                       f"(type {kind!r})")


def _info_scene(path: Path, doc) -> str:
    import _velmar_core as vc

    try:
        header = vc.SceneLoader.get_scene_header(str(path))
    except (RuntimeError, ValueError, KeyError) as e:
        raise input_error(f"{path}: corrupted scene: {e}") from e
    lines = [f"{path}: scene {header.name!r} (version {header.version:g}), physics "
             f"{header.physics_preset}"]
    physics = doc.get("physics")
    if isinstance(physics, dict):
        lines.append(_describe_physics(physics))
    lines.append(f"  fabrics: {len(header.fabrics)}")
    for fabric in header.fabrics:
        shape = (f"grid {fabric.rows} x {fabric.cols}, spacing {fabric.spacing:g} m"
                 if fabric.type == "grid" else f"mesh {fabric.source}")
        lines.append(f"    {fabric.name}: {shape}, material {fabric.material}, "
                     f"pins {fabric.pin_mode}")
    lines.append(f"  colliders: {len(header.colliders)}")
    for collider in header.colliders:
        lines.append(f"    {collider.name}: {collider.type} {collider.summary}".rstrip())
    return "\n".join(lines)


def _info_state(path: Path) -> str:
    import _velmar_core as vc

    try:
        info = vc.StateSerializer.read_state_info(str(path), checksum_limit=MAX_CHECKSUM_BYTES)
    except ValueError as e:
        raise input_error(f"{path}: corrupted state file: {e}") from e
    except RuntimeError as e:
        raise input_error(f"{path}: cannot read: {e}") from e
    checked = {"ok": "ok", "wrong": "WRONG (the file is damaged)"}.get(
        info.checksum, f"not checked (larger than {MAX_CHECKSUM_BYTES >> 30} GiB)")
    lines = [f"{path}: state file, version {info.version}, frame {info.frame}, time "
             f"{info.timestamp:g} s, {info.particle_count} particles, {info.size} bytes, "
             f"checksum {checked}"]
    if not info.complete:
        lines.append("  (the file ends early: the rest cannot be read)")
        return "\n".join(lines)
    lines.append(f"  gravity {_vector(info.gravity)} m/s^2, wind {_vector(info.wind)} m/s, "
                 f"air density {info.air_density:g}, thickness {info.thickness:g} m")
    lines.append(f"  colliders: {len(info.colliders)}")
    for collider in info.colliders:
        lines.append(f"    {collider.name or '(unnamed)'}: {collider.type} at "
                     f"{_vector(collider.position)}, friction {collider.friction:g}")
    lines.append(f"  constraints: {info.constraint_count}")
    return "\n".join(lines)


def _alembic_object(entry) -> str:
    """One object's line: where it is, what it is, and for a mesh its size and attributes."""
    parts = [entry["kind"] or "object"]
    if entry["kind"] in ("PolyMesh", "SubD"):
        parts.append(f"{entry['vertices']} vertices, {entry['faces']} faces")
    elif entry["kind"] == "FaceSet":
        parts.append(f"{entry['faces']} faces")
    count = entry["samples"]
    if count:
        span = (f"at {entry['first_time']:g} s" if count == 1 else
                f"{entry['first_time']:g} to {entry['last_time']:g} s")
        parts.append(f"{count} sample{'' if count == 1 else 's'} ({span})")
    if entry["attributes"]:
        parts.append("with " + ", ".join(entry["attributes"]))
    return f"    {entry['path']}: {', '.join(parts)}"


def _info_alembic(path: Path, size: int) -> str:
    import _velmar_core as vc

    try:
        contents = vc.AlembicMeshReader.read_contents(str(path))
    except RuntimeError as e:
        message = one_line(str(e))
        if message.startswith(f"{path} "):  # the reader's own sentence about the file
            raise input_error(message) from None
        message = message.removeprefix(f"{path}: ")
        raise input_error(f"{path}: corrupted Alembic cache: {message}") from None
    meta = contents["metadata"]
    writer = meta.get("_ai_Application")
    lines = [f"{path}: Alembic cache (Ogawa), {size} bytes"
             + (f", written by {writer}" if writer else "")]
    if meta.get("_ai_Description"):
        lines.append(f"  description: {meta['_ai_Description']}")
    if meta.get("velmar_face_groups"):
        lines.append(f"  panels (faces): {meta['velmar_face_groups'].replace(',', ', ')}")
    if meta.get("_ai_AlembicVersion"):
        lines.append(f"  library: {meta['_ai_AlembicVersion']}")
    # Sampling 0 is Alembic's own default, unused by the caches Velmar writes.
    for index, sampling in enumerate(contents["time_samplings"]):
        count = sampling["samples"]
        if count == 0:
            continue
        plural = "" if count == 1 else "s"
        if sampling["step"] > 0:
            how = (f"{sampling['type']}, every {sampling['step']:g} s "
                   f"({1.0 / sampling['step']:.4g} fps), from {sampling['start']:g} s")
        else:
            how = f"{sampling['type']}, from {sampling['start']:g} s"
        lines.append(f"  time sampling {index}: {count} sample{plural}, {how}")
    objects = contents["objects"]
    meshes = sum(1 for entry in objects if entry["kind"] == "PolyMesh")
    lines.append(f"  objects: {len(objects)} ({meshes} polygon mesh{'' if meshes == 1 else 'es'})")
    lines += [_alembic_object(entry) for entry in objects[:MAX_ALEMBIC_OBJECTS]]
    if len(objects) > MAX_ALEMBIC_OBJECTS:
        lines.append(f"    ... and {len(objects) - MAX_ALEMBIC_OBJECTS} more")
    return "\n".join(lines)


def _npz_member(archive, info):
    """One member's line: the array's dtype and shape from its header alone."""
    import numpy as np
    from numpy.lib import format as npy

    name = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
    if info.flag_bits & 0x1:
        raise ValueError(f"member {info.filename!r} is encrypted")
    with archive.open(info) as member:
        if member.read(6) != b"\x93NUMPY":
            return f"  {name}: not an array ({info.file_size} bytes)"
        version = tuple(member.read(2))
        readers = {(1, 0): npy.read_array_header_1_0, (2, 0): npy.read_array_header_2_0}
        if version in readers:
            shape, _, dtype = readers[version](member, max_header_size=NPY_HEADER_BYTES)
        elif version == (3, 0):
            # Version 3 is version 2 with a UTF-8 header; numpy has no public reader for it.
            shape, _, dtype = npy._read_array_header(member, version,
                                                     max_header_size=NPY_HEADER_BYTES)
        else:
            raise ValueError(f"member {info.filename!r}: unknown .npy version {version}")
    return f"  {name}: {np.dtype(dtype)} {tuple(shape)}"


def _info_npz(path: Path) -> str:
    import zlib

    lines = [f"{path}: NumPy archive"]
    try:
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist()[:MAX_NPZ_MEMBERS]:
                lines.append(_npz_member(archive, info))
            if len(archive.infolist()) > MAX_NPZ_MEMBERS:
                lines.append(f"  ... and {len(archive.infolist()) - MAX_NPZ_MEMBERS} more")
    except (OSError, ValueError, SyntaxError, RuntimeError, NotImplementedError, EOFError,
            OverflowError, MemoryError, zlib.error, zipfile.BadZipFile) as e:
        raise input_error(f"{path}: corrupted NumPy archive: {one_line(str(e)) or type(e).__name__}") \
            from e
    return "\n".join(lines)


def _described(describer, *args):
    """A describer's text (``describe``); its DescribeError becomes the input error it
    is."""
    from . import describe

    try:
        return describer(*args)
    except describe.DescribeError as e:
        raise input_error(str(e)) from None


def cmd_info(args) -> int:
    import _velmar_core as vc

    from velmar import files

    from . import describe

    path = Path(args.file)
    if not path.exists() and path.suffix == "":
        from velmar import presets

        if args.file in presets.names():
            return cmd_presets(argparse.Namespace(name=args.file))
        if args.file in presets.examples():
            path = presets.example_path(args.file)
    if not path.exists():
        raise input_error(f"{path}: no such file")
    if path.is_dir():
        print(_described(describe.folder, path))
        return EXIT_OK
    if not path.is_file():
        raise input_error(f"{path}: not a file")
    try:
        with open(path, "rb") as stream:
            size = os.fstat(stream.fileno()).st_size
            head = stream.read(8)
    except (OSError, ValueError) as e:
        raise input_error(f"{path}: cannot read: {reason(e)}") from e
    if head.startswith(vc.StateSerializer.magic()):
        print(_info_state(path))
    elif head.startswith(OGAWA_MAGIC):
        print(_info_alembic(path, size))
    elif head.startswith(NPZ_MAGIC):
        print("\n".join(filter(None, [_info_npz(path), _described(describe.npz_summary, path)])))
    elif (text := _described(describe.file, path, head)) is not None:
        print(text)
    else:
        try:
            data = files.read_regular(path, MAX_JSON_BYTES, "JSON document")
        except OSError as e:
            raise input_error(f"{path}: cannot read: {getattr(e, 'reason', None) or reason(e)}") \
                from e
        try:
            doc = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise input_error(f"{path}: not a scene, preset, state file or Alembic cache "
                              f"(not valid JSON: {e})") from e
        except RecursionError:
            raise input_error(f"{path}: JSON nested too deeply to read") from None
        try:
            text = _described(describe.json_document, path, doc) or _info_json(path, doc)
            if isinstance(doc, dict) and doc.get("type") == "scene":
                text = "\n".join(filter(None, [text, _described(describe.scene_extension, path,
                                                                 doc)]))
            print(text)
        except (TypeError, ValueError, AttributeError, KeyError, IndexError, RecursionError) as e:
            raise input_error(f"{path}: corrupted preset or scene: {reason(e)}") from e
    return EXIT_OK
