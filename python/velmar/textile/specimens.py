"""The specimens of the fabric tests and how a test runs them: ring and grid meshes of a disk,
a cloth added from a mesh, a simulation stepped until its specimen settles."""

from __future__ import annotations

import math
import pathlib
import tempfile

import numpy as np

from ..simulation import Simulation

__all__ = ["rings_mesh", "grid_disk_mesh", "G", "TABLE_HEIGHT", "make_simulation",
           "run_until_settled", "add_cloth", "flat_area"]


G = 9.81
# Clear of a floor that a caller's simulation might bring at y = 0; nothing else depends on it.
TABLE_HEIGHT = 0.5


def rings_mesh(radius: float, spacing: float, *,
               ring_at: float | None = None) -> tuple[np.ndarray, np.ndarray]:
    """A disk of concentric rings about ``spacing`` apart around a centre vertex, ring k
    holding about 2 pi k vertices, triangulated ring to ring. ``ring_at`` puts one ring at that
    radius exactly (the drape test's clamp edge, which a coarse mesh would otherwise move to
    its nearest ring). Each ring is turned by the golden angle against the one inside it, so
    no spokes line up to steer where the folds form."""
    if ring_at is not None and 0.0 < ring_at < radius:
        inner = max(1, round(ring_at / spacing))
        outer = max(1, round((radius - ring_at) / spacing))
        radii = np.concatenate([ring_at * np.arange(1, inner + 1) / inner,
                                ring_at + (radius - ring_at) * np.arange(1, outer + 1) / outer])
    else:
        count = max(1, round(radius / spacing))
        radii = radius * np.arange(1, count + 1) / count
    golden = math.pi * (3.0 - math.sqrt(5.0))
    vertices = [np.zeros(3)]
    rings = []
    for k, r in enumerate(radii, start=1):
        n = max(6, round(2.0 * math.pi * r / spacing))
        phase = (k * golden) % (2.0 * math.pi / n)
        angles = phase + 2.0 * math.pi * np.arange(n) / n
        first = len(vertices)
        vertices.extend(np.stack([r * np.cos(angles), np.zeros(n), r * np.sin(angles)], axis=1))
        rings.append((np.arange(first, first + n), angles))
    triangles = []
    inner_ids, _ = rings[0]
    for a, b in zip(inner_ids, np.roll(inner_ids, -1)):
        triangles.append((0, b, a))
    for (ids_a, ang_a), (ids_b, ang_b) in zip(rings, rings[1:]):
        triangles.extend(_zip_rings(ids_a, ang_a, ids_b, ang_b))
    return np.asarray(vertices, dtype=float), np.asarray(triangles, dtype=np.int64)


def _zip_rings(ids_a, ang_a, ids_b, ang_b):
    """Triangles filling the band between two rings, walking round both and always advancing on
    the ring whose next vertex comes first in angle."""
    na, nb = len(ids_a), len(ids_b)
    # Start the outer ring at its vertex nearest the inner ring's first, unwrapped from there.
    start = int(np.argmin(np.abs(np.angle(np.exp(1j * (ang_b - ang_a[0]))))))
    order_b = (start + np.arange(nb + 1)) % nb
    bb = np.unwrap(ang_b[order_b])
    bb += 2.0 * math.pi * round((ang_a[0] - bb[0]) / (2.0 * math.pi))
    aa = np.append(ang_a, ang_a[0] + 2.0 * math.pi)
    out, i, j = [], 0, 0
    while i < na or j < nb:
        if j >= nb or (i < na and aa[i + 1] <= bb[j + 1]):
            out.append((ids_a[i % na], ids_a[(i + 1) % na], ids_b[order_b[j]]))
            i += 1
        else:
            out.append((ids_a[i % na], ids_b[order_b[j + 1]], ids_b[order_b[j]]))
            j += 1
    return out


def grid_disk_mesh(radius: float, spacing: float) -> tuple[np.ndarray, np.ndarray]:
    """The circular part of a square grid ``spacing`` apart: whole cells inside the circle as
    two triangles, and a cell with one corner outside as the triangle of its other three, which
    trims the staircase edge to 45-degree steps."""
    n = max(1, math.ceil(radius / spacing))
    axis = spacing * np.arange(-n, n + 1)
    x, z = np.meshgrid(axis, axis, indexing="ij")
    inside = np.hypot(x, z) <= radius * (1.0 + 1e-9)
    side = len(axis)
    index = np.full((side, side), -1, dtype=np.int64)
    index[inside] = np.arange(int(inside.sum()))
    vertices = np.stack([x[inside], np.zeros(int(inside.sum())), z[inside]], axis=1)
    triangles = []
    for i in range(side - 1):
        for j in range(side - 1):
            c00, c10, c01, c11 = index[i, j], index[i + 1, j], index[i, j + 1], index[i + 1, j + 1]
            corners = [c00, c10, c11, c01]  # round the cell
            present = [c >= 0 for c in corners]
            if all(present):
                triangles.append((c00, c01, c11))
                triangles.append((c00, c11, c10))
            elif sum(present) == 3:
                missing = present.index(False)
                kept = [corners[(missing + k) % 4] for k in (1, 2, 3)]
                triangles.append((kept[0], kept[2], kept[1]))
    return vertices, np.asarray(triangles, dtype=np.int64)


def _write_obj(path: pathlib.Path, vertices: np.ndarray, triangles: np.ndarray) -> None:
    lines = [f"v {x:.9g} {y:.9g} {z:.9g}" for x, y, z in vertices]
    lines += [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in triangles]
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def flat_area(vertices, triangles) -> float:
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    return float(0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum())


def make_simulation(fps, substeps, iterations, threads, sim_factory) -> Simulation:
    sim = sim_factory() if sim_factory is not None else Simulation(fps=fps)
    if not isinstance(sim, Simulation):
        raise TypeError(f"sim_factory must return a Simulation, got {type(sim).__name__}")
    if substeps is not None:
        sim.solver.set_substeps(int(substeps))
    if iterations is not None:
        sim.solver.set_iterations(int(iterations))
    if threads is not None:
        sim.solver.set_thread_count(int(threads))
    return sim


def run_until_settled(sim: Simulation, first: int, end: int, seconds: float,
                       settle_speed: float, settle_time: float) -> tuple[int, bool]:
    """Step until no particle of [first, end) has moved faster than ``settle_speed`` (m/s)
    for ``settle_time`` seconds, or ``seconds`` have run; returns (frames, settled)."""
    frames_max = max(1, round(seconds * sim.fps))
    quiet_needed = max(1, round(settle_time * sim.fps))
    before = sim.positions_copy()[first:end]
    quiet = 0
    for frame in range(1, frames_max + 1):
        sim.step(1)
        now = sim.positions_copy()[first:end]
        # Speed over the whole frame: per-substep velocities jitter with the contacts.
        speed = float(np.linalg.norm(now - before, axis=1).max()) * sim.fps
        before = now
        quiet = quiet + 1 if speed < settle_speed else 0
        if quiet >= quiet_needed:
            return frame, True
    return frames_max, False


def add_cloth(sim: Simulation, name: str, material, vertices, triangles, origin):
    with tempfile.TemporaryDirectory(prefix="velmar-textile-") as folder:
        path = pathlib.Path(folder) / f"{name}.obj"
        _write_obj(path, vertices, triangles)
        sim.add_mesh_cloth(name, path, material=material, origin=origin)
    first, end = sim.cloth_range(name)
    tris = sim.triangles(name).astype(np.int64) - first
    return first, end, tris
