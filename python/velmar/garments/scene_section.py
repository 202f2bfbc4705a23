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
``Simulation.add_garment``."""

from __future__ import annotations

import pathlib

from . import garment, human

__all__ = ["add_human", "apply"]

_OPTIONS = ("material", "body", "spacing", "sew_frames", "hold_frames", "thickness",
            "clearance")


def add_human(sim, name: str, entry: dict, where: str) -> None:
    """Add the MakeHuman body a scene's ``{"human": ...}`` body entry names."""
    pose = entry["human"]
    if pose not in ("a-pose", "walk"):
        raise ValueError(f"{where}: \"human\" must be \"a-pose\" or \"walk\", got {pose!r}")
    extra = set(entry) - {"human", "friction", "stride", "start"}
    if extra:
        raise ValueError(f"{where}: unknown key(s) {', '.join(sorted(extra))}")
    if pose == "walk":
        body = human.walk(stride=entry.get("stride", 1.1), start=entry.get("start", 0.0))
    else:
        body = human.a_pose()
    sim.add_body(name, body.source, triangles=body.triangles,
                 friction=entry.get("friction", 0.5))


def apply(sim, entries, scene_path) -> None:
    """Add every garment of a scene's ``"garments"`` object, in order."""
    if not isinstance(entries, dict):
        raise ValueError(f"{scene_path}: \"garments\" must be an object of cloth names and "
                         "their patterns")
    folder = pathlib.Path(scene_path).parent
    for name, entry in entries.items():
        where = f"{scene_path}: garment {name!r}"
        if not isinstance(entry, dict) or not isinstance(entry.get("pattern"), str):
            raise ValueError(f"{where}: give {{\"pattern\": file or example name, ...}}")
        extra = set(entry) - {"pattern", *_OPTIONS}
        if extra:
            raise ValueError(f"{where}: unknown key(s) {', '.join(sorted(extra))}")
        source = entry["pattern"]
        beside = folder / source
        if beside.is_file():
            source = str(beside)
        options = {key: entry[key] for key in _OPTIONS if key in entry}
        try:
            sim.add_garment(name, garment.read_pattern(source), **options)
        except (ValueError, TypeError, KeyError, FileNotFoundError) as error:
            message = error.args[0] if isinstance(error, KeyError) and error.args else error
            kind = FileNotFoundError if isinstance(error, FileNotFoundError) else ValueError
            raise kind(f"{where}: {message}") from None
