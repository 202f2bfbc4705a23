"""Run inside the bpy venv (tests/test_blender.py): one Velmar run written as Alembic, USD and
an OBJ sequence, each opened by Blender's own importer, and per face the front normal (world
space), the shading normals of its corners and the turn of its UVs. Prints one JSON line.
Usage: python front_faces.py REPO OUT [plain]   (plain: the Alembic in the order the engine
gives its corners, to see what Blender made of such caches)"""

import json
import sys
from pathlib import Path

import blender_site  # noqa: F401  (first: Blender's own modules on the path)
import bpy
import numpy as np

import velmar

REPO, OUT = Path(sys.argv[1]), Path(sys.argv[2])
PLAIN = len(sys.argv) > 3 and sys.argv[3] == "plain"
FPS = 24
# A quarter turn about x, then some about y: no normal along an axis.
TILT = (0.3535534, 0.3535534, 0.1464466, 0.8535534)
# Two triangles that share an edge but not its UVs, and a quad whose UVs are mirrored in u.
PATCH = """v 0 0 0
v 1 0 0
v 0 1 0
v 1 1 0
v 2 0 0
v 2 1 0
vt 0 0
vt 0.5 0
vt 0 0.5
vt 0.9 0.9
vt 0.6 0.1
vt 0.1 0.6
vt 1 0
vt 1 1
f 1/1 2/2 3/3
f 2/5 4/4 3/6
f 2/7 5/1 6/3 4/8
"""


def record():
    if PLAIN:  # the exporter's switch held off: the engine's own corner order
        import _velmar_core as core

        setter = core.AlembicExporter.set_clockwise_fronts
        core.AlembicExporter.set_clockwise_fronts = lambda self, on: setter(self, False)
    (OUT / "patch.obj").write_text(PATCH)
    sim = velmar.Simulation(fps=FPS, engine_units=True)
    sim.add_grid_cloth("grid", 4, 5, 0.1, rotation=TILT)
    sim.add_mesh_cloth("patch", OUT / "patch.obj", origin=(2.0, 0.0, 0.0), rotation=TILT)
    with sim.record(abc=OUT / "run.abc", usd=OUT / "run.usdc", obj_dir=OUT / "objs"):
        pass  # the first frame is enough: it is where the issue was seen


def faces(objects):
    """{face centroid (rounded): (front normal, mean corner normal, UV turn)} of meshes as
    the scene shows them, in world space."""
    depsgraph = bpy.context.evaluated_depsgraph_get()
    found = {}
    for obj in objects:
        evaluated = obj.evaluated_get(depsgraph)
        mesh = evaluated.to_mesh()
        matrix = np.array(evaluated.matrix_world)
        normal_matrix = np.linalg.inv(matrix[:3, :3]).T
        uv = mesh.uv_layers.active.data if mesh.uv_layers.active else None
        corner_normals = [c.vector[:] for c in mesh.corner_normals]
        for polygon in mesh.polygons:
            loops = range(polygon.loop_start, polygon.loop_start + polygon.loop_total)
            points = np.array([mesh.vertices[v].co[:] for v in polygon.vertices])
            centroid = points.mean(axis=0) @ matrix[:3, :3].T + matrix[:3, 3]
            front = normal_matrix @ np.array(polygon.normal[:])
            shading = normal_matrix @ np.mean([corner_normals[k] for k in loops], axis=0)
            turn = 0
            if uv is not None:
                (u0, v0), (u1, v1), (u2, v2) = (uv[k].uv[:] for k in list(loops)[:3])
                turn = int(np.sign((u1 - u0) * (v2 - v0) - (u2 - u0) * (v1 - v0)))
            key = tuple(np.round(centroid, 4))
            found[key] = (front / np.linalg.norm(front), shading / np.linalg.norm(shading),
                          turn)
        evaluated.to_mesh_clear()
    return found


def imported(operator, *paths):
    before = set(bpy.data.objects)
    for path in paths:
        operator(filepath=str(path))
    return [o for o in bpy.data.objects if o not in before and o.type == "MESH"]


def main():
    if not (OUT / "run.abc").exists():  # else read what another Blender's run wrote
        record()
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.fps = FPS
    meshes = {
        "abc": imported(lambda filepath: bpy.ops.wm.alembic_import(
            filepath=filepath, as_background_job=False), OUT / "run.abc"),
        "usd": imported(lambda filepath: bpy.ops.wm.usd_import(filepath=filepath),
                        OUT / "run.usdc"),
        "obj": imported(lambda filepath: bpy.ops.wm.obj_import(filepath=filepath),
                        OUT / "objs" / "grid_00000.obj", OUT / "objs" / "patch_00000.obj"),
    }
    scene.frame_set(0)
    read = {kind: faces(objects) for kind, objects in meshes.items()}
    reference = read["usd"]
    report = {"faces": {kind: len(found) for kind, found in read.items()},
              "turns": sorted({turn for _, _, turn in reference.values()})}
    for kind in ("abc", "obj"):
        other = read[kind]
        shared = [key for key in reference if key in other]
        report[kind] = {
            "shared": len(shared),
            "front_differs": sum(float(reference[k][0] @ other[k][0]) < 0.999 for k in shared),
            "uv_turn_differs": sum(reference[k][2] != other[k][2] for k in shared),
        }
    report["shading_against_front"] = {
        kind: sum(float(front @ shading) < 0.5 for front, shading, _ in found.values())
        for kind, found in read.items()}
    report["blender"] = bpy.app.version_string
    print(json.dumps(report))


main()
