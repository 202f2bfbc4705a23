"""What ``velmar run`` and ``velmar preview`` share: finding a scene (a file or a shipped
example), loading and stepping it with a progress bar, and checking outputs before the first
frame."""

from __future__ import annotations

import os
import shutil
import sys
import time
from pathlib import Path

from .arguments import positive_number
from .errors import EXIT_OUTPUT, EXIT_SIMULATION, CommandError, input_error, reason

__all__ = ["LAST_FRAME", "add_motion_options", "scene_path", "load_simulation", "Progress",
           "step", "check_writable", "check_frames_left"]

# The engine's frame counter is a 32-bit int.
LAST_FRAME = 2**31 - 1


def add_motion_options(parser) -> None:
    parser.add_argument("--fps", type=positive_number, default=60.0,
                        help="frames per second of simulated time (default 60)")
    parser.add_argument("--engine-units", action="store_true",
                        help="raw engine behaviour instead of the fabric model (physical units)")


def scene_path(text: str) -> Path:
    """A scene file by path, or a shipped example by name (``velmar run drape``)."""
    from velmar import presets

    path = Path(text)
    if path.is_file():
        return path
    if path.exists():
        raise input_error(f"{text}: not a file")
    if path.suffix == "" and text in presets.examples():
        return presets.example_path(text)
    names = ", ".join(presets.examples()) or "none"
    raise input_error(f"{text}: no such file or shipped example (examples: {names})")


def load_simulation(scene: Path, args):
    from velmar.simulation import Simulation

    try:
        return Simulation.from_scene(scene, fps=args.fps, engine_units=args.engine_units)
    except (OSError, RuntimeError, ValueError, KeyError, TypeError) as e:
        raise input_error(f"{scene}: cannot load scene: {reason(e)}") from e


class Progress:
    """A progress bar (frames, ms per frame, ETA) on a terminal; nothing otherwise."""

    def __init__(self, total: int, label: str):
        self.bar = None
        if sys.stdout.isatty():
            from tqdm import tqdm

            # A terminal that reports no size (0 x 0, as a bare pseudo-terminal does) still
            # gets a bar: tqdm would hide it below a screen of 0 rows.
            size = shutil.get_terminal_size()
            self.bar = tqdm(total=total, desc=label, unit="frame", file=sys.stdout,
                            ncols=size.columns, nrows=size.lines, leave=False,
                            bar_format="{desc} {bar} {n_fmt}/{total_fmt} frames{postfix}, "
                                       "ETA {remaining}")
        self.last = time.perf_counter()
        self.ms = None

    def __call__(self, _sim=None):
        if self.bar is None:
            return
        now = time.perf_counter()
        ms = (now - self.last) * 1000
        self.ms = ms if self.ms is None else 0.8 * self.ms + 0.2 * ms  # steadier to read
        self.bar.set_postfix_str(f"{self.ms:.1f} ms/frame", refresh=False)
        self.last = now
        self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def step(sim, frames: int, label: str, on_frame=None):
    """Advance `frames` frames with a progress bar; engine failures become exit code 1."""
    progress = Progress(frames, label)

    def each(s):
        progress(s)
        if on_frame is not None:
            on_frame(s)

    from velmar.recordings import ExportError

    try:
        sim.step(frames, on_frame=each)
    except ExportError as e:
        raise CommandError(str(e), EXIT_OUTPUT) from e
    except (RuntimeError, ValueError, ArithmeticError) as e:
        raise CommandError(f"{label}: simulation failed: {e}", EXIT_SIMULATION) from e
    finally:
        progress.close()


def check_writable(path, what):
    """Refuse an output that could not be written before any frame is simulated."""
    if path is None:
        return
    from velmar import files

    folder = Path(path)
    if what == "folder":
        if folder.exists() and not folder.is_dir():
            raise CommandError(f"{path}: not a folder", EXIT_OUTPUT)
        if folder.is_dir() and not os.access(folder, os.W_OK | os.X_OK):
            raise CommandError(f"{path}: cannot write: folder is not writable", EXIT_OUTPUT)
        return
    try:
        files.check_output(path)
    except files.FileRefused as e:
        raise CommandError(f"{path}: cannot write: {e.reason}", EXIT_OUTPUT) from None


def check_frames_left(sim, frames, source):
    if sim.frame + frames > LAST_FRAME:
        raise input_error(f"{source}: at frame {sim.frame}, {frames} more frames would pass "
                          f"the last frame number {LAST_FRAME}")
