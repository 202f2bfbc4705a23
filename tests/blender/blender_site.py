"""Imported first by the scripts run in the bpy venv: puts the modules Blender ships beside its
Python (pxr, OpenImageIO, MaterialX) on the path, as they are inside Blender, so velmar
writes USD through Blender's own pxr, not another one."""

import sys
from pathlib import Path

import bpy

_site = (Path(bpy.utils.resource_path("LOCAL")) / "python" / "lib" /
         f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages")
if _site.is_dir() and str(_site) not in sys.path:
    sys.path.append(str(_site))
