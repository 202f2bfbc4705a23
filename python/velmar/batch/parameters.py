"""A sweep's parameters applied to its base scene: named parameters (material, wind, gravity,
the engine's steps), material fields and any dotted path into the scene document, each value
checked before it is set."""

from __future__ import annotations

import copy
import json
import math
import os
from pathlib import Path
from typing import Any

from .. import files, presets
from ..simulation.scene import MAX_ITERATIONS, MAX_SUBSTEPS, resolve_file, resolve_material
from .errors import SweepError

__all__ = ["PARAMETERS", "apply_parameters", "positive_int", "positive_float", "RUN_SETTINGS",
           "MAX_FILE_BYTES"]


#: Named parameters and what they set; any other dotted name is a path into the scene document.
PARAMETERS = {
    "material": "every fabric's material: a preset name or a material table",
    "material.density": "every fabric's density",
    "material.structural": "every fabric's structural compliance",
    "material.shear": "every fabric's shear compliance",
    "material.bending": "every fabric's bending compliance",
    "wind": "wind vector [x, y, z] in m/s",
    "wind_speed": "wind speed in m/s along wind_direction (or the scene's wind direction, else +x)",
    "wind_direction": "wind direction [x, y, z], scaled to wind_speed (or the scene's wind speed)",
    "air_density": "air density in kg/m^3",
    "gravity": "gravity vector [x, y, z] in m/s^2",
    "thickness": "collision thickness in m",
    "substeps": "substeps per frame",
    "iterations": "constraint iterations per substep",
    "pins": 'every fabric\'s pin setting: "top_corners", "by_height", "none" or a pins table',
    "frames": "frames to simulate",
    "fps": "frames per second",
}
_MATERIAL_FIELDS = {
    "density": ("density",),
    "structural": ("compliance", "structural"),
    "shear": ("compliance", "shear"),
    "bending": ("compliance", "bending"),
}
_PHYSICS_PATHS = {
    "air_density": ("environment", "air_density"),
    "gravity": ("gravity",),
    "thickness": ("collision", "thickness"),
    "substeps": ("substeps",),
    "iterations": ("iterations",),
}
# As Simulation.from_scene refuses them: no frame of more would end.
_MAX_STEPS = {"substeps": MAX_SUBSTEPS, "iterations": MAX_ITERATIONS}


def apply_parameters(scene: dict[str, Any], parameters: dict[str, Any], scene_dir: Path) -> dict[str, Any]:
    """A copy of ``scene`` with ``parameters`` applied and relative file paths made absolute."""
    doc = copy.deepcopy(scene)
    _absolutise_paths(doc, Path(scene_dir))
    physics = doc.get("physics")
    if isinstance(physics, str):
        doc["physics"] = physics = _read_json(physics, "physics preset")
    elif not isinstance(physics, dict):
        doc["physics"] = physics = {}
    for key in ("type", "version", "name"):
        physics.pop(key, None)
    wind_speed = parameters.get("wind_speed")
    wind_direction = parameters.get("wind_direction")
    for name, value in parameters.items():
        if name in RUN_SETTINGS or name in ("wind_speed", "wind_direction"):
            continue
        try:
            _apply_one(doc, name, value, Path(scene_dir))
        except SweepError:
            raise
        except (KeyError, IndexError, TypeError, ValueError) as error:
            raise SweepError(f"parameter {name!r} = {value!r}: {error}") from None
    if wind_speed is not None or wind_direction is not None:
        _apply_wind(physics, wind_speed, wind_direction)
    return doc


def _apply_one(doc: dict[str, Any], name: str, value: Any, scene_dir: Path) -> None:
    if name == "material":
        for fabric in _fabrics(doc):
            fabric["material"] = _material_document(value, scene_dir)
    elif name.startswith("material."):
        path = _MATERIAL_FIELDS.get(name.removeprefix("material."))
        if path is None:
            raise SweepError(f"unknown material field in {name!r}; use {', '.join(_MATERIAL_FIELDS)}")
        for fabric in _fabrics(doc):
            # A fabric without a material runs the default preset: vary that one.
            current = fabric["material"] if "material" in fabric else resolve_material(None,
                                                                                          scene_dir)
            material = fabric["material"] = _material_document(current, scene_dir)
            _set_path(material, list(path), _number(name, value))
    elif name == "wind":
        _set_path(doc["physics"], ["environment", "wind"], _vector(name, value))
    elif name in _PHYSICS_PATHS:
        checked = _vector(name, value) if name == "gravity" else _number(name, value)
        if name in ("substeps", "iterations"):
            checked = positive_int(checked, name)
            if checked > _MAX_STEPS[name]:
                raise SweepError(f"parameter {name!r} must be at most {_MAX_STEPS[name]}, "
                                 f"got {checked}")
        _set_path(doc["physics"], list(_PHYSICS_PATHS[name]), checked)
    elif name == "pins":
        for fabric in _fabrics(doc):
            fabric["pins"] = {"mode": value} if isinstance(value, str) else dict(value)
    elif "." in name:
        parts = name.split(".")
        if len(parts) == 3 and parts[0] == "fabrics" and parts[2] in _GRID_FIELDS:
            _GRID_FIELDS[parts[2]](name, value)
        _set_path(doc, parts, value)
    else:
        raise SweepError(f"unknown parameter {name!r}; named ones: {', '.join(PARAMETERS)}")


def _apply_wind(physics: dict[str, Any], speed: Any, direction: Any) -> None:
    current = physics.get("environment", {}).get("wind", [0.0, 0.0, 0.0])
    current_norm = math.sqrt(sum(c * c for c in current)) if _is_vector(current) else 0.0
    if direction is None:
        direction = current if current_norm > 0 else [1.0, 0.0, 0.0]
    direction = _vector("wind_direction", direction)
    norm = math.sqrt(sum(c * c for c in direction))
    if norm == 0:
        raise SweepError("parameter 'wind_direction' must not be the zero vector")
    if speed is None:
        speed = current_norm
    speed = _number("wind_speed", speed)
    _set_path(physics, ["environment", "wind"], [speed * c / norm for c in direction])


def _fabrics(doc: dict[str, Any]) -> list[dict[str, Any]]:
    fabrics = doc.get("fabrics")
    if not isinstance(fabrics, list) or not fabrics:
        raise SweepError("the base scene has no fabrics to apply a material or pin setting to")
    return fabrics


def _material_document(value: Any, scene_dir: Path) -> dict[str, Any]:
    """A material as an inline document: preset names and files (found as a scene's are) are
    read, tables copied."""
    if isinstance(value, dict):
        return copy.deepcopy(value)
    if isinstance(value, str):
        found = resolve_material(value, scene_dir)
        if os.path.lexists(found):
            return _read_json(found, "material preset")
        shipped = ", ".join(presets.names())
        raise SweepError(f"unknown material preset {value!r} (shipped: {shipped})")
    raise SweepError(f"a material is a preset name, a preset file or a table, not {value!r}")


def _read_json(path: str, what: str) -> dict[str, Any]:
    try:
        document = json.loads(files.read_regular(path, MAX_FILE_BYTES, what).decode("utf-8"))
    except files.FileRefused as error:
        raise SweepError(f"cannot read {what} {error}") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise SweepError(f"cannot read {what} {path}: {error}") from None
    except RecursionError:
        raise SweepError(f"cannot read {what} {path}: nested too deeply") from None
    if not isinstance(document, dict):
        raise SweepError(f"{what} {path} is not a JSON object")
    return document


def _absolutise_paths(doc: dict[str, Any], scene_dir: Path) -> None:
    """Relative file names in a scene resolve as the scene's own loader resolves them, so a
    run's scene copy can live in any folder. Names of shipped material presets stay names:
    the worker that runs the scene finds them in its own installation."""

    def resolve(value: Any) -> Any:
        return resolve_file(value, scene_dir) if isinstance(value, str) else value

    if "physics" in doc:
        doc["physics"] = resolve(doc["physics"])
    for entry in doc.get("fabrics", []) if isinstance(doc.get("fabrics"), list) else []:
        if isinstance(entry, dict):
            for key in ("path", "material"):
                if key in entry:
                    entry[key] = resolve(entry[key])
    for entry in doc.get("colliders", []) if isinstance(doc.get("colliders"), list) else []:
        if isinstance(entry, dict) and "path" in entry:
            entry["path"] = resolve(entry["path"])


def _set_path(node: Any, parts: list[str], value: Any) -> None:
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        if isinstance(node, list):
            index = _list_index(node, part)
            if last:
                node[index] = value
                return
            node = node[index]
        elif isinstance(node, dict):
            if last:
                node[part] = value
                return
            node = node.setdefault(part, {})
        else:
            raise SweepError(f"cannot set {'.'.join(parts)}: {'.'.join(parts[:i])} is not a table or list")


def _list_index(node: list[Any], part: str) -> int:
    if part.lstrip("-").isdigit():
        index = int(part)
        if not -len(node) <= index < len(node):
            raise SweepError(f"index {index} out of range for {len(node)} entries")
        return index
    for index, entry in enumerate(node):
        if isinstance(entry, dict) and entry.get("name") == part:
            return index
    raise SweepError(f"no entry named {part!r}")


def _is_vector(value: Any) -> bool:
    return (
        isinstance(value, list)
        and len(value) == 3
        and all(isinstance(c, (int, float)) and not isinstance(c, bool) for c in value)
    )


def _vector(name: str, value: Any) -> list[float]:
    if not _is_vector(value) or not all(math.isfinite(c) for c in value):
        raise SweepError(f"parameter {name!r} must be three finite numbers, got {value!r}")
    return [float(c) for c in value]


def _number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise SweepError(f"parameter {name!r} must be a finite number, got {value!r}")
    return value


def positive_int(value: Any, name: str) -> int:
    if (isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value)
            or value != int(value) or value < 1):
        raise SweepError(f"{name} must be a whole number of at least 1, got {value!r}")
    return int(value)


def _grid_count(name: str, value: Any) -> None:
    # The engine would only fail at the run, on the container's own length error.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not float(value).is_integer() or value < 1:
        raise SweepError(f"parameter {name!r}: a grid's rows and cols are whole numbers of at "
                         f"least 1, got {value!r}")


def _grid_spacing(name: str, value: Any) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value) or value <= 0:
        raise SweepError(f"parameter {name!r}: a grid's spacing is a positive number of "
                         f"metres, got {value!r}")


_GRID_FIELDS = {"rows": _grid_count, "cols": _grid_count, "spacing": _grid_spacing}


def positive_float(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        raise SweepError(f"{name} must be a positive number, got {value!r}")
    return float(value)


RUN_SETTINGS = ("frames", "fps")
# Sweep files, scenes and presets are text; larger ones are refused before reading.
MAX_FILE_BYTES = 64 << 20
