"""Edges of a panel outline as curves: straight, quadratic and cubic Bezier, circular arcs,
and their samples at equal arc length.

A curve is given by its two endpoints (panel coordinates, metres) and the edge's curvature
as the pattern reader keeps it: control points already in panel coordinates, an arc as its
radius and two flags."""

from __future__ import annotations

import math

import numpy as np

# Points of the dense polyline a curve's length and samples are measured on: fine enough that
# a half circle's length is within 1e-6 of its true value.
DENSE = 2048


class CurveError(ValueError):
    """A curvature that describes no curve (an arc whose radius is shorter than half its
    chord)."""


def arc_center(start, end, radius: float, large_arc: bool, right: bool):
    """Centre and signed sweep (radians, counter-clockwise positive) of the arc of ``radius``
    from ``start`` to ``end``; ``right`` bulges it to the right of the direction start -> end,
    ``large_arc`` takes the longer of the two arcs."""
    start, end = np.asarray(start, float), np.asarray(end, float)
    chord = end - start
    length = float(np.hypot(*chord))
    if not radius >= length / 2 * (1 - 1e-9):
        raise CurveError(f"an arc of radius {radius:g} cannot join points {length:g} apart")
    left = np.array([-chord[1], chord[0]]) / length
    rise = math.sqrt(max(radius * radius - length * length / 4, 0.0))
    # A small arc bulging right has its centre on the left of the chord; a large one on the
    # right.
    side = 1.0 if right != large_arc else -1.0
    center = (start + end) / 2 + side * rise * left
    a0 = math.atan2(*(start - center)[::-1])
    a1 = math.atan2(*(end - center)[::-1])
    # Bulging right means turning left: counter-clockwise round the centre.
    sweep = (a1 - a0) % (2 * math.pi)
    if not right:
        sweep -= 2 * math.pi
    return center, sweep


def dense(start, end, curvature) -> np.ndarray:
    """(DENSE, 2) points along the edge from ``start`` to ``end``, both included."""
    start, end = np.asarray(start, float), np.asarray(end, float)
    t = np.linspace(0.0, 1.0, DENSE)[:, None]
    if curvature is None:
        return start + t * (end - start)
    kind, params = curvature
    if kind == "quadratic":
        (c,) = params
        return (1 - t) ** 2 * start + 2 * (1 - t) * t * c + t ** 2 * end
    if kind == "cubic":
        c1, c2 = params
        return ((1 - t) ** 3 * start + 3 * (1 - t) ** 2 * t * c1 + 3 * (1 - t) * t ** 2 * c2
                + t ** 3 * end)
    radius, large_arc, right = params
    center, sweep = arc_center(start, end, radius, large_arc, right)
    a0 = math.atan2(*(start - center)[::-1])
    angle = a0 + t[:, 0] * sweep
    points = center + radius * np.column_stack([np.cos(angle), np.sin(angle)])
    points[0], points[-1] = start, end
    return points


def length(start, end, curvature) -> float:
    """Arc length of the edge in metres."""
    points = dense(start, end, curvature)
    return float(np.hypot(*np.diff(points, axis=0).T).sum())


def sample(start, end, curvature, segments: int) -> np.ndarray:
    """(segments + 1, 2) points at equal arc length along the edge, both ends included."""
    points = dense(start, end, curvature)
    if curvature is None:
        t = np.linspace(0.0, 1.0, segments + 1)[:, None]
        return np.asarray(start, float) + t * (np.asarray(end, float) - np.asarray(start, float))
    steps = np.hypot(*np.diff(points, axis=0).T)
    along = np.concatenate([[0.0], np.cumsum(steps)])
    wanted = np.linspace(0.0, along[-1], segments + 1)
    out = np.column_stack([np.interp(wanted, along, points[:, k]) for k in range(2)])
    out[0], out[-1] = points[0], points[-1]
    return out
