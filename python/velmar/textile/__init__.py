"""Standard fabric tests, so the engine's fabric model can be set against published measurements.

* ``drape_test``: the circular drape test (BS 5058, ISO 9073-9, the Cusick drapemeter). A
  circular specimen is clamped centred between two smaller disks and the rest hangs. The drape
  coefficient is the share of the annulus between disk and specimen that the hanging cloth
  still covers seen from above: (shadow area - disk area) / (specimen area - disk area), 1 for a
  flat specimen and 0 for one that hangs straight down. The hanging skirt forms "nodes" (folds),
  counted as the peaks of the shadow's outline r(phi).
* ``cantilever_test``: the cantilever bending test (ASTM D1388, after Peirce). A strip lies on
  a platform with a length ``l`` beyond its edge; from the angle theta between the horizontal
  and the chord from the edge to the tip, Peirce's bending length is
  c = l * (cos(theta / 2) / (8 tan theta)) ** (1 / 3).
* ``expected_bending_length``: (B / (m g)) ** (1 / 3) from a material's bending rigidity B and
  areal density m, the value the cantilever test should find.

The shadow is measured by rasterising every projected triangle onto a fine grid (1 mm cells by
default), so folded-over and overlapping cloth counts once (``shadow_area``, ``drape_profile``,
``count_folds`` and ``measure_drape`` work on any positions and triangles). Gravity is taken
along -y: specimens are laid in the x-z plane.

``velmar.textile.checks`` holds smaller checks with a value mechanics predicts without the
engine: a patch on an inclined plane and a strip hanging from its top edge.
"""

from . import checks
from .cantilever import (CantileverResult, cantilever_test, expected_bending_length,
                         peirce_bending_length)
from .drape import drape_test
from .shadow import DrapeResult, count_folds, drape_profile, measure_drape, shadow_area
from .specimens import G, grid_disk_mesh, rings_mesh

__all__ = ["DrapeResult", "CantileverResult", "drape_test", "cantilever_test",
           "expected_bending_length", "peirce_bending_length", "measure_drape", "shadow_area",
           "drape_profile", "count_folds", "rings_mesh", "grid_disk_mesh", "G", "checks"]
