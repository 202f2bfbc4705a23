"""``velmar presets``: the shipped material presets and example scenes, or one preset."""

from __future__ import annotations

import json
from pathlib import Path

from .errors import EXIT_OK, input_error

__all__ = ["add_parser", "cmd_presets", "describe_material"]


def add_parser(commands) -> None:
    listing = commands.add_parser("presets", help="list the shipped presets, or show one")
    listing.add_argument("name", nargs="?", metavar="NAME")
    listing.set_defaults(handler=cmd_presets)


def _material_line(name, material):
    # The fabric model's values, in the units fabric testing reports (what the layer runs).
    return (f"{name:<10} {1000 * material.density:5.0f} g/m^2  stretch "
            f"{material.stretch_stiffness:6.0f} N/m  shear {material.shear_stiffness:5.0f} N/m  "
            f"bending {material.bending_rigidity / 9.80665e-5:6.3f} gf*cm^2/cm  "
            f"damping {material.damping:g} s")


def describe_material(doc):
    """The engine values of a material document, one per line (the preset's defaults for the
    ones it leaves out)."""
    compliance = doc.get("compliance", {}) if isinstance(doc, dict) else {}
    return "\n".join([
        f"  density               {doc.get('density', 0.1)}",
        f"  structural compliance {compliance.get('structural', 1e-06)}",
        f"  shear compliance      {compliance.get('shear', 1e-06)}",
        f"  bending compliance    {compliance.get('bending', 0.0001)}",
    ])


def cmd_presets(args) -> int:
    from velmar import presets

    if args.name is not None:
        if args.name not in presets.names():
            raise input_error(f"unknown preset {args.name!r} (presets: "
                              f"{', '.join(presets.names())})")
        path = presets.path(args.name)
        print(f"{args.name} ({path})")
        print(describe_material(json.loads(Path(path).read_text())))
        return EXIT_OK
    print("Material presets (velmar presets NAME shows one):")
    for name in presets.names():
        print("  " + _material_line(name, presets.load(name)))
    examples = presets.examples()
    if examples:
        print("Example scenes (velmar run NAME, velmar preview NAME):")
        for name in examples:
            print(f"  {name}")
    return EXIT_OK
