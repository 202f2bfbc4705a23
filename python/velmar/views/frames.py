"""What a view shows, frame by frame: the meshes of ``velmar.views.preview`` frames (cloths,
colliders, bodies) gathered so that each mesh keeps its faces and changes only its vertices."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from . import preview

__all__ = ["Shots", "Part", "gather", "of_recording", "of_scene"]

# What a view may hold in memory at once (float32 vertices of every frame).
MAX_VIEW_BYTES = 2 << 30


@dataclass
class Part:
    """One mesh of the view: its faces, colour and its vertices at every frame (F, V, 3)
    float32; ``moves`` is False for a mesh that stays put (a static collider)."""

    faces: np.ndarray
    colour: tuple
    back: tuple
    vertices: np.ndarray
    moves: bool


@dataclass
class Shots:
    """A view's frames: ``parts``, the floors (origin, normal), ``up``, the frame numbers and
    their rate, and a name for the page's title."""

    name: str
    parts: list[Part]
    frames: np.ndarray
    fps: float
    planes: list = field(default_factory=list)
    up: np.ndarray = field(default_factory=lambda: np.array([0.0, 1.0, 0.0]))

    def bounds(self) -> tuple[np.ndarray, np.ndarray]:
        """The lowest and highest corner of every vertex of every frame."""
        points = [p.vertices.reshape(-1, 3) for p in self.parts if p.vertices.size]
        if not points:
            return np.full(3, -1.0), np.full(3, 1.0)
        every = np.concatenate(points)
        every = every[np.isfinite(every).all(axis=1)]
        if not len(every):
            return np.full(3, -1.0), np.full(3, 1.0)
        return every.min(axis=0), every.max(axis=0)


def gather(name: str, frames: list[preview.Frame], numbers, fps: float) -> Shots:
    """``Shots`` of preview frames that show the same meshes in the same order (what one scene
    or recording gives at every frame); ValueError when they do not."""
    if not frames:
        raise ValueError(f"{name}: no frames to show")
    first = frames[0]
    parts = []
    for k, mesh in enumerate(first.meshes):
        faces = np.asarray(mesh.triangles, dtype=np.uint32).reshape(-1, 3)
        stack = np.empty((len(frames), len(mesh.vertices), 3), dtype=np.float32)
        for f, frame in enumerate(frames):
            if len(frame.meshes) != len(first.meshes) or \
                    len(frame.meshes[k].vertices) != len(mesh.vertices):
                raise ValueError(f"{name}: frame {numbers[f]} shows other meshes than the first")
            stack[f] = frame.meshes[k].vertices
        moves = bool(len(frames) > 1 and not (stack == stack[:1]).all())
        parts.append(Part(faces, tuple(mesh.front), tuple(mesh.back), stack, moves))
    planes = [(np.asarray(p.origin, float), np.asarray(p.normal, float)) for p in first.planes]
    return Shots(name, parts, np.asarray(numbers, dtype=np.int64), float(fps), planes,
                 np.asarray(first.up, dtype=float))


def of_recording(path, scene=None) -> Shots:
    """The frames of a recording (whatever ``velmar.recordings.load_recording`` reads), among the
    colliders of ``scene`` (a scene file) when given or brought by a batch run folder;
    RecordingError naming the path and why."""
    from ..recordings.readback import load_recording
    from .replay import frames_to_draw

    run = load_recording(path)
    if scene is not None:
        run.scene = scene
    _check_size(run.positions.shape[0], run.positions.shape[1], run.name)
    frames = frames_to_draw(run, range(len(run.frames)))
    return gather(run.name, frames, run.frames, run.fps)


def of_scene(sim, frames: int, name: str, advance=None) -> Shots:
    """``frames`` frames of ``sim`` (a ``velmar.Simulation``) simulated, its start included,
    with its colliders and bodies where they were at each. ``advance(sim, frames, on_frame)``
    steps it (default: ``sim.step``), so a caller may add its own progress and errors."""
    _check_size(frames + 1, len(sim.positions), name)
    shots = [preview.snapshot(sim.world, sim.positions)]
    numbers = [sim.frame]

    def keep(s):
        shots.append(preview.snapshot(s.world, s.positions))
        numbers.append(s.frame)

    if advance is None:
        sim.step(frames, on_frame=keep)
    else:
        advance(sim, frames, keep)
    return gather(name, shots, numbers, sim.fps)


def _check_size(frames: int, particles: int, name: str) -> None:
    # Cloth vertices only: colliders are small beside them.
    need = frames * particles * 3 * 4
    if need > MAX_VIEW_BYTES:
        raise ValueError(f"{name}: {frames} frames of {particles} particles need "
                         f"{need >> 20} MiB, more than the {MAX_VIEW_BYTES >> 20} MiB a view "
                         "holds; show fewer frames")
