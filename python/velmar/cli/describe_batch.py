"""``velmar info`` on what ``velmar batch`` reads and writes: sweep files, a run's ``meta.json``,
manifests (Parquet or CSV), run folders and output folders. Manifests and meta files are read
whole, within limits."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import numpy as np

from .describe_common import (MAX_LISTED, DescribeError, failure_reason, json_text, plural,
                              read_bounded)
from .describe_recordings import npz_summary

__all__ = ["sweep_file", "json_document", "manifest", "run_folder", "sweep_folder", "is_meta",
           "POSITIONS", "META", "MANIFESTS"]


MAX_TABLE_BYTES = 256 << 20
MAX_META_BYTES = 16 << 20
POSITIONS, META, SCENE, CACHE = "positions.npz", "meta.json", "scene.json", "cache.abc"
MANIFESTS = ("manifest.parquet", "manifest.csv")


def sweep_file(path: Path) -> str:
    """A sweep file: its runs, their settings and the values each parameter takes."""
    from ..batch.errors import SweepError
    from ..batch.sweep import load_sweep

    try:
        sweep = load_sweep(path)
    except SweepError as error:
        raise DescribeError(f"{path}: unusable sweep file: {error}") from None
    options = sweep.options
    mode = options.get("mode", "grid")
    lines = [f"{path}: sweep {sweep.name!r}, {plural(len(sweep.runs), 'run')} ({mode}), "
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
            shown = json_text(value)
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
        lines.append("  parameters: " + (", ".join(f"{k}={json_text(v)}" for k, v in params.items())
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


def is_meta(doc: Any) -> bool:
    return isinstance(doc, dict) and "type" not in doc and {"id", "status", "parameters"} <= \
        set(doc)


def _meta_status(meta: dict[str, Any]) -> str:
    status = str(meta.get("status"))
    return status if status == "ok" or not meta.get("reason") else f"{status}: {meta['reason']}"


def json_document(path: Path, doc: Any) -> str | None:
    """A JSON document that is no scene or preset: a batch run's meta.json; None otherwise."""
    if not is_meta(doc):
        return None
    return "\n".join([f"{path}: batch run {doc['id']} (run {doc.get('index', '?')} of its "
                      f"sweep), {_meta_status(doc)}"] + _meta_lines(doc))


def _manifest_rows(path: Path) -> list[dict[str, Any]] | None:
    """The rows of a manifest, or None when a Parquet one cannot be read without pyarrow."""
    data = read_bounded(path, MAX_TABLE_BYTES, "manifest")
    if data.startswith(b"PAR1"):
        try:
            import pyarrow as pa
            import pyarrow.parquet as pq
        except ImportError:
            return None
        try:
            return pq.read_table(pa.BufferReader(data)).to_pylist()
        except (OSError, ValueError, pa.ArrowException) as error:
            raise DescribeError(f"{path}: corrupted Parquet manifest: {failure_reason(error)}") \
                from None
    import csv
    import io

    try:
        return list(csv.DictReader(io.StringIO(data.decode("utf-8"))))
    except (UnicodeDecodeError, csv.Error) as error:
        raise DescribeError(f"{path}: not a batch manifest: {failure_reason(error)}") from None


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
    lines = [f"{path}: batch manifest, {plural(len(rows), 'run')}" + (f": {status}" if status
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


def _load_meta(path: Path) -> dict[str, Any]:
    try:
        meta = json.loads(read_bounded(path, MAX_META_BYTES, "meta file"))
    except (ValueError, RecursionError) as error:
        raise DescribeError(f"{path}: not valid JSON: {failure_reason(error)}") from None
    if not is_meta(meta):
        raise DescribeError(f"{path}: not the meta file of a batch run")
    return meta


def run_folder(path: Path) -> str:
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


def sweep_folder(path: Path, runs: list[Path], manifests: list[Path]) -> str:
    from ..batch.manifest import SweepResult, summary_table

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
    lines = [f"{path}: batch output folder, {plural(len(runs), 'run')}"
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
