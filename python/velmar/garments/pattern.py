"""Sewing patterns in the parametric-pattern JSON that garment datasets use, read whole and
checked before anything is built.

    {"pattern": {"panels": {"front": {"translation": [x, y, z], "rotation": [rx, ry, rz],
                                      "vertices": [[x, y], ...],
                                      "edges": [{"endpoints": [0, 1],
                                                 "curvature": {"type": "quadratic",
                                                               "params": [[0.5, 0.2]]}}, ...]},
                            ...},
                 "stitches": [[{"panel": "front", "edge": 1}, {"panel": "back", "edge": 3}], ...]},
     "properties": {"units_in_meter": 100, "curvature_coords": "relative"}}

Coordinates are in 1/units_in_meter metres (100: centimetres) and come out in metres.
``rotation`` is in degrees about the fixed x, then y, then z axis. With ``relative``
curvature coordinates a control point [x, y] is in the edge's own frame: the edge as the
vector (1, 0) from its first endpoint, y to its left; ``absolute`` ones are panel
coordinates. A ``circle`` has params [radius, large_arc, right] (radius in pattern units; the
arc bulges to the right of its direction when ``right``); a bare [x, y], as older datasets
write it, is a quadratic's control point. A panel's optional ``grain`` [x, y]
is the warp's direction in the panel (its y axis when absent).

Everything wrong is a ``PatternError`` naming the file, panel and edge."""

from __future__ import annotations

import json
import math
import os
import pathlib
from dataclasses import dataclass

import numpy as np

from .. import files
from . import curves

__all__ = ["PatternError", "Edge", "Panel", "Stitch", "Pattern", "load", "from_dict"]

MAX_PATTERN_BYTES = 64 * 1024 * 1024
# Two edges sewn together may differ by the ease a pattern maker adds (a sleeve cap a few
# per cent longer than its armhole); past this share of the longer one they are not a seam.
MAX_SEAM_MISMATCH = 0.25
# Largest coordinate, metres: anything farther is a unit mistake, and would overflow lengths.
MAX_SIZE = 1000.0


class PatternError(ValueError):
    """A pattern that cannot be read or built."""


@dataclass(frozen=True)
class Edge:
    start: int
    end: int
    curvature: tuple | None  # (kind, params) with control points in panel metres
    length: float            # arc length in metres


@dataclass(frozen=True)
class Panel:
    name: str
    translation: np.ndarray  # (3,) metres
    rotation: np.ndarray     # (3, 3) panel frame to world
    vertices: np.ndarray     # (n, 2) metres
    edges: tuple[Edge, ...]
    grain: np.ndarray        # (2,) unit warp direction in the panel


@dataclass(frozen=True)
class Stitch:
    a: tuple[str, int]
    b: tuple[str, int]


@dataclass(frozen=True)
class Pattern:
    name: str
    panels: dict[str, Panel]
    stitches: tuple[Stitch, ...]


def euler_xyz(degrees) -> np.ndarray:
    """The rotation about the fixed x, then y, then z axis by ``degrees`` (3,)."""
    rx, ry, rz = (math.radians(a) for a in degrees)
    cx, sx, cy, sy, cz, sz = math.cos(rx), math.sin(rx), math.cos(ry), math.sin(ry), \
        math.cos(rz), math.sin(rz)
    x = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    y = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    z = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return z @ y @ x


def load(path: str | os.PathLike[str]) -> Pattern:
    """Read and check the pattern file at ``path``."""
    path = pathlib.Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"pattern file not found: {path}")
    try:
        document = json.loads(files.read_regular(path, MAX_PATTERN_BYTES, "pattern file"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise PatternError(f"{path}: not a JSON pattern ({error})") from None
    return from_dict(document, name=path.stem, where=str(path))


def _number(value, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value):
        raise PatternError(f"{where}: expected a finite number, got {value!r}")
    return float(value)


def _numbers(value, count: int | None, where: str) -> list[float]:
    if not isinstance(value, (list, tuple)) or (count is not None and len(value) != count):
        size = f"{count} numbers" if count is not None else "a list of numbers"
        raise PatternError(f"{where}: expected {size}, got {value!r}")
    return [_number(v, where) for v in value]


def from_dict(document, *, name: str = "pattern", where: str = "pattern") -> Pattern:
    """Check a pattern document already parsed from JSON (see the module's text)."""
    if not isinstance(document, dict) or not isinstance(document.get("pattern"), dict):
        raise PatternError(f"{where}: no \"pattern\" object")
    properties = document.get("properties", {})
    if not isinstance(properties, dict):
        raise PatternError(f"{where}: \"properties\" must be an object")
    units = _number(properties.get("units_in_meter", 100), f"{where}: units_in_meter")
    if units <= 0:
        raise PatternError(f"{where}: units_in_meter must be > 0, got {units:g}")
    coords = properties.get("curvature_coords", "relative")
    if coords not in ("relative", "absolute"):
        raise PatternError(f"{where}: curvature_coords must be relative or absolute, "
                           f"got {coords!r}")
    body = document["pattern"]
    raw_panels = body.get("panels")
    if not isinstance(raw_panels, dict) or not raw_panels:
        raise PatternError(f"{where}: \"pattern.panels\" must be a non-empty object")
    panels = {}
    for panel_name, raw in raw_panels.items():
        panels[panel_name] = _panel(panel_name, raw, units, coords,
                                    f"{where}: panel {panel_name!r}")
    stitches = _stitches(body.get("stitches", []), panels, where)
    return Pattern(name=name, panels=panels, stitches=stitches)


def _panel(name: str, raw, units: float, coords: str, where: str) -> Panel:
    if not isinstance(raw, dict):
        raise PatternError(f"{where}: must be an object")
    translation = np.array(_numbers(raw.get("translation", [0, 0, 0]), 3,
                                    f"{where}: translation")) / units
    rotation = euler_xyz(_numbers(raw.get("rotation", [0, 0, 0]), 3, f"{where}: rotation"))
    raw_vertices = raw.get("vertices")
    if not isinstance(raw_vertices, list) or len(raw_vertices) < 3:
        raise PatternError(f"{where}: \"vertices\" must list at least 3 points [x, y]")
    vertices = np.array([_numbers(v, 2, f"{where}: vertex {k}")
                         for k, v in enumerate(raw_vertices)]) / units
    if np.abs(vertices).max() > MAX_SIZE or np.abs(translation).max() > MAX_SIZE:
        raise PatternError(f"{where}: coordinates must lie within {MAX_SIZE:g} m")
    raw_edges = raw.get("edges")
    if not isinstance(raw_edges, list) or len(raw_edges) < 2:
        raise PatternError(f"{where}: \"edges\" must list the outline's edges")
    edges = tuple(_edge(raw_edge, vertices, units, coords, f"{where}: edge {k}")
                  for k, raw_edge in enumerate(raw_edges))
    for k, edge in enumerate(edges):
        following = edges[(k + 1) % len(edges)]
        if edge.end != following.start:
            raise PatternError(f"{where}: edges do not form one closed outline (edge {k} ends "
                               f"at vertex {edge.end}, edge {(k + 1) % len(edges)} starts at "
                               f"vertex {following.start})")
    grain = np.array(_numbers(raw.get("grain", [0, 1]), 2, f"{where}: grain"))
    if not np.hypot(*grain) > 0:
        raise PatternError(f"{where}: grain must not be zero")
    panel = Panel(name, translation, rotation, vertices, edges, grain / np.hypot(*grain))
    _check_outline(panel, where)
    return panel


def _edge(raw, vertices: np.ndarray, units: float, coords: str, where: str) -> Edge:
    if not isinstance(raw, dict):
        raise PatternError(f"{where}: must be an object")
    ends = raw.get("endpoints")
    if not isinstance(ends, list) or len(ends) != 2 or \
            not all(isinstance(i, int) and not isinstance(i, bool) for i in ends):
        raise PatternError(f"{where}: \"endpoints\" must be two vertex indices, got {ends!r}")
    for i in ends:
        if not 0 <= i < len(vertices):
            raise PatternError(f"{where}: endpoint {i} out of range for {len(vertices)} "
                               "vertices")
    start, end = ends
    if start == end or np.allclose(vertices[start], vertices[end]):
        raise PatternError(f"{where}: its endpoints are the same point")
    curvature = _curvature(raw.get("curvature"), vertices[start], vertices[end], units, coords,
                           where)
    try:
        size = curves.length(vertices[start], vertices[end], curvature)
    except curves.CurveError as error:
        raise PatternError(f"{where}: {error}") from None
    return Edge(start, end, curvature, size)


def _curvature(raw, start, end, units: float, coords: str, where: str):
    if raw is None:
        return None
    if isinstance(raw, list) and len(raw) == 2 and not isinstance(raw[0], list):
        raw = {"type": "quadratic", "params": [raw]}  # the older datasets' bare control point
    if not isinstance(raw, dict) or raw.get("type") not in ("quadratic", "cubic", "circle"):
        raise PatternError(f"{where}: curvature must be an object whose type is quadratic, "
                           "cubic or circle")
    kind, params = raw["type"], raw.get("params")
    if kind == "circle":
        values = _numbers(params, 3, f"{where}: circle params [radius, large_arc, right]")
        if values[0] <= 0:
            raise PatternError(f"{where}: a circle's radius must be > 0")
        return kind, (values[0] / units, bool(values[1]), bool(values[2]))
    count = 1 if kind == "quadratic" else 2
    if not isinstance(params, list) or len(params) != count:
        raise PatternError(f"{where}: a {kind} curve needs {count} control point(s) [x, y]")
    points = [np.array(_numbers(p, 2, f"{where}: control point")) for p in params]
    if coords == "relative":
        along = end - start
        left = np.array([-along[1], along[0]])
        points = [start + p[0] * along + p[1] * left for p in points]
    else:
        points = [p / units for p in points]
    return kind, tuple(points)


def outline(panel: Panel, counts=None) -> np.ndarray:
    """(m, 2) the panel's closed outline: each edge sampled at ``counts[k]`` segments (a
    fine sampling for checks when None), each corner once."""
    pieces = []
    for k, edge in enumerate(panel.edges):
        segments = 64 if counts is None else counts[k]
        points = curves.sample(panel.vertices[edge.start], panel.vertices[edge.end],
                               edge.curvature, segments)
        pieces.append(points[:-1])
    return np.concatenate(pieces)


def crossing_segments(points: np.ndarray):
    """The first pair (i, j) of segments of the closed polygon ``points`` that cross or
    touch, None when it is simple."""
    a, b = points, np.roll(points, -1, axis=0)
    n = len(points)
    for i in range(n):
        # Against every later segment except the two neighbours, which share a corner.
        j = np.arange(i + 2, n if i > 0 else n - 1)
        if not len(j):
            continue
        p, r = a[i], b[i] - a[i]
        q, s = a[j], b[j] - a[j]
        denominator = r[0] * s[:, 1] - r[1] * s[:, 0]
        qp = q - p
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (qp[:, 0] * s[:, 1] - qp[:, 1] * s[:, 0]) / denominator
            u = (qp[:, 0] * r[1] - qp[:, 1] * r[0]) / denominator
        hit = (denominator != 0) & (t >= 0) & (t <= 1) & (u >= 0) & (u <= 1)
        if hit.any():
            return i, int(j[np.argmax(hit)])
    return None


def signed_area(points: np.ndarray) -> float:
    x, y = points[:, 0], points[:, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))


def _check_outline(panel: Panel, where: str) -> None:
    points = outline(panel, [16] * len(panel.edges))
    crossing = crossing_segments(points)
    if crossing is not None:
        edge_a, edge_b = (k // 16 for k in crossing)
        raise PatternError(f"{where}: its outline crosses itself (edge {edge_a} and edge "
                           f"{edge_b})")
    if abs(signed_area(points)) < 1e-12:
        raise PatternError(f"{where}: its outline encloses no area")


def _stitch_side(raw, panels: dict[str, Panel], where: str) -> tuple[str, int]:
    if not isinstance(raw, dict):
        raise PatternError(f"{where}: each side must be {{\"panel\", \"edge\"}}")
    name, edge = raw.get("panel"), raw.get("edge")
    if not isinstance(name, str) or name not in panels:
        raise PatternError(f"{where}: no panel named {name!r}")
    count = len(panels[name].edges)
    if not isinstance(edge, int) or isinstance(edge, bool) or not 0 <= edge < count:
        raise PatternError(f"{where}: edge {edge!r} out of range for panel {name!r} with "
                           f"{count} edges")
    return name, edge


def _stitches(raw, panels: dict[str, Panel], where: str) -> tuple[Stitch, ...]:
    if not isinstance(raw, list):
        raise PatternError(f"{where}: \"pattern.stitches\" must be a list")
    out, sewn = [], {}
    for k, pair in enumerate(raw):
        at = f"{where}: stitch {k}"
        if not isinstance(pair, list) or len(pair) != 2:
            raise PatternError(f"{at}: must be a pair of {{\"panel\", \"edge\"}}")
        a, b = (_stitch_side(side, panels, at) for side in pair)
        if a == b:
            raise PatternError(f"{at}: sews edge {a[1]} of panel {a[0]!r} to itself")
        for side in (a, b):
            if side in sewn:
                raise PatternError(f"{at}: edge {side[1]} of panel {side[0]!r} is already "
                                   f"sewn by stitch {sewn[side]}")
            sewn[side] = k
        la, lb = (panels[s[0]].edges[s[1]].length for s in (a, b))
        if abs(la - lb) > MAX_SEAM_MISMATCH * max(la, lb):
            raise PatternError(f"{at}: edge {a[1]} of {a[0]!r} is {la * 100:.1f} cm long and "
                               f"edge {b[1]} of {b[0]!r} {lb * 100:.1f} cm: too different to "
                               "sew together")
        out.append(Stitch(a, b))
    return tuple(out)
