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

import hashlib
import itertools
import json
import math
import random
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import _velmar_core as _core

from .. import files, presets
from .errors import SweepError
from .parameters import (MAX_FILE_BYTES, PARAMETERS, RUN_SETTINGS, apply_parameters, positive_float,
                         positive_int)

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

_MODES = ("grid", "list", "random")
#: Most runs one sweep may expand to; counted before anything is expanded.
MAX_RUNS = 10_000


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
    frames = positive_int(settings.get("frames", 60), "sweep.frames")
    fps = positive_float(settings.get("fps", 60.0), "sweep.fps")
    mode = settings.get("mode", "grid")
    if mode not in _MODES:
        raise SweepError(f"sweep.mode must be one of {', '.join(_MODES)}, got {mode!r}")
    parameters = document.get("parameters", {})
    if not isinstance(parameters, dict):
        raise SweepError("[parameters] must be a table")
    combos = _expand(parameters, mode, settings)
    runs = []
    for index, combo in enumerate(combos):
        run_frames = positive_int(combo.get("frames", frames), "frames")
        run_fps = positive_float(combo.get("fps", fps), "fps")
        scene_params = {k: v for k, v in combo.items() if k not in RUN_SETTINGS}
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
        record_every=positive_int(settings.get("record_every", 1), "sweep.record_every"),
        abc=bool(settings.get("abc", False)),
        time_limit=None if time_limit is None else positive_float(time_limit, "sweep.time_limit"),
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
    # The engine reads the base scene as it reads a scene to run it (a regular file within the
    # limit, its JSON checked), so a sweep's runs start from what a run would have read.
    if not Path(scene_path).exists():
        raise SweepError(f"base scene not found: {scene_path}")
    try:
        document = _core.SceneLoader.read_document(str(scene_path), max_bytes=MAX_FILE_BYTES)
    except _core.SceneLoader.InvalidScene as error:
        raise SweepError(f"cannot read base scene {scene_path}: {error}") from None
    except (RuntimeError, OSError) as error:
        raise SweepError(f"cannot read base scene {scene_path}: {error}") from None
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
        samples = positive_int(settings.get("samples", 0), "sweep.samples")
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
