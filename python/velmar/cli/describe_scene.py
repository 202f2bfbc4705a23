"""``velmar info`` on the layer's part of a scene: each fabric's pins, and the ``"velmar"``
section's seams, attachments and collider keyframes."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from .describe_common import DescribeError, plural, vector_text

__all__ = ["scene_extension"]


def _particles(spec: dict[str, Any], cloth_key: str, edge_key: str, indices_key: str,
               grids: dict[str, tuple[int, int]]) -> str:
    """How a seam side or attachment names its particles: an edge and its length, or a list."""
    if isinstance(spec.get(indices_key), list):
        return f"{len(spec[indices_key])} listed particles"
    edge = spec.get(edge_key)
    rows, cols = grids.get(spec.get(cloth_key), (None, None))
    length = {"top": cols, "bottom": cols, "left": rows, "right": rows}.get(edge)
    return f"{edge} edge" + (f" ({length} particles)" if length is not None else "")


def scene_extension(path: Path, doc: dict[str, Any]) -> str:
    """The lines a scene's description gets for what the velmar layer applies: each fabric's
    pins, and the "velmar" section's seams, attachments and collider keyframes. Empty when
    the scene has none."""
    fabrics = [f for f in doc.get("fabrics", []) if isinstance(f, dict)] \
        if isinstance(doc.get("fabrics"), list) else []
    grids = {}
    lines = []
    pins = []
    for k, fabric in enumerate(fabrics):
        name = fabric.get("name", f"fabric {k}")
        if fabric.get("type", "grid") == "grid":
            grids[name] = (fabric.get("rows", 10), fabric.get("cols", 10))
        setting = fabric.get("pins")
        if isinstance(setting, dict) and setting.get("mode", "none") != "none":
            pins.append(f"    {name}: {setting.get('mode')}, compliance "
                        f"{setting.get('compliance', 0.0)}, threshold "
                        f"{setting.get('threshold', 0.1)} m")
    if pins:
        lines += ["  pins:"] + pins
    section = doc.get("velmar")
    if section is None:
        return "\n".join(lines)
    if not isinstance(section, dict):
        raise DescribeError(f"{path}: the \"velmar\" section must be an object")

    def entries(key):
        found = section.get(key, [])
        if not isinstance(found, list) or not all(isinstance(e, dict) for e in found):
            raise DescribeError(f"{path}: \"velmar\" section: \"{key}\" must be a list of "
                                "objects")
        return found

    seams = entries("seams")
    attachments = entries("attachments")
    animations = section.get("animations", {})
    if not isinstance(animations, dict):
        raise DescribeError(f"{path}: \"velmar\" section: \"animations\" must be an object of "
                            "collider names and keyframe lists")
    if seams:
        lines.append(f"  seams: {len(seams)}")
        for seam in seams:
            a = _particles(seam, "a", "a_edge", "a_indices", grids)
            b = _particles(seam, "b", "b_edge", "b_indices", grids)
            lines.append(f"    {seam.get('a')} {a} to {seam.get('b')} {b}, compliance "
                         f"{seam.get('compliance', 0.0)}")
    if attachments:
        lines.append(f"  attachments: {len(attachments)}")
        for spec in attachments:
            held = _particles(spec, "cloth", "edge", "indices", grids)
            lines.append(f"    {spec.get('cloth')} {held} held by {spec.get('collider')}, "
                         f"compliance {spec.get('compliance', 0.0)}")
    if animations:
        lines.append(f"  keyframed colliders: {len(animations)}")
        for collider, keys in animations.items():
            if not isinstance(keys, list) or not all(
                    isinstance(key, list) and len(key) in (2, 3) for key in keys) or not keys:
                raise DescribeError(f"{path}: \"velmar\" section: the animation of {collider!r} "
                                    "must be a list of keyframes [frame, position(, rotation)]")
            try:
                ordered = sorted(keys, key=lambda key: float(key[0]))
                first, last = ordered[0], ordered[-1]
                text = (f"    {collider}: {plural(len(keys), 'keyframe')}, frames "
                        f"{first[0]} to {last[0]}, from {vector_text(first[1])} to "
                        f"{vector_text(last[1])}")
            except (TypeError, ValueError):
                raise DescribeError(f"{path}: \"velmar\" section: the animation of "
                                    f"{collider!r} holds a keyframe that is not [frame, "
                                    "[x, y, z](, rotation)]") from None
            lines.append(text + (", with rotations" if any(len(k) == 3 for k in keys) else ""))
    return "\n".join(lines)
