"""Sewing: the placed panels drawn together along their seams, then joined into one cloth.

The panels are sewn in a simulation of their own, with the body where it stands and gravity
off, as the datasets' pipeline has it: every seam pair is held by a soft pin on each side at
half the seam's scheduled length from the pair's midpoint along their gap, and that length
shrinks from the placed distance to 0 over ``frames`` frames, so the panels are drawn
together at an even pace however far apart they start (the pins are set again before every
frame). Then the pairs are stitched at rest length 0 for ``hold`` frames. While the two
edges of a seam are separate particles the cloth's own collision would keep them from
meeting, so it is off here; the sewn garment is then joined: each seam's pairs become one
particle (``weld``), and the garment that is worn is a single seamless cloth whose rest shape
is the sewn one."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import _velmar_core as _core

from .assembly import GarmentMesh

__all__ = ["SewResult", "Welded", "sew", "weld", "settled"]

# Substeps of a sewing frame. The fabric's membrane is stiff in the panel's plane; at 5 the
# corners where four panels meet under a T-shirt's arm close late and a sleeve's corner is
# welded through the side seam beside it (the drape does not untangle it, and tears it open).
SEW_SUBSTEPS = 8
# A seam pin's pull: the share of the remaining gap it closes in one substep for a particle of
# the garment's median mass.
PIN_SHARE = 0.2
# The settle rule: a frame in which fewer than this share of the vertices moved more than
# SETTLE_MOTION metres.
SETTLE_SHARE = 0.015
SETTLE_MOTION = 3e-4


def settled(before: np.ndarray, after: np.ndarray) -> bool:
    """Whether a frame that took the garment from ``before`` to ``after`` (V, 3) is settled."""
    moved = np.linalg.norm(after - before, axis=1) > SETTLE_MOTION
    return moved.mean() < SETTLE_SHARE


@dataclass
class SewResult:
    positions: np.ndarray   # (V, 3) the panels' particles once sewn
    max_speed: float        # fastest particle at the end of any sewing frame, m/s
    placed_gaps: np.ndarray  # (S,) each seam pair's distance as placed
    gaps: np.ndarray        # (S,) and once sewn


def _seam_pins(solver, positions, pairs, rest, compliance) -> np.ndarray:
    a, b = positions[pairs[:, 0]], positions[pairs[:, 1]]
    gap = b - a
    length = np.linalg.norm(gap, axis=1)
    pull = length > rest + 1e-9
    if not pull.any():
        return np.zeros(0, dtype=np.int64)
    middle = (a + b) / 2
    direction = gap[pull] / length[pull, None]
    half = (rest[pull] / 2)[:, None]
    ids = np.concatenate([pairs[pull, 0], pairs[pull, 1]])
    targets = np.concatenate([middle[pull] - direction * half, middle[pull] + direction * half])
    # A particle in two seams (a corner) takes the first pair's target.
    ids, first = np.unique(ids, return_index=True)
    solver.add_pins(ids, targets[first], compliance)
    return ids


def sew(mesh: GarmentMesh, material, simulation, *, body=None, fps: float = 60.0,
        substeps: int = SEW_SUBSTEPS, frames: int = 60, hold: int = 20, thickness: float = 0.004,
        threads: int = 0) -> SewResult:
    """Sew the assembled panels shut (see the module's text) in a new ``simulation`` (the
    ``Simulation`` class of the garment's own: the simulation package calls into garments, so
    garments take the class rather than import it). ``body`` is (vertices (V, 3), triangles
    (T, 3)) or None; ``threads`` as for ``Solver.set_thread_count``."""
    sim = simulation(fps=fps)
    sim.solver.set_substeps(substeps)
    sim.solver.set_thread_count(threads)
    sim.world.set_thickness(thickness)
    sim.solver.set_continuous_self_collision(False)
    # The pins move every frame: tethers to them would be rebuilt every frame for nothing.
    sim.solver.set_tethers(False)
    for force in sim.forces():
        if isinstance(force, _core.GravityForce):
            force.set_gravity(np.zeros(3))
    if body is not None:
        vertices, triangles = body
        sim.add_body("body", np.asarray(vertices, float)[None], triangles=triangles)
    cloth = sim.new_cloth("panels", material)
    # The warp along each panel's grain: the flat layout's y.
    _core.ClothMesh().build_from_mesh(mesh.rest.tolist(), mesh.triangles.ravel().tolist(), cloth,
                                      sim.solver, "panels",
                                      uvs=mesh.rest[mesh.triangles.ravel(), :2].tolist())
    sim.adopt_cloth("panels", cloth)
    sim.set_positions(mesh.placed, keep_velocity=False)
    pairs = mesh.seams
    placed_gaps = np.linalg.norm(mesh.placed[pairs[:, 0]] - mesh.placed[pairs[:, 1]], axis=1)
    inverse = np.asarray(sim.solver.get_inverse_masses_view()).copy()
    w = float(np.median(inverse[inverse > 0]))
    # XPBD: a pin moves a particle by C w / (w + compliance / h^2) in a substep.
    compliance = w * sim.substep ** 2 * (1.0 - PIN_SHARE) / PIN_SHARE
    fastest, pinned = 0.0, np.zeros(0, dtype=np.int64)
    for frame in range(1, frames + 1):
        for index in pinned:
            sim.solver.unpin(int(index))
        rest = placed_gaps * max(0.0, 1.0 - frame / frames)
        pinned = _seam_pins(sim.solver, sim.positions_copy(), pairs, rest, compliance)
        sim.step(1)
        fastest = max(fastest, float(np.linalg.norm(sim.velocities, axis=1).max()))
    for index in pinned:
        sim.solver.unpin(int(index))
    for i, j in pairs:
        sim.solver.add_stitch(int(i), int(j), 0.0)
    for _ in range(hold):
        sim.step(1)
        fastest = max(fastest, float(np.linalg.norm(sim.velocities, axis=1).max()))
    positions = sim.positions_copy()
    gaps = np.linalg.norm(positions[pairs[:, 0]] - positions[pairs[:, 1]], axis=1)
    return SewResult(positions, fastest, placed_gaps, gaps)


@dataclass
class Welded:
    positions: np.ndarray    # (W, 3) one particle per sewn point
    rest: np.ndarray         # (W, 3) the sewn shape with the pattern's edge lengths
    triangles: np.ndarray    # (T, 3) into positions
    uv_values: np.ndarray    # (V, 2) float32: the panels' own coordinates, metres
    uv_indices: np.ndarray   # (3T,) int32: each triangle corner's UV
    groups: dict[str, list[int]]          # panel -> its particles (seams in both)
    faces: dict[str, tuple[int, int]]     # panel -> [first, end) triangles
    seam_edges: np.ndarray   # (E, 2) into positions: the mesh edges along the seams
    seam_rest: np.ndarray    # (E,) their lengths in the flat pattern
    of_vertex: np.ndarray    # (V,) panel vertex -> particle


# Passes of the length restoration below: the sewn garment's edges come back to within a per
# cent or so of the pattern's, away from the corners a seam bends sharply.
RESTORE_PASSES = 300


def _restored(positions: np.ndarray, mesh: GarmentMesh, of_vertex: np.ndarray) -> np.ndarray:
    """The sewn shape with every edge drawn back to its length in the flat pattern (Jacobi
    passes of a position-based length projection): the shape the fabric rests in. Sewing
    stretches the panels where seams meet at a corner; building the fabric from the sewn
    shape itself would keep that stretch as rest."""
    t = mesh.triangles
    flat = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    length = np.linalg.norm(mesh.rest[flat[:, 0]] - mesh.rest[flat[:, 1]], axis=1)
    ends = np.sort(of_vertex[flat], axis=1)
    keep = ends[:, 0] != ends[:, 1]
    edges, inverse = np.unique(ends[keep], axis=0, return_inverse=True)
    target = np.bincount(inverse, length[keep]) / np.bincount(inverse)
    a, b = edges[:, 0], edges[:, 1]
    count = len(positions)
    degree = np.bincount(edges.ravel(), minlength=count).clip(1)
    out = positions.copy()
    for _ in range(RESTORE_PASSES):
        d = out[b] - out[a]
        size = np.sqrt((d * d).sum(axis=1)).clip(1e-12)
        fix = d * ((size - target) / size / 2)[:, None]
        for axis in range(3):
            move = (np.bincount(a, fix[:, axis], minlength=count) -
                    np.bincount(b, fix[:, axis], minlength=count))
            out[:, axis] += move / degree
    return out


def weld(mesh: GarmentMesh, positions: np.ndarray) -> Welded:
    """Join every seam pair of the sewn panels (``positions`` (V, 3)) into one particle at
    their midpoint; triangles that a seam folds to a line are dropped."""
    count = len(mesh.rest)
    parent = np.arange(count)

    def root(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i, j in mesh.seams:
        a, b = root(int(i)), root(int(j))
        if a != b:
            parent[max(a, b)] = min(a, b)
    roots = np.array([root(i) for i in range(count)])
    kept, of_vertex = np.unique(roots, return_inverse=True)
    members = np.bincount(of_vertex, minlength=len(kept))[:, None]
    welded = np.zeros((len(kept), 3))
    np.add.at(welded, of_vertex, positions)
    welded /= members
    corners = of_vertex[mesh.triangles]
    whole = ((corners[:, 0] != corners[:, 1]) & (corners[:, 1] != corners[:, 2]) &
             (corners[:, 2] != corners[:, 0]))
    faces, groups, first = {}, {}, 0
    for name, (a, b) in mesh.faces.items():
        size = int(whole[a:b].sum())
        faces[name] = (first, first + size)
        first += size
    for name, (a, b) in mesh.panels.items():
        groups[name] = sorted(set(of_vertex[a:b].tolist()))
    edges = mesh.seam_edges
    rest = np.linalg.norm(mesh.rest[edges[:, 0]] - mesh.rest[edges[:, 1]], axis=1)
    shape = _restored(welded, mesh, of_vertex)
    return Welded(positions=welded, rest=shape, triangles=corners[whole].astype(np.int64),
                  uv_values=mesh.uvs.astype(np.float32),
                  uv_indices=mesh.triangles[whole].ravel().astype(np.int32), groups=groups,
                  faces=faces, seam_edges=of_vertex[edges], seam_rest=rest,
                  of_vertex=of_vertex)
