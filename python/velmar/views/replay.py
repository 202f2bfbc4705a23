"""A recorded run drawn again: its frames as preview frames, among the colliders and
materials of its scene when it brings one (keyframed colliders where they were at each frame),
else its cloths alone, one colour per cloth."""

from __future__ import annotations

import numpy as np

from ..recordings.errors import RecordingError, reason
from ..recordings.recorded import RecordedRun

__all__ = ["frames_to_draw"]


def _scene_simulation(run: RecordedRun):
    """The run's scene built (not stepped), to draw its colliders and materials, with the scene
    particles each recorded particle is (None: the same order); (None, None) for a bare
    recording."""
    if run.scene is None:
        return None, None
    from ..simulation import Simulation

    settings = (run.meta or {}).get("settings")
    engine_units = isinstance(settings, dict) and bool(settings.get("engine_units", False))
    try:
        sim = Simulation.from_scene(run.scene, fps=run.fps, engine_units=engine_units)
    except (OSError, RuntimeError, ValueError, KeyError, TypeError, IndexError) as error:
        raise RecordingError(f"{run.scene}: cannot load the run's scene: "
                             f"{reason(error)}") from None
    count = len(sim.positions)
    if count == run.positions.shape[1]:
        return sim, None
    where = _scene_particles(sim, run)
    if where is None:
        raise RecordingError(f"{run.scene}: builds {count} particles, but "
                             f"{run.path.name} recorded {run.positions.shape[1]}: not the "
                             "scene of this recording")
    return sim, where


def _scene_particles(sim, run: RecordedRun) -> np.ndarray | None:
    """Where each recorded particle is among the scene's, matching cloths by name and particle
    count (caches leave out cloths without faces, such as collider-only helpers); None when a
    recorded cloth is not in the scene so."""
    where = []
    for name, (first, end) in zip(run.cloth_names, run.cloth_ranges.tolist()):
        if name not in sim.cloths:
            return None
        scene_first, scene_end = sim.cloth_range(name)
        if scene_end - scene_first != end - first:
            return None
        where.append(np.arange(scene_first, scene_end))
    if not where or sum(len(w) for w in where) != run.positions.shape[1]:
        return None
    return np.concatenate(where)


def frames_to_draw(run: RecordedRun, indices) -> list:
    """``velmar.views.preview`` frames of the recorded frames at ``indices`` (positions in the
    recording)."""
    from . import preview

    sim, where = _scene_simulation(run)
    if sim is not None:
        drawn = list(sim.cloths.values()) if where is None else [
            sim.cloths[name] for name in run.cloth_names]
        # The scene's other particles (helpers a cache leaves out) stay where the scene puts
        # them; snapshot copies what it draws, so one buffer serves every frame.
        full = sim.positions_copy()
    shots = []
    for k in indices:
        positions = np.asarray(run.positions[k], dtype=np.float64)
        if sim is not None:
            sim.pose_animated_colliders(int(run.frames[k]))
            if where is not None:
                full[where] = positions
                positions = full
            shots.append(preview.snapshot(sim.world, positions, drawn))
            continue
        frame = preview.Frame()
        for c, (first, end) in enumerate(run.cloth_ranges.tolist()):
            inside = ((run.triangles >= first) & (run.triangles < end)).all(axis=1)
            if first == end or not inside.any():
                continue
            front, back = preview.CLOTH_COLOURS[c % len(preview.CLOTH_COLOURS)]
            frame.meshes.append(preview.Mesh(positions[first:end],
                                             run.triangles[inside] - first, front, back))
        shots.append(frame)
    return shots
