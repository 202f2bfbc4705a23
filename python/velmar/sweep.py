"""Sweep files: a base scene plus the parameters to vary, expanded into reproducible runs.

A sweep file is TOML::

    [sweep]
    name = "wind-and-fabric"
    scene = "flag.json"        # relative to the sweep file; "example:flag" names a shipped example
    frames = 120               # default frame count of every run
    fps = 60
    record_every = 2           # keep positions of every 2nd frame
    mode = "grid"              # "grid" (all combinations), "list" (i-th value of each), "random"
    samples = 16               # random mode: how many runs
    seed = 7                   # random mode: the same seed always draws the same runs
    abc = false                # also write an Alembic cache per run
    time_limit = 600           # seconds per run; a slower run is recorded as failed

    [parameters]
    material = ["silk", "denim"]                      # preset names or material tables
    wind_speed = { range = [0.0, 8.0] }               # random mode: uniform in the range
    wind_direction = [[1, 0, 0], [1, 0, 1]]
    "colliders.ball.center" = [[0, 0.5, 0], [0.2, 0.5, 0]]
    "fabrics.0.rows" = { values = [20, 40] }

Each parameter is a list of values (or ``{values = [...]}``); in random mode a parameter may
instead be ``{range = [low, high]}`` (add ``integer = true`` for whole numbers). Parameter names
(see :data:`PARAMETERS`) address the scene; any other dotted name is a path into the scene
document, with numbers indexing arrays and names selecting a fabric or collider by its name.

A run's id is a hash of its parameters, so the same sweep file always yields the same runs with
the same ids, and re-running a sweep finds the runs it already finished.
"""

from __future__ import annotations

import copy
import hashlib
import itertools
import json
import math
import os
import random
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import files, presets
from .simulation.scene import MAX_ITERATIONS, MAX_SUBSTEPS, resolve_file, resolve_material

__all__ = [
    "PARAMETERS",
    "Run",
    "Sweep",
    "SweepError",
    "apply_parameters",
    "load_sweep",
    "run_id",
    "shipped_sweeps",
]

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
_RUN_SETTINGS = ("frames", "fps")
_MODES = ("grid", "list", "random")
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
#: Most runs one sweep may expand to; counted before anything is expanded.
MAX_RUNS = 10_000
# Sweep files, scenes and presets are text; larger ones are refused before reading.
MAX_FILE_BYTES = 64 << 20


class SweepError(ValueError):
    """A sweep file or one of its parameters is not usable; the message says which and why."""


@dataclass(frozen=True)
class Run:
    """One simulation of a sweep: its id, its position in the sweep and its parameters."""

    id: str
    index: int
    parameters: dict[str, Any]
    frames: int
    fps: float


@dataclass
class Sweep:
    """A loaded sweep file: the base scene document and the runs it expands to."""

    name: str
    path: Path | None
    scene: dict[str, Any]
    scene_dir: Path
    runs: list[Run]
    record_every: int = 1
    abc: bool = False
    time_limit: float | None = None
    engine_units: bool = False
    options: dict[str, Any] = field(default_factory=dict)

    def scene_for(self, run: Run) -> dict[str, Any]:
        """The base scene with ``run``'s parameters applied (a new document)."""
        return apply_parameters(self.scene, run.parameters, self.scene_dir)


def run_id(parameters: dict[str, Any], frames: int, fps: float) -> str:
    """A stable 12-hex-digit id: the same parameters always give the same id."""
    canonical = json.dumps(
        {"parameters": parameters, "frames": frames, "fps": fps},
        sort_keys=True,
        separators=(",", ":"),
        default=str,
    )
    return hashlib.sha256(canonical.encode()).hexdigest()[:12]


SWEEPS_DIR = presets.DATA_DIR / "sweeps"


def shipped_sweeps() -> list[str]:
    """Names of the example sweep files shipped with the package (``example:NAME``)."""
    return sorted(p.stem for p in SWEEPS_DIR.glob("*.toml"))


def load_sweep(path: str | Path) -> Sweep:
    """Read a sweep file and expand it into runs; raises SweepError naming what is wrong.

    ``"example:NAME"`` reads a shipped example sweep (see :func:`shipped_sweeps`).
    """
    if isinstance(path, str) and path.startswith("example:"):
        name = path.removeprefix("example:")
        if name not in shipped_sweeps():
            raise SweepError(f"unknown example sweep {name!r}; shipped: {', '.join(shipped_sweeps())}")
        path = SWEEPS_DIR / f"{name}.toml"
    path = Path(path)
    try:
        document = tomllib.loads(files.read_regular(path, MAX_FILE_BYTES, "sweep file")
                                 .decode("utf-8"))
    except FileNotFoundError:
        raise SweepError(f"sweep file not found: {path}") from None
    except files.FileRefused as error:
        if error.errno == 2:
            raise SweepError(f"sweep file not found: {path}") from None
        raise SweepError(f"cannot read sweep file {error}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise SweepError(f"cannot read sweep file {path}: {error}") from None
    except tomllib.TOMLDecodeError as error:
        raise SweepError(f"invalid TOML in {path}: {error}") from None
    except RecursionError:
        raise SweepError(f"invalid TOML in {path}: nested too deeply") from None
    return sweep_from_dict(document, base_dir=path.parent, path=path)


def sweep_from_dict(
    document: dict[str, Any], *, base_dir: str | Path = ".", path: Path | None = None
) -> Sweep:
    """Expand an already-parsed sweep document (the TOML's tables as dicts) into runs."""
    settings = document.get("sweep", {})
    if not isinstance(settings, dict):
        raise SweepError("[sweep] must be a table")
    unknown = set(document) - {"sweep", "parameters"}
    if unknown:
        raise SweepError(f"unknown table(s) in sweep file: {', '.join(sorted(unknown))}")
    scene_doc, scene_dir = _load_base_scene(settings.get("scene"), Path(base_dir))
    frames = _positive_int(settings.get("frames", 60), "sweep.frames")
    fps = _positive_float(settings.get("fps", 60.0), "sweep.fps")
    mode = settings.get("mode", "grid")
    if mode not in _MODES:
        raise SweepError(f"sweep.mode must be one of {', '.join(_MODES)}, got {mode!r}")
    parameters = document.get("parameters", {})
    if not isinstance(parameters, dict):
        raise SweepError("[parameters] must be a table")
    combos = _expand(parameters, mode, settings)
    runs = []
    for index, combo in enumerate(combos):
        run_frames = _positive_int(combo.get("frames", frames), "frames")
        run_fps = _positive_float(combo.get("fps", fps), "fps")
        scene_params = {k: v for k, v in combo.items() if k not in _RUN_SETTINGS}
        runs.append(Run(run_id(scene_params, run_frames, run_fps), index, combo, run_frames, run_fps))
    seen: dict[str, int] = {}
    for run in runs:
        if run.id in seen:
            raise SweepError(f"runs {seen[run.id]} and {run.index} have the same parameters")
        seen[run.id] = run.index
    # Check every run's parameters now, so a typo fails before anything is started.
    for run in runs:
        apply_parameters(scene_doc, run.parameters, scene_dir)
    time_limit = settings.get("time_limit")
    return Sweep(
        name=str(settings.get("name", path.stem if path else "sweep")),
        path=path,
        scene=scene_doc,
        scene_dir=scene_dir,
        runs=runs,
        record_every=_positive_int(settings.get("record_every", 1), "sweep.record_every"),
        abc=bool(settings.get("abc", False)),
        time_limit=None if time_limit is None else _positive_float(time_limit, "sweep.time_limit"),
        engine_units=bool(settings.get("engine_units", False)),
        options=dict(settings),
    )


def _load_base_scene(scene: Any, base_dir: Path) -> tuple[dict[str, Any], Path]:
    if not isinstance(scene, str) or not scene:
        raise SweepError("sweep.scene must name the base scene file")
    if scene.startswith("example:"):
        try:
            scene_path = presets.example_path(scene.removeprefix("example:"))
        except (KeyError, ValueError, FileNotFoundError) as error:
            raise SweepError(str(error)) from None
    else:
        scene_path = (base_dir / scene).resolve()
    try:
        document = json.loads(files.read_regular(scene_path, MAX_FILE_BYTES, "scene file")
                              .decode("utf-8"))
    except files.FileRefused as error:
        if error.errno == 2:
            raise SweepError(f"base scene not found: {scene_path}") from None
        raise SweepError(f"cannot read base scene {error}") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise SweepError(f"cannot read base scene {scene_path}: {error}") from None
    except RecursionError:
        raise SweepError(f"cannot read base scene {scene_path}: nested too deeply") from None
    if not isinstance(document, dict) or document.get("type") != "scene":
        raise SweepError(f"{scene_path} is not a scene file")
    return document, Path(scene_path).parent


def _values(name: str, spec: Any) -> list[Any]:
    if isinstance(spec, dict):
        dotted = _dotted_name(name, spec)
        if dotted is not None:
            raise SweepError(f"parameter {dotted!r}: quote a dotted name (\"{dotted}\" = [...]); "
                             f"unquoted, TOML reads it as nested tables under {name!r}")
        if "values" not in spec:
            raise SweepError(f"parameter {name!r}: give a list of values (or a range in random mode)")
        spec = spec["values"]
    if not isinstance(spec, list) or not spec:
        raise SweepError(f"parameter {name!r}: expected a non-empty list of values")
    return spec


def _dotted_name(name: str, spec: dict[str, Any]) -> str | None:
    """The dotted name TOML split into nested tables (fabrics.0.rows = [...] unquoted reads as
    {"fabrics": {"0": {"rows": [...]}}}), or None when ``spec`` is a parameter's own table."""
    parts = [name]
    while isinstance(spec, dict) and len(spec) == 1 and not {"values", "range"} & spec.keys():
        (key, spec), = spec.items()
        parts.append(key)
    return ".".join(parts) if len(parts) > 1 else None


def _expand(parameters: dict[str, Any], mode: str, settings: dict[str, Any]) -> list[dict[str, Any]]:
    names = list(parameters)
    if mode == "random":
        samples = _positive_int(settings.get("samples", 0), "sweep.samples")
        _check_run_count(samples, "sweep.samples asks for")
        rng = random.Random(settings.get("seed", 0))
        return [{n: _draw(n, parameters[n], rng) for n in names} for _ in range(samples)]
    lists = [_values(n, parameters[n]) for n in names]
    if mode == "grid":
        _check_run_count(math.prod(len(values) for values in lists),
                         "the grid of its parameters makes")
        return [dict(zip(names, combo)) for combo in itertools.product(*lists)]
    lengths = {len(values) for values in lists}
    if len(lengths) > 1:
        raise SweepError("list mode needs every parameter to have the same number of values")
    count = lengths.pop() if lengths else 1
    _check_run_count(count, "its lists make")
    return [{n: values[i] for n, values in zip(names, lists)} for i in range(count)]


def _check_run_count(count: int, what: str) -> None:
    if count > MAX_RUNS:
        raise SweepError(f"{what} {count} runs, more than the {MAX_RUNS} one sweep may have; "
                         "split it into several sweeps")


def _draw(name: str, spec: Any, rng: random.Random) -> Any:
    if isinstance(spec, dict) and "range" in spec:
        bounds = spec["range"]
        if (
            not isinstance(bounds, list)
            or len(bounds) != 2
            or not all(isinstance(b, (int, float)) and math.isfinite(b) for b in bounds)
            or bounds[0] > bounds[1]
        ):
            raise SweepError(f"parameter {name!r}: range must be [low, high] with low <= high")
        if spec.get("integer", False):
            return rng.randint(int(bounds[0]), int(bounds[1]))
        return rng.uniform(float(bounds[0]), float(bounds[1]))
    return rng.choice(_values(name, spec))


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
        if name in _RUN_SETTINGS or name in ("wind_speed", "wind_direction"):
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
            checked = _positive_int(checked, name)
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


def _positive_int(value: Any, name: str) -> int:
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


def _positive_float(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        raise SweepError(f"{name} must be a positive number, got {value!r}")
    return float(value)
