"""A recorded run as the readers give it back: its frames, triangles and cloths."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .errors import RecordingError

__all__ = ["RecordedRun", "describe_frames", "triangulated", "MAX_POSITION_BYTES"]


# What the pictures of a recording may hold in memory at once (float32 positions).
MAX_POSITION_BYTES = 4 << 30


@dataclass
class RecordedRun:
    """The frames of one recorded run.

    ``positions`` (F, N, 3) float32 in metres, ``frames`` (F,) frame numbers, ``times`` (F,)
    seconds, ``fps``, ``triangles`` (T, 3) global particle indices, ``cloth_names`` and
    ``cloth_ranges`` (C, 2) [first, end) particle ranges; ``folder`` is the batch run folder
    it was read from, ``meta`` that folder's ``meta.json`` and ``scene`` its scene file (for a
    bare NPZ: None, or the scene given to draw it among)."""

    path: Path
    positions: np.ndarray
    frames: np.ndarray
    times: np.ndarray
    fps: float
    triangles: np.ndarray
    cloth_names: list[str]
    cloth_ranges: np.ndarray
    scene: Path | None = None
    meta: dict[str, Any] | None = field(default=None)
    folder: Path | None = None

    @property
    def name(self) -> str:
        """What outputs call the run: the NPZ's stem, or the run folder's name."""
        return self.folder.name if self.folder is not None else self.path.stem

    def index_of(self, frame: int) -> int:
        """Position in the recording of frame number ``frame``; RecordingError when it was
        not recorded."""
        found = np.flatnonzero(self.frames == frame)
        if not len(found):
            raise RecordingError(f"{self.path}: frame {frame} is not recorded "
                                 f"({describe_frames(self.frames)})")
        return int(found[0])


def describe_frames(frames: np.ndarray) -> str:
    """"frames 0 to 120, every 2" (or the count when they are not evenly spaced)."""
    if not len(frames):
        return "no frames"
    if len(frames) == 1:
        return f"frame {int(frames[0])}"
    steps = np.unique(np.diff(frames))
    every = f", every {int(steps[0])}" if len(steps) == 1 else f", {len(frames)} frames"
    return f"frames {int(frames[0])} to {int(frames[-1])}{every}"


def triangulated(counts: np.ndarray, indices: np.ndarray) -> np.ndarray:
    """(T, 3) triangles of polygons given as face sizes and their corners (fans)."""
    if counts.size and (counts == 3).all():
        return indices.reshape(-1, 3)
    triangles, start = [], 0
    for size in counts.tolist():
        corners = indices[start:start + size]
        triangles += [(corners[0], corners[k], corners[k + 1]) for k in range(1, size - 1)]
        start += size
    return np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
