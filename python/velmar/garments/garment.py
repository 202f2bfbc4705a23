"""A garment worn in a simulation: its pattern assembled round the body, sewn, joined into one
cloth and built into the ``Simulation``, and ``drape`` to let it fall and settle."""

from __future__ import annotations

import math
import os
import pathlib
from collections.abc import Callable

import numpy as np

import _velmar_core as _core

from .. import presets
from . import assembly, pattern, sewing
from .pattern import Pattern

__all__ = ["Garment", "add_garment", "drape", "examples", "example_path", "DEFAULT_SPACING",
           "DEFAULT_THICKNESS"]

DEFAULT_SPACING = 0.012
# Collision thickness the garments set: the cloth lies this far off the skin, and seams close
# well inside a spacing.
DEFAULT_THICKNESS = 0.004
_EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "data" / "garments"


def examples() -> list[str]:
    """Names of the shipped example patterns."""
    return sorted(p.stem for p in _EXAMPLES.glob("*.json"))


def example_path(name: str) -> pathlib.Path:
    """The file of a shipped example pattern (``tshirt``, ``skirt``, ``dress``, ``trousers``)."""
    path = _EXAMPLES / f"{name}.json"
    if not path.is_file():
        raise KeyError(f"no example pattern {name!r}; examples: {', '.join(examples())}")
    return path


def read_pattern(value) -> Pattern:
    """A ``Pattern`` from a file, the name of a shipped example, a parsed document or itself."""
    if isinstance(value, Pattern):
        return value
    if isinstance(value, dict):
        return pattern.from_dict(value)
    if isinstance(value, (str, os.PathLike)):
        path = pathlib.Path(value)
        if not path.exists() and isinstance(value, str) and value in examples():
            path = example_path(value)
        return pattern.load(path)
    raise TypeError(f"pattern must be a file, a parsed pattern document or a Pattern, got "
                    f"{type(value).__name__}")


class Garment:
    """A garment's cloth ``name`` in ``sim``: particles [first, first + count), the welded
    mesh (``welded``: groups, UVs, seams) and how its sewing went (``sewn``: the fastest
    particle, the seam gaps as placed and once sewn)."""

    def __init__(self, sim, name: str, found: Pattern, mesh, welded: sewing.Welded,
                 sewn: sewing.SewResult, first: int):
        self.sim, self.name, self.pattern, self.mesh = sim, name, found, mesh
        self.welded, self.sewn, self.first = welded, sewn, first
        self.count = len(welded.positions)
        self.start_frame = sim.frame

    def positions(self) -> np.ndarray:
        """(W, 3) copy of the garment's particle positions, metres."""
        return self.sim.positions_copy()[self.first:self.first + self.count]

    def seam_strain(self) -> np.ndarray:
        """(E,) length / pattern length - 1 of every mesh edge along the seams."""
        p = self.positions()
        e = self.welded.seam_edges
        return np.linalg.norm(p[e[:, 0]] - p[e[:, 1]], axis=1) / self.welded.seam_rest - 1.0

    def face_sets(self) -> dict[str, np.ndarray]:
        """The panels as face sets of the garment's cloth (panel -> its triangles, as the cloth
        numbers them), for a cache's mesh."""
        # A face set's name is an object's name in the cache, which cannot hold a '/'.
        return {panel.replace("/", "_"): np.arange(a, b, dtype=np.int64)
                for panel, (a, b) in self.welded.faces.items() if b > a}

    def __repr__(self) -> str:
        return (f"Garment({self.name!r}, pattern={self.pattern.name!r}, particles={self.count}, "
                f"panels={list(self.welded.groups)}, seams={len(self.mesh.seams)})")


def _seam_tape(solver, first: int, welded: sewing.Welded, material) -> None:
    """A distance constraint along every mesh edge of the seams, at its length in the flat
    pattern and as stiff as the fabric's stretch. A sewn seam is two layers of fabric and a
    thread, far stiffer in its length than the cloth beside it, whose mesh edges carry only
    the fabric's shear stiffness; without it the seams round the armholes stretch and bunch
    under the sleeves' weight."""
    pairs, inverse = np.unique(np.sort(welded.seam_edges, axis=1), axis=0, return_inverse=True)
    lengths = np.bincount(inverse.ravel(), welded.seam_rest) / np.bincount(inverse.ravel())
    stretch = max(material.stretch_stiffness, material.stretch_stiffness_weft)
    compliance = 1.0 / stretch if stretch > 0 else material.structural_compliance
    positions = solver.get_positions_view()
    # The engine takes a constraint's rest length from where its particles stand: each pair
    # is set at the pattern's length for the moment it is added.
    for (a, b), length in zip(pairs + first, lengths):
        if a == b:
            continue
        kept = np.array(positions[b])
        gap = kept - positions[a]
        positions[b] = positions[a] + gap * (length / max(np.linalg.norm(gap), 1e-12))
        solver.add_distance_constraint(int(a), int(b), compliance)
        positions[b] = kept
    del positions


def _number(value, name: str, low: float, allow_low: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value) or value < low or (value == low and not allow_low):
        raise ValueError(f"{name} must be a number {'>=' if allow_low else '>'} {low:g}, "
                         f"got {value!r}")
    return float(value)


def _count(value, name: str, low: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
    return value


def add_garment(sim, name: str, pattern_, *, material="cotton", body: str | None = None,
                spacing: float = DEFAULT_SPACING, sew_frames: int = 60, hold_frames: int = 20,
                thickness: float | None = DEFAULT_THICKNESS,
                clearance: float = 0.01) -> Garment:
    """See ``Simulation.add_garment``."""
    found = read_pattern(pattern_)
    spacing = _number(spacing, "spacing", 0.0, False)
    clearance = _number(clearance, "clearance", 0.0, True)
    sew_frames = _count(sew_frames, "sew_frames", 1)
    hold_frames = _count(hold_frames, "hold_frames")
    if thickness is not None:
        thickness = _number(thickness, "thickness", 0.0, True)
    if not isinstance(name, str) or not name:
        raise TypeError(f"cloth name must be a non-empty str, got {name!r}")
    if name in sim.cloths:
        raise ValueError(f"a cloth named {name!r} already exists")
    sim.check_resizable("add a garment")
    presets.resolve(material)  # an unknown preset is refused before any meshing
    surface, shape = None, None
    if body is not None:
        if body not in sim.colliders:
            raise KeyError(f"no collider named {body!r}; colliders: {', '.join(sim.colliders)}")
        collider = sim.colliders[body]
        if not isinstance(collider, _core.MeshCollider):
            raise ValueError(f"collider {body!r} is no mesh: a garment's body is a mesh")
        surface = assembly.BodySurface(collider)
        shape = (surface.vertices, np.asarray(collider.get_triangles()).reshape(-1, 3))
    mesh = assembly.assemble(found, spacing, surface, clearance)
    sewn = sewing.sew(mesh, material, type(sim), body=shape, fps=sim.fps, frames=sew_frames,
                      hold=hold_frames,
                      thickness=DEFAULT_THICKNESS if thickness is None else thickness,
                      threads=sim.solver.get_thread_count())
    welded = sewing.weld(mesh, sewn.positions)
    # Everything is checked, meshed and sewn: only now does the simulation change.
    cloth = sim.new_cloth(name, material)
    if thickness is not None:
        sim.world.set_thickness(thickness)
    first = len(sim.solver.get_positions_view())
    # The fabric rests in the restored shape and starts where the sewing left it; its warp
    # runs along each panel's grain (the flat layout's y), however the panel hangs.
    grain = mesh.rest[welded.uv_indices, :2]
    _core.ClothMesh().build_from_mesh(welded.rest.tolist(), welded.triangles.ravel().tolist(),
                                      cloth, sim.solver, f"garment {found.name}",
                                      uvs=grain.tolist())
    _seam_tape(sim.solver, first, welded, presets.resolve(material))
    sim.groups[name] = {panel: list(ids) for panel, ids in welded.groups.items()}
    sim.adopt_cloth(name, cloth, uvs=(welded.uv_values, welded.uv_indices))
    positions = sim.solver.get_positions_view()
    old = sim.solver.get_old_positions_view()
    positions[first:first + len(welded.positions)] = welded.positions
    old[first:first + len(welded.positions)] = welded.positions
    del positions, old
    garment = Garment(sim, name, found, mesh, welded, sewn, first)
    sim.garments[name] = garment
    return garment


def drape(sim, garment: Garment, *, max_frames: int = 400, min_frames: int = 20,
          on_frame: Callable | None = None) -> int:
    """Step ``sim`` until the garment has settled (fewer than 1.5 % of its vertices moved more
    than 0.3 mm in the last frame, after at least ``min_frames``) or ``max_frames`` frames have
    passed; returns the frames stepped."""
    max_frames = _count(max_frames, "max_frames", 1)
    min_frames = _count(min_frames, "min_frames")
    before = garment.positions()
    for stepped in range(1, max_frames + 1):
        sim.step(1)
        after = garment.positions()
        if on_frame is not None:
            on_frame(sim)
        if stepped >= min_frames and sewing.settled(before, after):
            return stepped
        before = after
    return max_frames
