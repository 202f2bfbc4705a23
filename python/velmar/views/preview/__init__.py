"""Pictures of a simulation: a small software rasteriser on NumPy, written out with Pillow.

Cloths are drawn as smoothly shaded two-sided triangles (front and back in different tones),
colliders as solid shapes (a plane as an endless checkered floor, spheres, capsules, meshes),
lit by one directional light that also casts shadows through a shadow map, seen by a
perspective camera fitted to the scene. Rendering is a z-buffer over all triangles at once
(vectorised per chunk of candidate pixels: ``raster``), then deferred shading per pixel, at
twice the output size and filtered down for smooth edges (``render``).

Entry points: :func:`snapshot` collects what a frame shows from a simulation,
:func:`fit_camera` frames one or more snapshots, :func:`render` makes an RGB image, and
:func:`save_png` / :func:`save_animation` write files.
"""

from .frame import Camera, Frame, Mesh, Plane, fit_camera
from .pictures import gif_durations, save_animation, save_png
from .raster import rasterise
from .render import render
from .snapshot import CLOTH_COLOURS, COLLIDER_COLOUR, capsule_mesh, snapshot, sphere_mesh

__all__ = ["Camera", "Frame", "Mesh", "Plane", "fit_camera", "gif_durations", "save_animation",
           "save_png", "rasterise", "render", "CLOTH_COLOURS", "COLLIDER_COLOUR", "capsule_mesh",
           "snapshot", "sphere_mesh"]
