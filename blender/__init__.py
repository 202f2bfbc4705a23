"""Velmar cloth in Blender: mark meshes as cloth, bodies or colliders in Physics properties,
press Simulate, and the cloths play from an Alembic or USD cache beside the .blend."""

from __future__ import annotations

import bpy

from . import operators, panel, properties

_CLASSES = properties.CLASSES + operators.CLASSES + panel.CLASSES


def register() -> None:
    for cls in _CLASSES:
        bpy.utils.register_class(cls)
    properties.register()


def unregister() -> None:
    properties.unregister()
    for cls in reversed(_CLASSES):
        bpy.utils.unregister_class(cls)
