"""What Simulate hands to Velmar, read from the Blender scene on the main thread: the meshes
marked as cloth (as OBJ files with their UVs and vertex groups), the animated bodies sampled at
every frame, and the colliders."""

from __future__ import annotations

import importlib.util
import re
from pathlib import Path

import bpy
import numpy as np

from . import run

__all__ = ["PlanError", "cache_name", "cache_path", "collect", "marked"]

SUFFIXES = {"ABC": ".abc", "USD": ".usdc"}


class PlanError(Exception):
    """The scene cannot be simulated as it is; the message says what to change."""


def marked(scene, role: str) -> list:
    """The scene's mesh objects whose Velmar role is ``role``, by name."""
    return sorted((o for o in scene.objects if o.type == "MESH" and o.velmar.role == role),
                  key=lambda o: o.name)


def cache_path(scene) -> Path:
    """Where the scene's cache goes: beside the .blend, named after it."""
    if not bpy.data.filepath:
        raise PlanError("save the .blend file first: the cache is written next to it")
    blend = Path(bpy.data.filepath)
    return blend.with_name(f"{blend.stem}_velmar{SUFFIXES[scene.velmar.cache_format]}")


def cache_name(name: str, taken: set[str]) -> str:
    """A name for an object in the cache: letters, digits and '_' (valid in Alembic and USD
    alike), unique among ``taken``."""
    base = re.sub(r"[^A-Za-z0-9_]", "_", name) or "object"
    if base[0].isdigit():
        base = "_" + base
    chosen, k = base, 2
    while chosen in taken:
        chosen, k = f"{base}_{k}", k + 1
    taken.add(chosen)
    return chosen


def _world_points(obj, mesh) -> np.ndarray:
    co = np.empty(len(mesh.vertices) * 3, dtype=np.float64)
    mesh.vertices.foreach_get("co", co)
    points = co.reshape(-1, 3)
    matrix = np.array(obj.matrix_world, dtype=np.float64)
    return points @ matrix[:3, :3].T + matrix[:3, 3]


def _faces(mesh) -> list[list[int]]:
    corners = np.empty(len(mesh.loops), dtype=np.int64)
    mesh.loops.foreach_get("vertex_index", corners)
    return [corners[p.loop_start:p.loop_start + p.loop_total].tolist() for p in mesh.polygons]


def _triangles(mesh) -> np.ndarray:
    mesh.calc_loop_triangles()
    out = np.empty(len(mesh.loop_triangles) * 3, dtype=np.int64)
    mesh.loop_triangles.foreach_get("vertices", out)
    return out.reshape(-1, 3)


def _vertex_groups(obj) -> dict[str, list[int]]:
    names = {group.index: group.name for group in obj.vertex_groups}
    groups: dict[str, list[int]] = {name: [] for name in names.values()}
    for vertex in obj.data.vertices:
        for member in vertex.groups:
            if member.weight > 0.0 and member.group in names:
                groups[names[member.group]].append(vertex.index)
    return groups


def _apply_transform(obj) -> None:
    """The cache holds world positions, and the modifier shows them in the object's space: a
    cloth's transform goes into its mesh, as Apply All Transforms would."""
    if obj.matrix_world == obj.matrix_world.Identity(4):
        return
    if obj.data.users > 1:
        raise PlanError(f"cloth {obj.name!r} shares its mesh with other objects: make it "
                        "single-user (Object > Relations) so its transform can be applied")
    if obj.parent is not None:
        raise PlanError(f"cloth {obj.name!r} has a parent: clear it (Alt-P, keep transform)")
    obj.data.transform(obj.matrix_world)
    obj.matrix_world = obj.matrix_world.Identity(4)


def _material(settings):
    if not settings.measured:
        return settings.preset
    return {"preset": settings.preset, "density": settings.density,
            "stretch_stiffness": settings.stretch_stiffness,
            "bending_rigidity": settings.bending_rigidity}


def _cloth(obj, name: str, folder: Path, alembic: bool, targets: dict) -> run.Cloth:
    _apply_transform(obj)
    mesh = obj.data
    if not len(mesh.polygons):
        raise PlanError(f"cloth {obj.name!r} has no faces")
    uvs = None
    if mesh.uv_layers.active is not None:
        flat = np.empty(len(mesh.loops) * 2, dtype=np.float64)
        mesh.uv_layers.active.data.foreach_get("uv", flat)
        uvs = flat.reshape(-1, 2)
    path = folder / f"{name}.obj"
    # Corners in loop order, so the i-th corner of the file is Blender's loop i.
    run.write_obj(path, run.from_blender(_world_points(obj, mesh), alembic), _faces(mesh), uvs)
    settings = obj.velmar
    groups = _vertex_groups(obj)
    for group in (settings.pin_group, settings.attach_group):
        if group and group not in groups:
            raise PlanError(f"cloth {obj.name!r} has no vertex group {group!r}")
    attach_to = ""
    if settings.attach_group:
        target = settings.attach_target
        if target is None or target.name not in targets:
            raise PlanError(f"cloth {obj.name!r}: attach its group to an object marked as a "
                            "body or collider")
        attach_to = targets[target.name]
    return run.Cloth(name, str(path), _material(settings), groups, settings.pin_group,
                     settings.attach_group, attach_to)


def _evaluated(obj, depsgraph):
    """World points and triangles of the object as the scene shows it now (modifiers, shape
    keys and armatures applied)."""
    evaluated = obj.evaluated_get(depsgraph)
    mesh = evaluated.to_mesh()
    try:
        return _world_points(evaluated, mesh), _triangles(mesh)
    finally:
        evaluated.to_mesh_clear()


def _bodies(scene, objects, names: dict, alembic: bool) -> list[run.Body]:
    """Every body sampled at every frame of the run, the scene put back at its frame after."""
    if not objects:
        return []
    samples: dict[str, list[np.ndarray]] = {o.name: [] for o in objects}
    triangles: dict[str, np.ndarray] = {}
    current = scene.frame_current
    try:
        for frame in range(scene.frame_start, scene.frame_end + 1):
            scene.frame_set(frame)
            depsgraph = bpy.context.evaluated_depsgraph_get()
            for obj in objects:
                points, tris = _evaluated(obj, depsgraph)
                first = triangles.setdefault(obj.name, tris)
                previous = samples[obj.name]
                if previous and (len(points) != len(previous[0]) or
                                 not np.array_equal(first, tris)):
                    raise PlanError(f"body {obj.name!r} changes its mesh at frame {frame}: a "
                                    "body keeps its vertices and faces")
                samples[obj.name].append(run.from_blender(points, alembic))
    finally:
        scene.frame_set(current)
    return [run.Body(names[o.name], np.stack(samples[o.name]), triangles[o.name],
                     o.velmar.friction) for o in objects]


def collect(scene, folder: Path) -> run.Plan:
    """The plan of one Simulate of ``scene``; the cloths' OBJ files go into ``folder``.
    PlanError says what stands in the way."""
    cloths, bodies, colliders = (marked(scene, role) for role in ("CLOTH", "BODY", "COLLIDER"))
    if not cloths:
        raise PlanError("no object is marked as cloth (Physics > Velmar)")
    if scene.frame_end <= scene.frame_start:
        raise PlanError("the scene's frame range holds no frame to simulate")
    plan = run.Plan(fps=scene.render.fps / scene.render.fps_base,
                    frames=scene.frame_end - scene.frame_start, cache=str(cache_path(scene)))
    if not plan.alembic and importlib.util.find_spec("pxr") is None:
        raise PlanError("this Blender's Python has no USD module (pxr) to write a stage with: "
                        "choose the Alembic cache")
    taken: set[str] = set()
    names = {o.name: cache_name(o.name, taken) for o in cloths + bodies + colliders}
    targets = {o.name: names[o.name] for o in bodies + colliders}
    start = scene.frame_current
    scene.frame_set(scene.frame_start)
    try:
        depsgraph = bpy.context.evaluated_depsgraph_get()
        for obj in colliders:
            points, tris = _evaluated(obj, depsgraph)
            path = folder / f"{names[obj.name]}.obj"
            run.write_obj(path, run.from_blender(points, plan.alembic), tris.tolist())
            plan.colliders.append(run.Collider(names[obj.name], str(path), obj.velmar.friction))
        plan.cloths = [_cloth(o, names[o.name], folder, plan.alembic, targets) for o in cloths]
    finally:
        scene.frame_set(start)
    plan.bodies = _bodies(scene, bodies, names, plan.alembic)
    return plan
