"""Shipped material presets and example scenes, found inside the installed package.

``names()`` lists the material presets, ``load("denim")`` returns a fresh
``ClothMaterial`` filled from one, and ``path("denim")`` gives its JSON file. The example
scenes that ship with the package are listed by ``examples()`` and found with
``example_path("drape")``.
"""

from __future__ import annotations

import pathlib

import _velmar_core as _core

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"
MATERIALS_DIR = DATA_DIR / "materials"
EXAMPLES_DIR = DATA_DIR / "examples"

__all__ = ["DATA_DIR", "MATERIALS_DIR", "EXAMPLES_DIR", "names", "path", "load", "examples",
           "example_path"]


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

    Density is in kg/m^2, compliances in the engine's units (m/N for stretch and shear).
    """
    material = _core.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
    _core.ConfigLoader.load_material(str(path(name)), material)
    return material


def examples() -> list[str]:
    """The names of the shipped example scenes, sorted."""
    return _stems(EXAMPLES_DIR)


def example_path(name: str) -> pathlib.Path:
    """The scene file of the shipped example ``name``; ValueError when there is none."""
    return _find(EXAMPLES_DIR, name, "example scene")
