"""Velmar: an XPBD cloth simulation engine.

The engine lives in the native module ``_velmar_core``; this package re-exports it so that
``import velmar`` and ``import _velmar_core`` give the same classes, and adds the layer people
use: ``Simulation`` (scenes that run, NumPy arrays, recordings), ``presets`` (the shipped
materials and example scenes), ``textile`` (the standard drape and cantilever tests),
``motion`` (the engine settings the layer chooses), ``recordings`` (the writers of a run,
``recorders``, and the readers that give any recording back) and ``garments`` (garments sewn
from sewing patterns onto a human body). ``velmar.batch`` runs sweeps of many simulations,
``velmar.views`` draws and shows them, ``velmar.cli`` is the ``velmar`` command.
"""

import _velmar_core
from _velmar_core import *  # noqa: F401,F403

from . import arrays, garments, motion, presets, textile
from ._version import __version__  # noqa: F401 (velmar.__version__)
from .recordings import recorders
from .recordings.errors import ExportError
from .recordings.recorders import Recording
from .simulation import BlowUpError, Simulation

# help(velmar) opens with the package's own text; the core's text follows it.
__doc__ = f"{__doc__}\n{_velmar_core.__doc__}"
# Written out, not computed: type checkers read only a literal list of what a package exports
# (tests/test_module.py checks it against the core's classes).
__all__ = [
    "AeroFace", "AerodynamicForce", "AlembicExporter", "AlembicMeshReader", "AttachmentConstraint",
    "BendingConstraint", "CapsuleCollider", "Cloth", "ClothMaterial", "ClothMesh", "Collider",
    "ColliderInfo", "ConfigLoader", "Constraint", "DistanceConstraint", "FabricInfo", "Force",
    "GravityForce", "Logger", "MeshCollider", "OBJExporter", "OBJLoader", "Particle", "Pin",
    "PinMode", "PlaneCollider", "SceneExporter", "SceneHeader", "SceneLoader", "Solver",
    "SpatialHash", "SphereCollider", "StateInfo", "StateSerializer", "Triangle", "World",
    "Simulation", "BlowUpError", "ExportError", "Recording", "arrays", "motion", "presets",
    "recorders", "textile", "garments"]
