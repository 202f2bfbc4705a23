"""The Velmar panel in Physics properties."""

from __future__ import annotations

import bpy

__all__ = ["CLASSES"]


class VELMAR_PT_physics(bpy.types.Panel):
    bl_label = "Velmar"
    bl_space_type = "PROPERTIES"
    bl_region_type = "WINDOW"
    bl_context = "physics"

    @classmethod
    def poll(cls, context):
        return context.object is not None and context.object.type == "MESH"

    def draw(self, context):
        layout = self.layout
        layout.use_property_split = True
        obj, scene = context.object, context.scene
        settings = obj.velmar
        layout.prop(settings, "role")
        if settings.role == "CLOTH":
            self._draw_cloth(layout, obj, settings)
        elif settings.role in ("BODY", "COLLIDER"):
            layout.prop(settings, "friction")
        layout.separator()
        layout.prop(scene.velmar, "cache_format")
        if scene.velmar.running:
            row = layout.row()
            if hasattr(row, "progress"):  # Blender 4.0 and later
                row.progress(factor=scene.velmar.progress, text="Simulating")
            row.operator("velmar.cancel", icon="CANCEL")
        else:
            layout.operator("velmar.simulate", icon="PHYSICS")
        if scene.velmar.status:
            layout.label(text=scene.velmar.status)

    @staticmethod
    def _draw_cloth(layout, obj, settings):
        layout.prop(settings, "preset")
        layout.prop(settings, "measured")
        if settings.measured:
            column = layout.column(align=True)
            for name in ("density", "stretch_stiffness", "bending_rigidity"):
                column.prop(settings, name)
        layout.prop_search(settings, "pin_group", obj, "vertex_groups")
        layout.prop_search(settings, "attach_group", obj, "vertex_groups")
        if settings.attach_group:
            layout.prop(settings, "attach_target")


CLASSES = (VELMAR_PT_physics,)
