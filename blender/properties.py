"""What the Velmar panel sets: per object its role and, for a cloth, its fabric, pins and
attachment; per scene the cache format and the state of a running Simulate."""

from __future__ import annotations

import bpy

__all__ = ["CLASSES", "VelmarObjectSettings", "VelmarSceneSettings"]

ROLES = [
    ("NONE", "None", "Not part of the simulation"),
    ("CLOTH", "Cloth", "Simulated as cloth; its cache replaces the mesh through a modifier"),
    ("BODY", "Body", "An animated mesh the cloth rests on, sampled at every frame"),
    ("COLLIDER", "Collider", "A mesh that does not move, for the cloth to rest on"),
]


# Blender keeps only pointers to the strings of a dynamic enum: the list must live on.
_PRESET_ITEMS: list[tuple[str, str, str]] = []


def _presets(_self, _context):
    if not _PRESET_ITEMS:
        import velmar

        _PRESET_ITEMS.extend((name, name.capitalize(), f"Velmar's {name} preset")
                             for name in velmar.presets.names())
    return _PRESET_ITEMS


class VelmarObjectSettings(bpy.types.PropertyGroup):
    role: bpy.props.EnumProperty(name="Role", items=ROLES, default="NONE")
    preset: bpy.props.EnumProperty(name="Fabric", items=_presets,
                                   description="The shipped fabric the cloth is made of")
    measured: bpy.props.BoolProperty(
        name="Measured Values",
        description="Replace the preset's density, stretch and bending by measured values")
    density: bpy.props.FloatProperty(name="Density", description="Areal density, kg/m^2",
                                     default=0.15, min=1e-4, soft_max=2.0, precision=4)
    stretch_stiffness: bpy.props.FloatProperty(
        name="Stretch", description="Stretch stiffness, N/m", default=500.0, min=0.0,
        soft_max=1e5)
    bending_rigidity: bpy.props.FloatProperty(
        name="Bending", description="Bending rigidity, N*m", default=1e-5, min=0.0,
        soft_max=1e-2, precision=7)
    pin_group: bpy.props.StringProperty(
        name="Pin Group", description="Vertex group held where it is (empty: none)")
    attach_group: bpy.props.StringProperty(
        name="Attach Group",
        description="Vertex group held to the surface of the attach target (empty: none)")
    attach_target: bpy.props.PointerProperty(
        name="Attach To", type=bpy.types.Object,
        description="The body or collider the attach group holds on to")
    friction: bpy.props.FloatProperty(name="Friction", default=0.5, min=0.0, soft_max=2.0,
                                      description="Friction of the cloth on this surface")


class VelmarSceneSettings(bpy.types.PropertyGroup):
    cache_format: bpy.props.EnumProperty(
        name="Cache", default="ABC",
        items=[("ABC", "Alembic", "An Alembic cache (.abc) beside the .blend"),
               ("USD", "USD", "A USD stage (.usdc) beside the .blend")])
    running: bpy.props.BoolProperty(name="Running", default=False)
    progress: bpy.props.FloatProperty(name="Progress", default=0.0, min=0.0, max=1.0,
                                      subtype="FACTOR")
    status: bpy.props.StringProperty(name="Status", default="")


CLASSES = (VelmarObjectSettings, VelmarSceneSettings)


def register() -> None:
    bpy.types.Object.velmar = bpy.props.PointerProperty(type=VelmarObjectSettings)
    bpy.types.Scene.velmar = bpy.props.PointerProperty(type=VelmarSceneSettings)


def unregister() -> None:
    del bpy.types.Scene.velmar
    del bpy.types.Object.velmar
