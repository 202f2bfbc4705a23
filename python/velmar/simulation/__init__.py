"""``Simulation``: a world and a solver that run a scene frame by frame.

A simulation is made from a scene file (``Simulation.from_scene``), from Python calls
(``add_grid_cloth``, ``add_sphere``, ...) or around an existing engine ``World`` and
``Solver``. It applies what a scene file only stores: gravity, wind over every cloth's faces,
and each cloth's pin setting. Positions come out as NumPy views, runs are recorded with
``record``, and a frame that leaves any position non-finite stops with ``BlowUpError``.

By concern:

* ``simulation`` -- the ``Simulation`` class itself: forces and air, what a scene built,
  stepping, files; its bases ``building`` (cloths, colliders, bodies, garments), ``holding``
  (groups, pins, attachments) and ``particle_arrays`` (positions, velocities, triangles);
* ``scene`` -- scene files: what the engine hands over from its one reading of the file
  (cloths, colliders, forces, the mesh files and whether the thickness was set), and the
  optional ``"velmar"`` section (groups, bodies, pins, seams, attachments, collider keyframes);
* ``pins`` -- which particles a pin setting holds (top corners of a grid or of a mesh's
  highest rim, everything near the top);
* ``animation`` -- collider motion: keyframes and the quaternion arithmetic behind them;
* ``recording`` -- state files written and restored.
"""

from .scene import MAX_ITERATIONS, MAX_SCENE_BYTES, MAX_SUBSTEPS  # noqa: F401 (importable here too)
from .simulation import BlowUpError, Simulation

__all__ = ["Simulation", "BlowUpError"]
