"""Pictures written out: PNG with Pillow, GIF and MP4 with imageio, by the rules of
``velmar.files`` (a temporary file beside the target, renamed over it)."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ... import files

__all__ = ["save_png", "gif_durations", "save_animation"]


def save_png(picture: np.ndarray, path) -> None:
    """Write an RGB picture (H, W, 3) uint8 as PNG; OSError names the path on failure."""
    from PIL import Image

    with files.open_replacing(path) as stream:
        Image.fromarray(picture).save(stream, format="PNG", optimize=True)


def gif_durations(count: int, fps: float) -> list[int]:
    """Milliseconds each of ``count`` GIF frames shows at ``fps``. A GIF counts time in
    hundredths of a second, so one delay for all would drift (30 ms for 33.3 ms at 30 fps);
    rounding each frame's end time instead keeps the whole animation within 10 ms of it."""
    ends = [round(100 * (i + 1) / fps) for i in range(count)]
    return [10 * (end - start) for start, end in zip([0] + ends, ends)]


def save_animation(pictures, path, fps: float) -> None:
    """Write RGB pictures as an animated GIF or an MP4 (by the path's suffix) at `fps`."""
    import imageio.v3 as iio

    path = Path(path)
    frames = np.stack(list(pictures))
    gif = path.suffix.lower() == ".gif"
    # The encoders open the file by name: they get the temporary file (named with the format's
    # suffix, which ffmpeg goes by) or the device itself.
    with files.replacing(path, suffix=".gif" if gif else ".mp4") as (_, write_path):
        if gif:
            durations = gif_durations(len(frames), fps)
            # Pillow takes a list of delays only for several frames; one picture has one delay.
            iio.imwrite(write_path, frames, extension=".gif",
                        duration=durations if len(durations) > 1 else durations[0], loop=0)
        else:
            iio.imwrite(write_path, frames, extension=".mp4", fps=fps, codec="libx264",
                        macro_block_size=8)
