"""Run inside the bpy venv (tests/test_blender.py): a scene of a pinned flag and a sheet falling
on an animated sphere, simulated through the Velmar extension's Simulate, checked against a
Velmar run built here by hand from the same meshes, and a Workbench frame rendered.
Prints one JSON line. Usage: python flag_and_sphere.py REPO OUT [abc|usd]"""

import importlib.util
import json
import sys
from pathlib import Path

import blender_site  # noqa: F401  (first: Blender's own modules on the path)
import bpy
import numpy as np

import velmar

REPO, OUT = Path(sys.argv[1]), Path(sys.argv[2])
FORMAT = sys.argv[3] if len(sys.argv) > 3 else "abc"
FPS, FIRST, LAST = 24, 1, 25
UNSAVED: list[str] = []  # what Simulate said before the .blend was saved


def load_extension():
    spec = importlib.util.spec_from_file_location(
        "velmar_extension", REPO / "blender" / "__init__.py",
        submodule_search_locations=[str(REPO / "blender")])
    module = importlib.util.module_from_spec(spec)
    sys.modules["velmar_extension"] = module
    spec.loader.exec_module(module)
    module.register()
    return module


def points(obj, evaluated=False):
    """World points of an object, evaluated (modifiers applied) or its own mesh."""
    if evaluated:
        depsgraph = bpy.context.evaluated_depsgraph_get()
        source = obj.evaluated_get(depsgraph)
        mesh = source.to_mesh()
    else:
        source, mesh = obj, obj.data
    co = np.empty(len(mesh.vertices) * 3)
    mesh.vertices.foreach_get("co", co)
    matrix = np.array(source.matrix_world)
    if evaluated:
        source.to_mesh_clear()
    return co.reshape(-1, 3) @ matrix[:3, :3].T + matrix[:3, 3]


def make_scene():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.fps, scene.frame_start, scene.frame_end = FPS, FIRST, LAST
    # A flag 0.6 m square held out level by its edge at the pole (a vertex group), so it
    # swings down; turned, so the extension has a transform to apply.
    bpy.ops.mesh.primitive_grid_add(x_subdivisions=9, y_subdivisions=9, size=0.6,
                                    location=(-0.6, 0.0, 1.4), rotation=(0, 0, 1.3))
    flag = bpy.context.object
    flag.name = "Flag"
    rest = points(flag)
    pole = rest @ np.array([np.cos(1.3), np.sin(1.3), 0.0])
    top = [i for i, p in enumerate(pole) if p < pole.min() + 1e-6]
    group = flag.vertex_groups.new(name="pole")
    group.add(top, 1.0, "REPLACE")
    flag.velmar.role, flag.velmar.pin_group = "CLOTH", "pole"
    flag.velmar.preset, flag.velmar.measured = "cotton", True
    flag.velmar.density, flag.velmar.stretch_stiffness = 0.2, 800.0
    flag.velmar.bending_rigidity = 2e-5
    # A block under the flag, that it falls on.
    bpy.ops.mesh.primitive_cube_add(size=0.2, location=(-0.6, 0.0, 1.05))
    block = bpy.context.object
    block.name, block.velmar.role = "Block", "COLLIDER"
    # A sheet falling on a sphere that rises towards it, its middle held to the sphere.
    bpy.ops.mesh.primitive_grid_add(x_subdivisions=12, y_subdivisions=12, size=0.8,
                                    location=(0.6, 0.0, 0.6))
    sheet = bpy.context.object
    sheet.name = "Sheet"
    sheet.velmar.role, sheet.velmar.preset = "CLOTH", "silk"
    flat = points(sheet)
    middle = [i for i, p in enumerate(flat) if np.hypot(p[0] - 0.6, p[1]) < 0.1]
    sheet.vertex_groups.new(name="middle").add(middle, 1.0, "REPLACE")
    bpy.ops.mesh.primitive_uv_sphere_add(radius=0.25, location=(0.6, 0.0, 0.3), segments=16,
                                         ring_count=8)
    sphere = bpy.context.object
    sphere.name = "Ball"
    sphere.velmar.role = "BODY"
    sheet.velmar.attach_group, sheet.velmar.attach_target = "middle", sphere
    sphere.keyframe_insert("location", frame=FIRST)
    sphere.location.z = 0.55
    sphere.keyframe_insert("location", frame=LAST)
    for obj in (flag, sheet):
        obj.color = (0.9, 0.1, 0.1, 1.0)
    sphere.color = block.color = (0.2, 0.3, 0.8, 1.0)
    # The cloths' transforms applied here too: the extension does it, and the run built by
    # hand must start from the same float32 meshes.
    bpy.ops.object.select_all(action="DESELECT")
    for obj in (flag, sheet):
        obj.select_set(True)
    bpy.context.view_layer.objects.active = flag
    bpy.ops.object.transform_apply(location=True, rotation=True, scale=True)
    scene.velmar.cache_format = "ABC" if FORMAT == "abc" else "USD"
    try:  # the cache goes beside the .blend: none yet
        bpy.ops.velmar.simulate()
        UNSAVED.append("simulated")
    except RuntimeError as error:
        UNSAVED.append(str(error))
    bpy.ops.wm.save_as_mainfile(filepath=str(OUT / "scene.blend"))
    return scene, flag, sheet, sphere, block, top, middle


def own_run(scene, flag, sheet, sphere, block, top, middle, alembic):
    """The same run built with velmar's Python API: the meshes written by hand, the sphere
    sampled at every frame; colliders, bodies, then cloths, as the extension adds them."""
    from velmar_extension import run  # only its axis turn and OBJ writer

    sim = velmar.Simulation(fps=FPS, gravity=(0, -9.81, 0) if alembic else (0, 0, -9.81))
    scene.frame_set(FIRST)
    run.write_obj(OUT / "own_block.obj", run.from_blender(points(block), alembic),
                  [list(p.vertices) for p in block.data.polygons])
    sim.add_mesh_collider("Block", OUT / "own_block.obj")
    samples = []
    for frame in range(FIRST, LAST + 1):
        scene.frame_set(frame)
        samples.append(run.from_blender(points(sphere, evaluated=True), alembic))
    sphere_mesh = sphere.evaluated_get(bpy.context.evaluated_depsgraph_get()).to_mesh()
    sphere_mesh.calc_loop_triangles()
    triangles = np.array([t.vertices[:] for t in sphere_mesh.loop_triangles])
    scene.frame_set(FIRST)
    sim.add_body("Ball", np.stack(samples), triangles=triangles, fps=FPS)
    measured = {"preset": "cotton", "density": 0.2, "stretch_stiffness": 800.0,
                "bending_rigidity": 2e-5}
    for obj, material in ((flag, measured), (sheet, "silk")):
        path = OUT / f"own_{obj.name}.obj"
        faces = [list(p.vertices) for p in obj.data.polygons]
        # The mesh's UVs go with it, as the extension writes them: they set the fabric's warp.
        uvs = None
        if obj.data.uv_layers.active is not None:
            uvs = np.empty(len(obj.data.loops) * 2)
            obj.data.uv_layers.active.data.foreach_get("uv", uvs)
            uvs = uvs.reshape(-1, 2)
        run.write_obj(path, run.from_blender(points(obj), alembic), faces, uvs)
        sim.add_mesh_cloth(obj.name, path, material=material)
        if obj is flag:
            sim.pin(sim.particles("Flag", top))
    sim.attach(sim.particles("Sheet", middle), "Ball", to="surface")
    frames = [{name: sim.cloth_positions(name).copy() for name in ("Flag", "Sheet")}]
    for _ in range(LAST - FIRST):
        sim.step(1)
        frames.append({name: sim.cloth_positions(name).copy() for name in ("Flag", "Sheet")})
    return frames


def render(path, frame):
    scene = bpy.context.scene
    if scene.camera is None:
        camera = bpy.data.objects.new("Camera", bpy.data.cameras.new("Camera"))
        scene.collection.objects.link(camera)
        camera.location = (0.0, -4.0, 1.6)
        camera.rotation_euler = (np.pi / 2 - 0.15, 0.0, 0.0)
        scene.camera = camera
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.display.shading.color_type = "OBJECT"
    scene.display.shading.light = "FLAT"
    scene.view_settings.view_transform = "Standard"
    scene.render.resolution_x, scene.render.resolution_y = 320, 240
    scene.render.filepath = str(path)
    scene.frame_set(frame)
    bpy.ops.render.render(write_still=True)
    image = bpy.data.images.load(str(path))
    pixels = np.array(image.pixels[:]).reshape(-1, 4)
    return (pixels[:, 0] > pixels[:, 1] + 0.3) & (pixels[:, 0] > pixels[:, 2] + 0.3)


class Layout:
    """Stands in for a panel's layout: records the properties and operators it is asked to
    show, refusing a property its data does not have."""

    def __init__(self, shown):
        self.shown, self.use_property_split = shown, False

    def prop(self, data, name, **_):
        assert data.bl_rna.properties.get(name) is not None, name
        self.shown.append(name)

    def prop_search(self, data, name, search_data, search_name, **_):
        assert getattr(search_data, search_name) is not None
        self.prop(data, name)

    def operator(self, name, **_):
        self.shown.append(name)

    def row(self, **_):
        return self

    column = row

    def progress(self, **_):
        self.shown.append("progress")

    def label(self, **_):
        pass

    def separator(self, **_):
        pass


def panel_shows(extension, obj):
    """What the Velmar panel shows for ``obj`` in each of its roles, and while a run goes."""
    context = type("Context", (), {"object": obj, "scene": bpy.context.scene})()
    shown = {}
    for role in ("NONE", "CLOTH", "BODY", "running"):
        bpy.context.scene.velmar.running = role == "running"
        obj.velmar.role = "NONE" if role == "running" else role
        shown[role] = []
        panel = extension.panel.VELMAR_PT_physics
        panel.draw(type("Panel", (), {"layout": Layout(shown[role]),
                                      "_draw_cloth": staticmethod(panel._draw_cloth)})(),
                   context)
    bpy.context.scene.velmar.running = False
    return shown


def main():
    extension = load_extension()
    scene, flag, sheet, sphere, block, top, middle = make_scene()
    alembic = FORMAT == "abc"
    expected = own_run(scene, flag, sheet, sphere, block, top, middle, alembic)
    scene.frame_set(FIRST)
    result = bpy.ops.velmar.simulate()
    from velmar_extension import run

    errors, moved = {}, {}
    for obj in (flag, sheet):
        modifier = obj.modifiers[0]
        worst = 0.0
        for frame in (FIRST, FIRST + 1, (FIRST + LAST) // 2, LAST):
            scene.frame_set(frame)
            played = points(obj, evaluated=True)
            want = run.to_blender(expected[frame - FIRST][obj.name], alembic)
            worst = max(worst, float(np.abs(played - want).max()))
        errors[obj.name] = worst
        moved[obj.name] = float(np.abs(expected[-1][obj.name] - expected[0][obj.name]).max())
        modifier_kind = modifier.type
    # A cancelled Simulate keeps the cache it would have replaced.
    from velmar_extension import operators

    cache = Path(bpy.path.abspath(flag.modifiers[0].cache_file.filepath))
    before = cache.read_bytes()
    job, _ = operators._begin(bpy.context)
    job.cancel()
    job.start().wait()
    job.folder.cleanup()
    kept = isinstance(job.error, run.Cancelled) and cache.read_bytes() == before
    first, last = render(OUT / "first.png", FIRST), render(OUT / "last.png", LAST)
    flag.velmar.attach_group = "pole"
    shown = panel_shows(extension, flag)
    print(json.dumps({
        "panel": shown, "cancel_keeps_cache": kept, "unsaved": UNSAVED,
        "result": sorted(result), "status": scene.velmar.status, "errors": errors,
        "moved": moved, "modifier": modifier_kind, "object_path": flag.modifiers[0].object_path,
        "cache": str(cache),
        # The share of the picture that is cloth at the end, and that changed from the start
        # (both cloths level, seen almost edge on) to the end (hanging over block and ball).
        "cloth_at_end": float(last.mean()), "cloth_changed": float((first ^ last).mean()),
        "blender": bpy.app.version_string,
    }))
    extension.unregister()


main()
