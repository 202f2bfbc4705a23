"""Shipped material presets and example scenes, found inside the installed package.

``names()`` lists the material presets, ``load("denim")`` returns a fresh
``ClothMaterial`` filled from one, and ``path("denim")`` gives its JSON file. The example
scenes that ship with the package are listed by ``examples()`` and found with
``example_path("drape")``.
"""

from __future__ import annotations

import math
import os
import pathlib

import _velmar_core as _core

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"
MATERIALS_DIR = DATA_DIR / "materials"
EXAMPLES_DIR = DATA_DIR / "examples"

__all__ = ["DATA_DIR", "MATERIALS_DIR", "EXAMPLES_DIR", "names", "path", "load",
           "resolve", "material_from_values", "FABRIC_VALUES", "examples", "example_path"]


def _stems(folder: pathlib.Path) -> list[str]:
    return sorted(p.stem for p in folder.glob("*.json"))


def _find(folder: pathlib.Path, name: str, what: str) -> pathlib.Path:
    if not isinstance(name, str):
        raise TypeError(f"{what} name must be a str, got {name!r}")
    stem = name[:-5] if name.endswith(".json") else name
    candidate = folder / f"{stem}.json"
    if not stem or "/" in stem or "\\" in stem or not candidate.is_file():
        known = ", ".join(_stems(folder)) or "none"
        raise ValueError(f"unknown {what} {name!r}; shipped: {known}")
    return candidate


def names() -> list[str]:
    """The names of the shipped material presets, sorted (``["cotton", "denim", ...]``)."""
    return _stems(MATERIALS_DIR)


def path(name: str) -> pathlib.Path:
    """The JSON file of the material preset ``name`` (with or without ``.json``).

    Raises ValueError naming the shipped presets when there is no such preset.
    """
    return _find(MATERIALS_DIR, name, "material preset")


def load(name: str) -> _core.ClothMaterial:
    """A new ``ClothMaterial`` filled from the shipped preset ``name``.

    Density is in kg/m^2; the fabric values (what the velmar layer simulates with) in N/m for
    stretch and shear stiffness, N*m for bending rigidity and s for damping; the compliances
    (what the engine in engine units builds from) in the engine's units.
    """
    material = _core.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
    _core.ConfigLoader.load_material(str(path(name)), material)
    return material


def resolve(material) -> _core.ClothMaterial:
    """What a material argument names: a ``ClothMaterial`` as it is, a preset file, a shipped
    preset's name, or a dict of measured values (``material_from_values``)."""
    if isinstance(material, _core.ClothMaterial):
        return material
    if isinstance(material, dict):
        return material_from_values(material)
    if isinstance(material, (str, os.PathLike)):
        text = os.fspath(material)
        if text.endswith(".json") and os.path.isfile(text):
            loaded = _core.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
            _core.ConfigLoader.load_material(text, loaded)
            return loaded
        return load(text)
    raise TypeError("material must be a preset name, a preset file, a ClothMaterial or a dict "
                    f"of measured values, got {material!r}")


# The measured values a material takes, and their units.
FABRIC_VALUES = {
    "density": "kg/m^2", "stretch_stiffness": "N/m", "stretch_stiffness_weft": "N/m",
    "shear_stiffness": "N/m", "bending_rigidity": "N*m", "bending_rigidity_weft": "N*m",
    "damping": "s", "max_strain": "strain (None: no limit)", "thickness": "m",
}


def material_from_values(values: dict) -> _core.ClothMaterial:
    """A ``ClothMaterial`` from measured values: ``{"preset": "cotton", "bending_rigidity":
    2e-5}`` starts from a shipped preset (cotton when "preset" is left out) and replaces what
    the dict names (keys and units in ``FABRIC_VALUES``; a warp value given alone sets the weft
    too). Raises ValueError for an unknown key or a value that is not a finite number >= 0."""
    if not isinstance(values, dict):
        raise TypeError(f"material values must be a dict, got {type(values).__name__}")
    unknown = sorted(set(values) - set(FABRIC_VALUES) - {"preset"})
    if unknown:
        raise ValueError(f"unknown material value(s) {', '.join(map(repr, unknown))}; known: "
                         f"preset, {', '.join(FABRIC_VALUES)}")
    checked = {}
    for key, value in values.items():
        if key == "preset":
            continue
        if key == "max_strain" and value is None:
            checked[key] = math.inf
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or \
                not math.isfinite(value) or value < 0:
            raise ValueError(f"material value {key!r} must be a finite number >= 0 "
                             f"({FABRIC_VALUES[key]}), got {value!r}")
        checked[key] = float(value)
    material = load(values.get("preset", "cotton"))
    for warp, weft in (("stretch_stiffness", "stretch_stiffness_weft"),
                       ("bending_rigidity", "bending_rigidity_weft")):
        if warp in checked and weft not in checked:
            checked[weft] = checked[warp]
    for key, value in checked.items():
        setattr(material, key, value)
    return material


def examples() -> list[str]:
    """The names of the shipped example scenes, sorted."""
    return _stems(EXAMPLES_DIR)


def example_path(name: str) -> pathlib.Path:
    """The scene file of the shipped example ``name``; ValueError when there is none."""
    return _find(EXAMPLES_DIR, name, "example scene")
