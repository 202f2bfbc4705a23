"""A sweep's outcome: its runs' records, their manifest (Parquet, CSV without pyarrow) and the
plain text table of ``velmar batch``."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .. import files
from .errors import require_extra
from .runs import POSITIONS, write_atomic

__all__ = ["SweepResult", "write_manifest", "load_manifest", "summary_table"]


@dataclass
class SweepResult:
    """What a sweep left in its output folder: one meta record per run and the manifest."""

    out: Path
    runs: list[dict[str, Any]]
    manifest: Path
    executed: int

    @property
    def failed(self) -> list[dict[str, Any]]:
        return [r for r in self.runs if r["status"] != "ok"]


_MISSING = object()


def _column_kind(values: list[Any]) -> str:
    """One column type per parameter, the type its values share: ``float`` when all are
    numbers, ``int``, ``bool`` or ``str`` when all are, else ``json`` (text)."""
    present = [v for v in values if v is not _MISSING]
    if present and all(isinstance(v, bool) for v in present):
        return "bool"
    if present and all(isinstance(v, int) and not isinstance(v, bool) for v in present):
        return "int"
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        return "float"
    if present and all(isinstance(v, str) for v in present):
        return "str"
    return "json"


def _manifest_rows(runs: list[dict[str, Any]]) -> list[dict[str, Any]]:
    names = sorted({name for meta in runs for name in meta.get("parameters", {})})
    kinds = {name: _column_kind([meta.get("parameters", {}).get(name, _MISSING) for meta in runs])
             for name in names}
    rows = []
    for meta in runs:
        row = {
            "id": meta["id"],
            "index": meta["index"],
            "status": meta["status"],
            "reason": meta.get("reason", ""),
            "frames": meta["frames"],
            "fps": float(meta["fps"]),
            "particles": meta.get("particles", -1),
            "recorded_frames": meta.get("recorded_frames", 0),
            "ms_per_frame": float(meta.get("ms_per_frame", math.nan)),
            "seconds_total": float(meta.get("seconds_total", math.nan)),
            "positions": f"{meta['id']}/{POSITIONS}" if meta["status"] == "ok" else "",
        }
        for name in names:
            value = meta.get("parameters", {}).get(name, _MISSING)
            kind = kinds[name]
            if kind == "json":
                value = json.dumps(None if value is _MISSING else value)
            elif value is _MISSING:
                value = math.nan if kind == "float" else None
            elif kind == "float":
                value = float(value)
            row[f"param.{name}"] = value
        rows.append(row)
    return rows


def write_manifest(out: Path, runs: list[dict[str, Any]]) -> Path:
    """Write ``manifest.parquet`` (or ``manifest.csv`` without pyarrow) of all runs; returns it."""
    rows = _manifest_rows(runs)
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        return _write_manifest_csv(out, rows)
    path = out / "manifest.parquet"
    with files.open_replacing(path) as stream:
        pq.write_table(pa.Table.from_pylist(rows), stream)
    return path


def _write_manifest_csv(out: Path, rows: list[dict[str, Any]]) -> Path:
    import csv
    import io

    text = io.StringIO()
    if rows:
        writer = csv.DictWriter(text, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    path = out / "manifest.csv"
    write_atomic(path, text.getvalue().encode())
    return path


def load_manifest(out: str | Path):
    """The manifest of ``out`` as a pandas DataFrame (parquet or CSV, whichever was written)."""
    require_extra("pandas")
    import pandas as pd

    out = Path(out)
    if (out / "manifest.parquet").is_file():
        return pd.read_parquet(out / "manifest.parquet")
    return pd.read_csv(out / "manifest.csv")


def summary_table(result: SweepResult) -> str:
    """The sweep's runs as a plain text table: id, status, parameters, speed, failure reason."""
    names = sorted({name for meta in result.runs for name in meta.get("parameters", {})})
    header = ["id", "status", *names, "ms/frame", "reason"]
    rows = [header]
    for meta in result.runs:
        params = meta.get("parameters", {})
        speed = meta.get("ms_per_frame")
        rows.append(
            [
                meta["id"],
                meta["status"],
                *[_cell(params.get(name)) for name in names],
                f"{speed:.2f}" if isinstance(speed, (int, float)) else "",
                meta.get("reason", ""),
            ]
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1] for row in rows]
    return "\n".join(line.rstrip() for line in lines)


def _cell(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)
