"""Run inside the bpy venv: the packed extension (dist/velmar_blender-*.zip) installed as an
artist would (Install from Disk), with Blender's user folders in OUT, enabled, and one small
Simulate run through it. velmar must come from the wheel the extension brings. Prints one JSON
line. Usage: python install_extension.py ZIP OUT"""

import json
import os
import sys
from pathlib import Path

ZIP, OUT = Path(sys.argv[1]), Path(sys.argv[2])
os.environ["BLENDER_USER_RESOURCES"] = str(OUT / "user")

import blender_site  # noqa: E402,F401  (Blender's own modules on the path)
import bpy  # noqa: E402


def main():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    result = bpy.ops.extensions.package_install_files(filepath=str(ZIP), repo="user_default",
                                                      enable_on_install=True)
    import velmar

    scene = bpy.context.scene
    scene.frame_start, scene.frame_end = 1, 5
    bpy.ops.mesh.primitive_grid_add(x_subdivisions=4, y_subdivisions=4, size=0.5)
    cloth = bpy.context.object
    cloth.velmar.role = "CLOTH"
    bpy.ops.wm.save_as_mainfile(filepath=str(OUT / "tiny.blend"))
    simulated = bpy.ops.velmar.simulate()
    print(json.dumps({
        "install": sorted(result), "simulate": sorted(simulated),
        "velmar_from": velmar.__file__, "status": scene.velmar.status,
        "modifier": cloth.modifiers[0].type if cloth.modifiers else None,
    }))


main()
