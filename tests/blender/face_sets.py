"""Run inside the bpy venv (tests/test_blender.py): an Alembic cache opened by Blender's own
importer, which turns a mesh's face sets into its material slots. Prints one JSON line: per
slot, the faces that use it. Usage: python face_sets.py REPO CACHE"""

import json
import sys

import blender_site  # noqa: F401  (first: Blender's own modules on the path)
import bpy


def main():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.wm.alembic_import(filepath=sys.argv[2], as_background_job=False)
    mesh = next(o for o in bpy.data.objects if o.type == "MESH").data
    slots = {}
    for polygon in mesh.polygons:
        material = mesh.materials[polygon.material_index] if mesh.materials else None
        slots.setdefault(material.name if material else "", []).append(polygon.index)
    print(json.dumps({"slots": slots, "blender": bpy.app.version_string}))


main()
