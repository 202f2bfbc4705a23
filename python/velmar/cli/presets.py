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
            f"bending {material.bending_rigidity / KES_BENDING:6.3f} gf*cm^2/cm  "
            f"damping {material.damping:g} s")


KES_BENDING = 9.80665e-5  # N*m in 1 gf*cm^2/cm, the unit fabric bending tests report


def _number(section: dict, key: str, default, where: str) -> float:
    value = section.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{where}\"{key}\" must be a number, got {value!r}")
    return value


def _section(doc: dict, key: str) -> dict:
    section = doc.get(key, {})
    if not isinstance(section, dict):
        raise ValueError(f"the \"{key}\" entry of a material must be an object")
    return section


def describe_material(doc):
    """A material document's values with their units, one per line (the defaults for the ones
    it leaves out, as the loader reads them): the engine values first, then the fabric values
    the velmar layer runs. ValueError for a document the loader would refuse."""
    import _velmar_core as core

    if not isinstance(doc, dict):
        raise ValueError("a material preset must be a JSON object")
    compliance, fabric = _section(doc, "compliance"), _section(doc, "fabric")
    density = _number(doc, "density", 0.1, "")
    lines = [
        "  engine values (--engine-units):",
        f"    density               {density} kg/m^2",
        f"    structural compliance {_number(compliance, 'structural', 1e-06, 'compliance ')} m/N",
        f"    shear compliance      {_number(compliance, 'shear', 1e-06, 'compliance ')} m/N",
        f"    bending compliance    {_number(compliance, 'bending', 0.0001, 'compliance ')} "
        "1/(N*m)",
    ]
    defaults = core.ClothMaterial(0.1, 1e-6, 1e-6, 0.0001)

    def value(key):
        # A weft value left out follows the warp value given beside it.
        warp = key.removesuffix("_weft")
        return _number(fabric, key, fabric.get(warp, getattr(defaults, key)), "fabric ")

    def both(warp, scale, unit, digits):
        a, b = value(warp) / scale, value(warp + "_weft") / scale
        if a == b:
            return f"{a:.{digits}f} {unit}"
        return f"{a:.{digits}f} {unit} warp, {b:.{digits}f} {unit} weft"

    # JSON has no infinity: null is no limit.
    strain = None if fabric.get("max_strain", 0) is None else value("max_strain")
    lines += [
        "  fabric model (the velmar layer's default):",
        f"    weight                {1000 * density:g} g/m^2",
        f"    stretch stiffness     {both('stretch_stiffness', 1, 'N/m', 0)}",
        f"    shear stiffness       {value('shear_stiffness'):.0f} N/m",
        f"    bending rigidity      {both('bending_rigidity', KES_BENDING, 'gf*cm^2/cm', 3)}",
        f"    damping               {value('damping'):g} s",
        "    max strain            " + ("no limit" if strain is None or strain == float("inf")
                                        else f"{100 * strain:g} %"),
    ]
    return "\n".join(lines)


def cmd_presets(args) -> int:
    from velmar import presets

    if args.name is not None:
        if args.name not in presets.names():
            if args.name in presets.examples():
                raise input_error(f"{args.name!r} is an example scene, not a material preset: "
                                  f"`velmar info {args.name}` describes it, `velmar preview "
                                  f"{args.name}` draws it, `velmar run {args.name}` runs it")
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
