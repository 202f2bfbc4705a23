"""Recordings: the writers that record a ``Simulation`` frame by frame (Alembic, OBJ sequence,
NPZ, USD) and the readers that give any of them back as arrays, without simulating anything.

``recorders`` opens the writers of one ``Simulation.record`` call as a ``Recording``
(``usd``: the USD stage); ``readback.load_recording`` reads an NPZ, an Alembic cache, a USD stage
(``stages``: in a watched child, ``isolation``), an OBJ sequence folder (``objsequence``) or a
batch run folder back as a ``RecordedRun``. ``objfile`` is the layer's one OBJ reader and
``surface`` what the writers share about a cloth's surface (UVs, normals).
"""

from .errors import ExportError, RecordingError
from .readback import is_recording, load_recording
from .recorded import RecordedRun
from .recorders import Recording

__all__ = ["ExportError", "RecordingError", "RecordedRun", "Recording", "is_recording",
           "load_recording"]
