"""A finished cache put on the cloths: one Mesh Sequence Cache modifier per cloth, first in its
stack, reading the cloth's mesh from the cache at the scene's frames."""

from __future__ import annotations

from pathlib import Path

import bpy

__all__ = ["MODIFIER", "attach", "object_path"]

MODIFIER = "Velmar Cache"


def object_path(name: str, alembic: bool) -> str:
    """Where the cache holds the cloth written as ``name``."""
    return f"/{name}_xform/{name}_mesh" if alembic else f"/Cloths/{name}"


def _cache_file(path: Path):
    """The scene's cache file datablock of ``path``, reloaded, or a new one."""
    for cache in bpy.data.cache_files:
        if Path(bpy.path.abspath(cache.filepath)).resolve() == path.resolve():
            cache.filepath = cache.filepath  # read again: the file was just rewritten
            return cache
    known = set(bpy.data.cache_files)
    bpy.ops.cachefile.open(filepath=str(path), relative_path=bool(bpy.data.filepath))
    return next(cache for cache in bpy.data.cache_files if cache not in known)


def attach(scene, cloths: dict[str, str], path: Path, alembic: bool) -> None:
    """Plays ``path`` on the cloths (object name -> name in the cache): sample 0 at the scene's
    start frame."""
    cache = _cache_file(path)
    cache.override_frame = False
    # The cache starts at time 0, the run at the scene's first frame.
    cache.frame_offset = float(scene.frame_start)
    for object_name, name in cloths.items():
        obj = scene.objects.get(object_name)
        if obj is None:  # deleted or renamed while the run went on
            continue
        modifier = obj.modifiers.get(MODIFIER)
        if modifier is None or modifier.type != "MESH_SEQUENCE_CACHE":
            modifier = obj.modifiers.new(MODIFIER, "MESH_SEQUENCE_CACHE")
        modifier.cache_file = cache
        modifier.object_path = object_path(name, alembic)
        index = list(obj.modifiers).index(modifier)
        if index:
            obj.modifiers.move(index, 0)
