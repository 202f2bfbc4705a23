"""Which particles a cloth's pin setting holds (the particle sets a scene's pins, seams and
attachments name are read by the engine: ``ResolvedScene.links``).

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

__all__ = ["pin_setting", "up", "select", "top_rim_pair"]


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
