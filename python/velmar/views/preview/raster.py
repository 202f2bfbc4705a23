"""The z-buffer over all triangles at once: projected corners in, the nearest triangle and its
barycentric weights per pixel out, vectorised per chunk of candidate pixels."""

from __future__ import annotations

import math

import numpy as np

__all__ = ["rasterise", "project", "CHUNK_PIXELS"]


# Candidate pixels examined at once; bounds the rasteriser's memory to a few hundred MB.
CHUNK_PIXELS = 3_000_000


def project(points, camera, width, height):
    """Pixel x, y and view depth of points (P, 3) for a perspective camera."""
    right, up, forward = camera.basis()
    rel = points - camera.eye
    depth = rel @ forward
    focal = (height / 2) / math.tan(math.radians(camera.fov) / 2)
    with np.errstate(divide="ignore", invalid="ignore"):
        x = width / 2 + focal * (rel @ right) / depth
        y = height / 2 - focal * (rel @ up) / depth
    return x, y, depth


def rasterise(xy, depth, width, height, perspective=True):
    """Z-buffer over triangles given by corner pixel positions xy (T, 3, 2) and corner view
    depths (T, 3). Returns depth (H, W) (inf where empty), triangle id (H, W) (-1 where empty)
    and barycentric weights (H, W, 3), perspective-correct when `perspective`.

    Each corner's weight divided by its depth is affine in screen space, so every triangle
    becomes three planes q_i = a_i x + b_i y + c_i. A pixel centre is inside where all three
    are >= 0, which gives every pixel row of a triangle its exact span; only pixels inside are
    ever visited."""
    zbuf = np.full(height * width, np.inf)
    ids = np.full(height * width, -1, dtype=np.int64)
    bary = np.zeros((height * width, 3))
    shape = (height, width)
    if not len(xy):
        return zbuf.reshape(shape), ids.reshape(shape), bary.reshape(*shape, 3)
    x, y = xy[:, :, 0], xy[:, :, 1]
    area = (x[:, 1] - x[:, 0]) * (y[:, 2] - y[:, 0]) - (y[:, 1] - y[:, 0]) * (x[:, 2] - x[:, 0])
    with np.errstate(divide="ignore", invalid="ignore"):
        keep = (np.abs(area) > 1e-12) & np.all(depth > 0, axis=1) & np.all(np.isfinite(xy),
                                                                                 axis=(1, 2))
    if perspective:
        keep &= np.all(np.isfinite(depth), axis=1)
    tris = np.flatnonzero(keep)
    x, y, d, area = x[tris], y[tris], depth[tris], area[tris]
    j, k = [1, 2, 0], [2, 0, 1]  # the edge opposite each corner
    a = (y[:, j] - y[:, k]) / area[:, None]
    b = (x[:, k] - x[:, j]) / area[:, None]
    c = (x[:, j] * y[:, k] - x[:, k] * y[:, j]) / area[:, None]
    if perspective:
        a, b, c = a / d, b / d, c / d
    y0 = np.clip(np.ceil(y.min(axis=1) - 0.5), 0, height).astype(np.int64)
    y1 = np.clip(np.floor(y.max(axis=1) - 0.5), -1, height - 1).astype(np.int64)
    rows = np.maximum(y1 - y0 + 1, 0)
    row_tri = np.repeat(np.arange(len(tris)), rows)
    row_y = y0[row_tri] + np.arange(len(row_tri)) - np.repeat(np.cumsum(rows) - rows, rows)
    sy = row_y + 0.5
    # Per row: q_i = a_i x + r_i, with r_i = b_i sy + c_i; the span is where all are >= 0.
    r = b[row_tri] * sy[:, None] + c[row_tri]
    ar = a[row_tri]
    slack = 1e-9 * (np.abs(ar) + np.abs(r) + 1e-30)  # shared edges never leave a crack
    with np.errstate(divide="ignore", invalid="ignore"):
        bound = -(r + slack) / ar  # q_i >= -slack, whichever way the edge faces
    low = np.where(ar > 0, bound, -np.inf).max(axis=1)
    high = np.where(ar < 0, bound, np.inf).min(axis=1)
    empty_row = np.any((ar == 0) & (r < 0), axis=1)
    x_start = np.clip(np.ceil(low - 0.5), 0, width).astype(np.int64)
    x_stop = np.clip(np.floor(high - 0.5), -1, width - 1).astype(np.int64)
    counts = np.where(empty_row, 0, np.maximum(x_stop - x_start + 1, 0))
    cumulative = np.cumsum(counts)
    start = 0
    while start < len(counts):
        # Whole rows per chunk; a single very long row forms a chunk of its own.
        limit = (cumulative[start - 1] if start else 0) + CHUNK_PIXELS
        stop = max(start + 1, int(np.searchsorted(cumulative, limit, side="right")))
        chunk = slice(start, stop)
        _rasterise_rows(counts[chunk], x_start[chunk], row_y[chunk], ar[chunk], r[chunk],
                        tris[row_tri[chunk]], d[row_tri[chunk]], width, perspective, zbuf,
                        ids, bary)
        start = stop
    return zbuf.reshape(shape), ids.reshape(shape), bary.reshape(*shape, 3)


def _rasterise_rows(counts, x_start, row_y, ar, r, tri_ids, corner_depth, width, perspective,
                    zbuf, ids, bary):
    n = int(counts.sum())
    if n == 0:
        return
    row = np.repeat(np.arange(len(counts)), counts)
    px = x_start[row] + np.arange(n) - np.repeat(np.cumsum(counts) - counts, counts)
    sx = px + 0.5
    q = ar[row] * sx[:, None] + r[row]
    np.maximum(q, 0.0, out=q)  # the slack lets a hair of negative through at edges
    if perspective:
        z = 1.0 / q.sum(axis=1)
        weights = q * z[:, None]
    else:
        weights = q / q.sum(axis=1, keepdims=True)
        z = (weights * corner_depth[row]).sum(axis=1)
    pix = row_y[row] * width + px
    # Nearest candidate per pixel: the minimum depth per pixel (earlier chunks included),
    # then the candidates that reach it.
    np.minimum.at(zbuf, pix, z)
    win = z == zbuf[pix]
    pix = pix[win]
    ids[pix] = tri_ids[row[win]]
    bary[pix] = weights[win]
