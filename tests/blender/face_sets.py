"""Run inside the bpy venv (tests/test_blender.py): a garment (two panels sewn into a tube)
recorded to Alembic and opened by Blender's own importer, which turns a mesh's face sets into
its material slots. Prints one JSON line: per slot, the faces that use it, and the faces of
each panel as the garment numbers them. Usage: python face_sets.py REPO OUT"""

import json
import sys
from pathlib import Path

import blender_site  # noqa: F401  (first: Blender's own modules on the path)
import bpy

import velmar

REPO, OUT = Path(sys.argv[1]), Path(sys.argv[2])
RECT = [[-15, 0], [15, 0], [15, 40], [-15, 40]]


def panel(z, turn):
    return {"translation": [0, 100, z], "rotation": [0, turn, 0], "vertices": RECT,
            "edges": [{"endpoints": [k, (k + 1) % 4]} for k in range(4)]}


def main():
    sim = velmar.Simulation()
    doc = {"pattern": {"panels": {"front": panel(10, 0), "back": panel(-10, 180)},
                       "stitches": [[{"panel": "front", "edge": 1}, {"panel": "back", "edge": 3}],
                                    [{"panel": "front", "edge": 3}, {"panel": "back", "edge": 1}]]},
           "properties": {"units_in_meter": 100, "curvature_coords": "relative"}}
    garment = sim.add_garment("tube", doc, spacing=0.04)
    with sim.record(abc=OUT / "tube.abc"):
        sim.step(1)
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.wm.alembic_import(filepath=str(OUT / "tube.abc"), as_background_job=False)
    mesh = next(o for o in bpy.data.objects if o.type == "MESH").data
    slots = {}
    for polygon in mesh.polygons:
        material = mesh.materials[polygon.material_index]
        slots.setdefault(material.name if material else "", []).append(polygon.index)
    panels = {name: list(range(a, b)) for name, (a, b) in garment.welded.faces.items()}
    print(json.dumps({"slots": slots, "panels": panels, "blender": bpy.app.version_string}))


main()
