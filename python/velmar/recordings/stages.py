"""Reading a USD stage someone else wrote, for ``velmar info`` and ``velmar preview``.

usd-core opens a stage in the process that asks, and a damaged crate file can make it grow
without bound or block; a stage may also name any file of the machine as a sublayer,
reference, payload or value clip. So a stage is read here only in a watched child
(``isolation``: limited memory and time, its chatter kept out of the output), and only
after every layer it names has been checked: each must be a regular file inside the stage's
own folder (links followed; never a FIFO, device, or a file outside), named by a plain path
(no expression, no URL). Each layer is opened and checked before the layers it names, so
nothing outside the folder is ever opened; the stage is then composed from the layers
already open.

``recording(path)`` gives a ``RecordedRun`` and ``description(path)`` the text of ``velmar
info``, both raising ``RecordingError``; they run in the child through ``load`` and
``describe``.
"""

from __future__ import annotations

import contextlib
import math
import os
import re
import stat
from pathlib import Path

import numpy as np

from . import isolation
from .errors import RecordingError, reason
from .recorded import MAX_POSITION_BYTES, RecordedRun, triangulated

__all__ = ["StageRefused", "confined_stage", "describe", "description", "load", "recording"]

# A stage's own reading may take this long and this much memory, whatever the file says.
SECONDS = 120.0
# Layers a stage may bring in (sublayers, references, payloads, clips, all told).
MAX_LAYERS = 1000
MAX_LISTED = 20
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


class StageRefused(ValueError):
    """A stage whose layers name a file it may not read; one line."""


class StageDamaged(ValueError):
    """A stage whose root layer cannot be read; one line."""


def _inside(folder: str, candidate: str) -> bool:
    return os.path.commonpath([folder, candidate]) == folder


def _checked_layer_path(layer, asset: str, folder: str, root: str) -> str:
    """The file ``asset`` (named in ``layer``) resolves to, after checking it may be read."""
    who = "it" if os.path.realpath(layer.realPath) == root else \
        f"its layer {os.path.relpath(layer.realPath, folder)}"
    if asset.startswith("`") or "${" in asset:
        raise StageRefused(f"{who} names {asset!r}, an expression: only plain "
                           "paths are read")
    if _SCHEME.match(asset) and not os.path.isabs(asset):
        raise StageRefused(f"{who} names {asset!r}: only files in the stage's "
                           "folder are read")
    target = os.path.realpath(layer.ComputeAbsolutePath(asset.split(":SDF_FORMAT_ARGS:")[0]))
    if not _inside(folder, target):
        raise StageRefused(f"{who} names {asset!r}, outside the stage's folder "
                           f"{folder}: only files in it are read")
    try:
        mode = os.stat(target).st_mode
    except OSError as error:
        raise StageRefused(f"{who} names {asset!r}, which cannot be read: "
                           f"{error.strerror}") from None
    if not stat.S_ISREG(mode):
        raise StageRefused(f"{who} names {asset!r}, which is not a regular file "
                           "(a folder, device or FIFO)")
    return target


def _clip_assets(layer) -> list[str]:
    """The files the value clips of ``layer``'s prims name."""
    found: list[str] = []

    def visit(spec_path):
        if not spec_path.IsPrimPath():
            return
        spec = layer.GetPrimAtPath(spec_path)
        if spec is None or not spec.HasInfo("clips"):
            return
        for clip_set in dict(spec.GetInfo("clips")).values():
            clip_set = dict(clip_set)
            if "templateAssetPath" in clip_set:
                raise StageRefused(f"{layer.identifier}: value clips by a file name template "
                                   "are not read")
            found.extend(a.path for a in clip_set.get("assetPaths", []))
            if "manifestAssetPath" in clip_set:
                found.append(clip_set["manifestAssetPath"].path)

    layer.Traverse("/", visit)
    return found


def usd_failure_reason(error: BaseException) -> str:
    """Why usd-core failed, in a few words: its errors name the C++ function and source line
    first, and the quoted end says why."""
    blocks = re.split(r"\bError in '[^']*' at line \d+ in file [^\n]*? : '", str(error))
    if len(blocks) > 1:  # the last error's message, up to its closing quote, on one line
        text = " ".join(blocks[-1].strip().removesuffix("'").split())
        return text if len(text) <= 300 else text[:297] + "..."
    found = re.findall(r"'([^']+)'", str(error))
    return found[-1] if found else reason(error)


def confined_stage(path):
    """The USD stage at ``path``, opened after every layer it names was checked and opened
    (see the module); StageRefused naming the first layer that may not be read."""
    from pxr import Sdf, Tf, Usd

    root = os.path.realpath(path)
    folder = os.path.dirname(root)
    try:
        layer = Sdf.Layer.FindOrOpen(root)
    except Tf.ErrorException as error:
        raise StageDamaged(f"Failed to open layer: "
                           f"{usd_failure_reason(error).removeprefix(root + ':')}") from None
    if layer is None:
        raise StageDamaged("Failed to open layer")
    held, pending, seen = [layer], [layer], {root}
    while pending:
        current = pending.pop()
        assets = list(current.GetCompositionAssetDependencies()) + _clip_assets(current)
        for asset in assets:
            target = _checked_layer_path(current, asset, folder, root)
            if target in seen:
                continue
            seen.add(target)
            if len(seen) > MAX_LAYERS:
                raise StageRefused(f"brings in more than {MAX_LAYERS} layers")
            named = Sdf.Layer.FindOrOpen(target)
            if named is not None:
                held.append(named)
                pending.append(named)
    stage = Usd.Stage.Open(layer, load=Usd.Stage.LoadAll)
    if stage is None:
        raise StageRefused("usd-core cannot open it")
    for used in stage.GetUsedLayers():  # what composing it read: nothing from outside
        real = used.realPath
        if real and not _inside(folder, os.path.realpath(real)):
            raise StageRefused(f"reads {real}, outside its folder")
    stage.held_layers = held  # keep them open as long as the stage
    return stage


@contextlib.contextmanager
def _reasons(path):
    """The failures of reading a stage as one RecordingError naming ``path`` and why."""
    from pxr import Tf

    try:
        yield
    except StageRefused as error:
        raise RecordingError(f"{path}: USD stage refused: {error}") from None
    except StageDamaged as error:
        raise RecordingError(f"{path}: corrupted USD stage: {error}") from None
    except Tf.ErrorException as error:  # crate values are read (and found damaged) lazily
        raise RecordingError(f"{path}: corrupted USD stage: {usd_failure_reason(error)}") from None


# --- recordings --------------------------------------------------------------------------------


def _usd_points(path: Path, mesh, code) -> np.ndarray:
    value = mesh.GetPointsAttr().Get(code)
    if value is None:
        raise RecordingError(f"{path}: {mesh.GetPath()} has no points at time code {code}")
    return np.asarray(value, dtype=np.float32).reshape(-1, 3)


def _usd_meshes(path: Path, meshes, codes, sampled, rate):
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
        triangles.append(triangulated(counts, indices) + first)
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


def load(path: Path):
    """The child's side of ``recording``: every mesh of the stage as one cloth, sampled at
    the time codes of the first mesh's points, named by display name (Velmar's stages keep
    the cloth's name there), in metres by the stage's metersPerUnit."""
    from pxr import Usd, UsdGeom

    with _reasons(path):
        stage = confined_stage(path)
        meshes = [UsdGeom.Mesh(p) for p in stage.Traverse() if p.IsA(UsdGeom.Mesh)]
        if not meshes:
            raise RecordingError(f"{path}: the USD stage holds no mesh")
        codes = list(meshes[0].GetPointsAttr().GetTimeSamples()) or [Usd.TimeCode.Default()]
        rate = stage.GetTimeCodesPerSecond()
        sampled = [c for c in codes if not isinstance(c, Usd.TimeCode)]
        if not (math.isfinite(rate) and rate > 0):
            raise RecordingError(f"{path}: its time codes per second ({rate:g}) are not > 0")
        # Velmar's stages say 1 m a unit; USD's own fallback is the centimetre.
        unit = UsdGeom.GetStageMetersPerUnit(stage) \
            if stage.HasAuthoredMetadata("metersPerUnit") else 1.0
        if not (math.isfinite(unit) and unit > 0):
            raise RecordingError(f"{path}: its metersPerUnit ({unit:g}) is not > 0")
        run = _usd_meshes(path, meshes, codes, sampled, rate)
    if unit != 1.0:  # positions in metres, as every recording holds them
        run.positions *= np.float32(unit)
    return run


def recording(path: Path):
    """The USD stage at ``path`` as a ``RecordedRun``, read in a watched child."""
    return isolation.call(load, Path(path), seconds=SECONDS, passes=(RecordingError,),
                          failure=lambda why: RecordingError(f"{path}: corrupted USD stage: {why}"))


# --- descriptions ------------------------------------------------------------------------------


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def _lines(path: Path, size: int, stage, UsdGeom) -> str:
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


def describe(path: Path, size: int) -> str:
    """The child's side of ``description``."""
    from pxr import UsdGeom

    with _reasons(path):
        return _lines(path, size, confined_stage(path), UsdGeom)


def description(path: Path, size: int) -> str:
    """What ``velmar info`` says of the USD stage at ``path``, read in a watched child."""
    return isolation.call(describe, Path(path), size, seconds=SECONDS, passes=(RecordingError,),
                          failure=lambda why: RecordingError(f"{path}: corrupted USD stage: {why}"))
