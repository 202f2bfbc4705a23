"""Garments in scene files: the ``"garments"`` object of a scene's ``"velmar"`` section, and the
MakeHuman body as one of its ``"bodies"``.

    "velmar": {
        "bodies": {"body": {"human": "a-pose"}},
        "garments": {"shirt": {"pattern": "tshirt", "material": "cotton", "body": "body",
                               "spacing": 0.012}}
    }

A body ``{"human": "a-pose" | "walk"}`` is the MakeHuman body (``velmar.garments.human``;
``"stride"`` and ``"start"`` in seconds for the walk). A garment's ``"pattern"`` is a pattern
file (found beside the scene first) or a shipped example's name; ``"material"``, ``"body"``,
``"spacing"``, ``"sew_frames"``, ``"hold_frames"`` and ``"thickness"`` are as for
``Simulation.add_garment``. The engine reads and checks both entries with the rest of the scene
(``SceneLoader.load_resolved``: its ``bodies`` and ``garments``); this module builds them."""

from __future__ import annotations

from . import garment, human

__all__ = ["add_human", "apply"]


def add_human(sim, name: str, entry: dict) -> None:
    """Add the MakeHuman body a scene's ``{"human": ...}`` body entry names (its pose and keys
    checked by the engine)."""
    if entry["human"] == "walk":
        body = human.walk(stride=entry.get("stride", 1.1), start=entry.get("start", 0.0))
    else:
        body = human.a_pose()
    sim.add_body(name, body.source, triangles=body.triangles,
                 friction=entry.get("friction", 0.5))


def apply(sim, garments, scene_path) -> None:
    """Add every garment the engine read from a scene (``SceneGarment`` records), in order."""
    for entry in garments:
        where = f"{scene_path}: garment {entry.name!r}"
        try:
            sim.add_garment(entry.name, garment.read_pattern(entry.pattern), **entry.options)
        except (ValueError, TypeError, KeyError, FileNotFoundError) as error:
            message = error.args[0] if isinstance(error, KeyError) and error.args else error
            kind = FileNotFoundError if isinstance(error, FileNotFoundError) else ValueError
            raise kind(f"{where}: {message}") from None
