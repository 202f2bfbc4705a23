"""Which particles a cloth's pin setting holds, and the particle sets a scene's seams and
attachments name (a grid's edge, or a cloth's particles by index).

Pin settings (``Cloth.get_pin()``):

* ``TOP_CORNERS`` pins two particles at their current place. On a grid, the two corners of the
  grid edge (last row, first row, last column, first column) that sits highest; on a mesh, the
  two horizontally farthest-apart particles among those of its highest rim (the boundary loop
  holding the highest boundary particle) that lie within ``threshold`` of that rim's top.
* ``BY_HEIGHT`` pins every particle within ``threshold`` (metres) of the cloth's highest point.

"Height" is measured against gravity (+y without it).
"""

from __future__ import annotations

import math

import numpy as np

import _velmar_core as _core

__all__ = ["pin_setting", "up", "select", "top_rim_pair", "grid_edge", "particle_set"]

# The edges of a grid a seam or attachment may name.
_EDGES = ("bottom", "top", "left", "right")


def pin_setting(pin) -> _core.Pin | None:
    """A ``Pin`` from None, a ``Pin``, a mode name ("none", "top_corners", "by_height") or
    (mode, compliance, threshold)."""
    if pin is None or isinstance(pin, _core.Pin):
        return pin
    modes = {"none": _core.PinMode.NONE, "top_corners": _core.PinMode.TOP_CORNERS,
             "by_height": _core.PinMode.BY_HEIGHT}
    mode, compliance, threshold = (pin, 0.0, 0.1) if isinstance(pin, str) else tuple(pin)
    if mode not in modes:
        raise ValueError(f"pin mode must be one of {', '.join(modes)}, got {mode!r}")
    compliance = float(compliance)
    threshold = float(threshold)
    if not (math.isfinite(compliance) and compliance >= 0 and math.isfinite(threshold) and
            threshold >= 0):
        raise ValueError("pin compliance and threshold must be finite numbers >= 0")
    return _core.Pin(modes[mode], compliance, threshold)


def up(gravity) -> np.ndarray:
    """The unit vector against ``gravity``; +y without gravity."""
    g = np.asarray(gravity, dtype=float)
    norm = float(np.linalg.norm(g))
    return -g / norm if norm > 0 and math.isfinite(norm) else np.array([0.0, 1.0, 0.0])


def select(name: str, cloth: _core.Cloth, points: np.ndarray, upward: np.ndarray,
           grid: tuple[int, int] | None) -> list[int]:
    """Global indices of the particles the cloth's pin setting holds. ``points``: the cloth's
    particle positions (n, 3), in its particle order; ``grid``: (rows, cols) of a grid."""
    pin = cloth.get_pin()
    ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
    if pin.get_pin_mode() == _core.PinMode.NONE or len(ids) == 0:
        return []
    height = points @ upward
    horizontal = points - np.outer(height, upward)
    if pin.get_pin_mode() == _core.PinMode.BY_HEIGHT:
        return ids[height >= height.max() - pin.get_threshold()].tolist()
    if grid is not None:
        rows, cols = grid
        edges = [((rows - 1) * cols, rows * cols - 1), (0, cols - 1),
                 (cols - 1, rows * cols - 1), (0, (rows - 1) * cols)]
        means = [(height[a] + height[b]) / 2.0 for a, b in edges]
        # Ties (a flat, horizontal grid) go to the first edge in the order above.
        best = next(e for e, m in zip(edges, means) if m >= max(means) - 1e-9)
        return sorted({int(ids[best[0]]), int(ids[best[1]])})
    local = top_rim_pair(np.asarray(cloth.get_triangles(), dtype=np.int64).reshape(-1, 3),
                         ids, height, horizontal, pin.get_threshold())
    if local is None:
        raise ValueError(f"cloth {name!r} is closed: it has no rim for top-corner pins")
    return sorted(int(ids[k]) for k in local)


def top_rim_pair(triangles, ids, height, horizontal, threshold):
    """Local indices of the two horizontally farthest particles of the highest rim's top band,
    or None for a closed mesh."""
    lookup = {int(g): k for k, g in enumerate(ids)}
    counts: dict[tuple[int, int], int] = {}
    for a, b, c in triangles.tolist():
        for e in ((a, b), (b, c), (c, a)):
            key = (min(e), max(e))
            counts[key] = counts.get(key, 0) + 1
    rim_edges = [(lookup[a], lookup[b]) for (a, b), n in counts.items() if n == 1]
    if not rim_edges:
        return None
    parent: dict[int, int] = {}

    def root(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b in rim_edges:
        parent[root(a)] = root(b)
    rim_particles = np.array(sorted(parent))
    top = rim_particles[np.argmax(height[rim_particles])]
    rim = np.array([k for k in rim_particles if root(int(k)) == root(int(top))])
    band = rim[height[rim] >= height[rim].max() - threshold]
    if len(band) < 2:
        return [int(band[0])]
    pts = horizontal[band]
    d = np.linalg.norm(pts[:, None, :] - pts[None, :, :], axis=2) if len(band) <= 2048 else None
    if d is None:
        i = int(np.argmax(np.linalg.norm(pts - pts.mean(axis=0), axis=1)))
        j = int(np.argmax(np.linalg.norm(pts - pts[i], axis=1)))
    else:
        i, j = np.unravel_index(int(np.argmax(d)), d.shape)
    return [int(band[i]), int(band[j])]


def grid_edge(rows: int, cols: int, edge: str) -> list[int]:
    """Local indices along one edge of a rows x cols grid: "bottom" (first row), "top" (last
    row), "left" (first column) or "right" (last column), in index order."""
    lines = {"bottom": [c for c in range(cols)],
             "top": [(rows - 1) * cols + c for c in range(cols)],
             "left": [r * cols for r in range(rows)],
             "right": [r * cols + cols - 1 for r in range(rows)]}
    return lines[edge]


def particle_set(entry: dict, prefix: str, where: str, cloths: dict[str, _core.Cloth],
                 grids: dict[str, tuple[int, int]],
                 groups: dict[str, dict[str, list[int]]] | None = None, *,
                 distinct: bool = False) -> list[int]:
    """Global indices a seam, pin or attachment entry names: cloth ``entry[prefix]`` and one
    of ``entry[prefix + "_indices"]`` (its particles by index), ``entry[prefix + "_group"]``
    (a named group of the cloth, from ``groups``) or ``entry[prefix + "_edge"]`` (an edge of a
    grid). ValueError naming ``where`` otherwise; with ``distinct`` (pins and attachments:
    a particle held twice is a mistake) also for an index named twice."""
    name = entry.get(prefix)
    if not isinstance(name, str) or name not in cloths:
        raise ValueError(f"{where}: no cloth named {name!r}")
    ids = cloths[name].get_particle_indices()
    if f"{prefix}_group" in entry:
        group = entry[f"{prefix}_group"]
        known = (groups or {}).get(name, {})
        if not isinstance(group, str) or group not in known:
            raise ValueError(f"{where}: cloth {name!r} has no group {group!r}; groups: "
                             f"{', '.join(known) or 'none'}")
        return [ids[k] for k in known[group]]
    if f"{prefix}_indices" in entry:
        chosen = entry[f"{prefix}_indices"]
        if not isinstance(chosen, list):
            raise ValueError(f"{where}: {prefix}_indices must be a list of particle "
                             f"indices, got {type(chosen).__name__}")
        if distinct and len(chosen) > len(ids):  # refused before looking at each entry
            raise ValueError(f"{where}: {prefix}_indices names {len(chosen)} particles, more "
                             f"than the {len(ids)} of cloth {name!r}")
        seen: set[int] = set()
        for k in chosen:
            if isinstance(k, bool) or not isinstance(k, int) or not 0 <= k < len(ids):
                raise ValueError(f"{where}: index {k!r} out of range for cloth {name!r} of "
                                 f"{len(ids)} particles")
            if distinct and k in seen:
                raise ValueError(f"{where}: index {k} of cloth {name!r} is named twice")
            seen.add(k)
        return [ids[k] for k in chosen]
    edge = entry.get(f"{prefix}_edge")
    if name not in grids:
        raise ValueError(f"{where}: cloth {name!r} is not a grid; give {prefix}_indices")
    if not isinstance(edge, str) or edge not in _EDGES:
        raise ValueError(f"{where}: {prefix}_edge must be one of bottom, top, left, right, "
                         f"got {edge!r}")
    rows, cols = grids[name]
    return [ids[k] for k in grid_edge(rows, cols, edge)]
