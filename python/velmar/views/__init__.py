"""``velmar view``: a recording or a scene in the browser, to orbit, scrub and play.

``frames.of_recording`` and ``frames.of_scene`` turn what the layer reads back or simulates into
``Shots`` (the same meshes in every frame, their vertices per frame, the floors, which way is
up); ``server.serve`` shows them through viser, which runs WebGL in the browser, so the serving
machine needs no GPU (the ``view`` extra: ``pip install velmar[view]``).
"""

from .frames import Shots, of_recording, of_scene

__all__ = ["Shots", "of_recording", "of_scene"]
