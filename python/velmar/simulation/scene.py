"""Scene files run by a ``Simulation``.

The engine reads a scene file once (``SceneLoader.load_resolved``): it finds the files the
scene names, counts its particles against the caller's limit before building anything, builds
the fabrics and colliders, adds gravity and the air forces, reads the ``"velmar"`` section
(its shape checked, its groups checked against the cloths built, its bodies' files found, a
pattern matching in the scene's folder only) and hands back what it built and read, with the
sections it does not read. This module registers all that with the simulation, pins each cloth
as its setting says, builds the bodies and garments, and applies the pins, ``"seams"``
(stitches between particle sets of two cloths), ``"attachments"`` (particles held to a
collider) and ``"animations"`` (collider keyframes); see ``apply_section``.

Relative paths in a scene (materials, meshes, a physics preset) are found next to the scene
file first, then in the working folder; a material path or name that names a shipped preset
("denim", "data/configs/materials/denim.json") falls back to it, and a fabric without a
material gets the engine's default preset (silk, shipped with the package). ``resolve_file``
and ``resolve_material`` give other readers of scene documents (sweeps) the same answers.
"""

from __future__ import annotations

import os
import pathlib
from typing import TYPE_CHECKING

import _velmar_core as _core

from .. import presets
from ..recordings import surface
from . import bodies
from .holding import checked_compliance as compliance

if TYPE_CHECKING:
    from .simulation import Simulation

__all__ = ["MAX_SUBSTEPS", "MAX_ITERATIONS", "MAX_SCENE_BYTES", "MAX_THICKNESS_RATIO",
           "resolve_file",
           "resolve_material", "load_into", "apply_section", "compliance"]

# No scene can use more: a frame of 2**31 substeps never ends.
MAX_SUBSTEPS = 10_000
MAX_ITERATIONS = 10_000
# Scene files are text a person or a tool wrote; larger ones are refused before reading.
MAX_SCENE_BYTES = 256 << 20
# The contact thickness may be at most this many times the median edge of the scene's cloths
# as built: contact work grows with the particles within a thickness of each other, and past
# this a frame takes seconds where it took milliseconds (a thickness of 1 m on 5 cm edges:
# every particle near every other).
MAX_THICKNESS_RATIO = 3.0


def _material_folders() -> list[str]:
    # The shipped presets are where a material named by its preset name is found last.
    return [str(presets.MATERIALS_DIR)]


def resolve_file(reference: str, scene_folder: str | os.PathLike[str]) -> str:
    """The file a scene's ``reference`` names: beside the scene (in ``scene_folder``), then
    from the working folder, the first that exists and is no folder, as an absolute path;
    ``reference`` unchanged when there is none."""
    return _core.SceneLoader.resolve_file(reference, os.fspath(scene_folder))


def resolve_material(reference: str | None, scene_folder: str | os.PathLike[str]) -> str:
    """The material file a scene's ``reference`` names, found as ``resolve_file`` finds it and
    then among the shipped presets by name; None names the default material. ``reference``
    unchanged when it is found nowhere."""
    return _core.SceneLoader.resolve_material(reference, os.fspath(scene_folder),
                                              _material_folders())


def load_into(sim: Simulation, scene_path: pathlib.Path, max_particles: int | None) -> None:
    """Build the scene at ``scene_path`` into ``sim``, a new simulation, in place of its own
    world's contents: the scene brings its own gravity."""
    sim.start_scene()
    options: dict = {"material_folders": _material_folders(),
                     "air_in_still_air": sim.air_in_still_air, "max_bytes": MAX_SCENE_BYTES,
                     "max_sequence_files": bodies.MAX_SEQUENCE_FILES}
    if max_particles is not None:
        options["max_particles"] = max_particles
    try:
        loaded = _core.SceneLoader.load_resolved(str(scene_path), sim.solver, sim.world,
                                                 **options)
    except _core.SceneLoader.InvalidScene as error:
        raise ValueError(f"{scene_path} is not a valid scene file: {error}") from None
    except (RuntimeError, ValueError, IndexError, FileNotFoundError) as error:
        raise type(error)(f"{scene_path}: {error}") from error
    for what, value, limit in (("substeps", sim.solver.get_substeps(), MAX_SUBSTEPS),
                               ("iterations", sim.solver.get_iterations(), MAX_ITERATIONS)):
        if not 1 <= value <= limit:
            raise ValueError(f"{scene_path}: physics {what} must be 1 to {limit}, got {value}")
    sim.adopt_scene(loaded)
    _check_thickness(sim, scene_path)
    for name in sim.cloths:
        sim.apply_pins(name)
    apply_section(sim, loaded, scene_path)


def median_edge(sim: Simulation) -> float | None:
    """The median length of the triangle edges of ``sim``'s cloths as they are now; None
    without triangles."""
    import numpy as np

    positions = sim.positions_copy()
    lengths = []
    for part in surface.cloth_surfaces(sim):
        if len(part.triangles):
            corners = positions[part.global_triangles]
            lengths.append(np.linalg.norm(corners - np.roll(corners, 1, axis=1), axis=2).ravel())
    return float(np.median(np.concatenate(lengths))) if lengths else None


def _check_thickness(sim: Simulation, scene_path) -> None:
    thickness = sim.world.get_thickness()
    edge = median_edge(sim)
    if edge is not None and edge > 0 and thickness > MAX_THICKNESS_RATIO * edge:
        raise ValueError(f"{scene_path}: collision thickness {thickness:g} m is more than "
                         f"{MAX_THICKNESS_RATIO:g} times the median edge of its cloths "
                         f"({edge:.3g} m), which no frame would finish in reasonable time; "
                         f"use at most {MAX_THICKNESS_RATIO * edge:.3g} m")


def _add_bodies(sim: Simulation, loaded, scene_path) -> None:
    # The engine found every body's files; building the colliders is the layer's.
    for body in loaded.bodies:
        if body.source == "human":
            from ..garments import scene_section

            scene_section.add_human(sim, body.name, body.entry)
            continue
        where = f"{scene_path}: body {body.name!r}"
        source = body.files[0] if body.source == "alembic" else body.files
        try:
            sim.add_body(body.name, source, fps=body.fps, object_path=body.object,
                         friction=body.entry.get("friction", 0.5))
        except (ValueError, TypeError, RuntimeError, FileNotFoundError) as error:
            raise type(error)(f"{where}: {error}") from None


def apply_section(sim: Simulation, loaded, scene_path) -> None:
    """Apply a scene's "velmar" section as the engine read it (``loaded``, what
    ``SceneLoader.load_resolved`` returned). Groups: {cloth: {name: [local indices]}}, named
    particle sets. Bodies: {name: {"alembic": cache | "obj_sequence": [files] or
    "pattern_####.obj", "fps", "object", "friction"}}, deforming mesh colliders
    (``Simulation.add_body``). Garments: see ``velmar.garments.scene_section``. Pins:
    [{"cloth", "edge" | "indices" | "group", "compliance"}]. Seams: [{"a": cloth, "a_edge" |
    "a_indices" | "a_group", "b": cloth, "b_edge" | "b_indices" | "b_group", "compliance"}],
    pairing the two particle lists in order with stitches. Attachments: [{"cloth", "edge" |
    "indices" | "group", "collider", "to": "frame" | "surface" | "vertex", "compliance"}],
    holding those particles to the collider (see ``Simulation.attach``). Animations:
    {collider: [[frame, position(, rotation)], ...]}. The engine read and checked all of it:
    the groups and bodies with the rest of the scene, the rest (``ResolvedScene.links``) once
    the garments and bodies it may name are made here."""
    for group in loaded.groups:
        sim.add_group(group.cloth, group.name, group.indices)
    _add_bodies(sim, loaded, scene_path)
    if loaded.garments:
        from ..garments import scene_section

        scene_section.apply(sim, loaded.garments, scene_path)
    # Pins, seams and attachments may name the garments' cloths and panels, and attachments
    # and keyframes the bodies: the engine reads them now that those exist.
    cloths = [(name, cloth.get_particle_indices(), *(sim.grid_shape(name) or (0, 0)),
               list(sim.groups.get(name, {}).items())) for name, cloth in sim.cloths.items()]
    try:
        links = loaded.links(cloths, list(sim.colliders))
    except ValueError as error:
        raise ValueError(f"{scene_path}: {error}") from None
    for pin in links.pins:
        sim.pin(pin.particles, compliance=pin.compliance)
    for seam in links.seams:
        for i, j in zip(seam.a, seam.b):
            sim.solver.add_stitch(i, j, seam.compliance)
    for k, attachment in enumerate(links.attachments):
        try:
            sim.attach(attachment.particles, attachment.collider,
                       compliance=attachment.compliance, to=attachment.to)
        except ValueError as error:
            raise ValueError(f"{scene_path}: attachment {k}: {error}") from None
    for animation in links.animations:
        try:
            sim.animate_collider(animation.collider, animation.keys)
        except (TypeError, ValueError) as error:
            raise ValueError(f"{scene_path}: animation of {animation.collider!r}: "
                             f"{error}") from None
