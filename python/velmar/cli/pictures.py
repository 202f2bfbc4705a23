"""The pictures of ``velmar preview``, of a scene run or of a recording alike: a PNG of one frame
and a GIF or MP4 of the run, drawn and written behind one progress bar."""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

from .errors import EXIT_OUTPUT, EXIT_USAGE, CommandError, one_line, reason

__all__ = ["MAX_ANIMATION_BYTES", "write_pictures"]


# The pictures of one animation are held in memory until it is written.
MAX_ANIMATION_BYTES = 2 << 30


class DrawingProgress:
    """The bar of preview's second half: pictures drawn, then files written (the encoders
    take most of the time on long animations), on a terminal only."""

    def __init__(self, total: int, label: str):
        self.bar = None
        self.label = label
        if sys.stdout.isatty():
            from tqdm import tqdm

            size = shutil.get_terminal_size()
            self.bar = tqdm(total=total, desc=f"{label}: drawing", file=sys.stdout,
                            ncols=size.columns, nrows=size.lines, leave=False,
                            # Each step is a whole picture or file: show every one.
                            mininterval=0, miniters=1,
                            bar_format="{desc} {bar} {n_fmt}/{total_fmt} steps, ETA {remaining}")

    def writing(self, path) -> None:
        if self.bar is not None:
            self.bar.set_description_str(f"{self.label}: writing {Path(path).name}")

    def done(self, _item=None):
        if self.bar is not None:
            self.bar.update(1)
        return _item

    def close(self):
        if self.bar is not None:
            self.bar.close()


def write_pictures(args, still, shots, rate: float, label: str) -> None:
    """Draws `still` into args.output and `shots` into args.gif / args.mp4 at `rate` pictures
    a second, behind one bar (each picture and each file a step), and says what it wrote;
    a failure is the command's one-line error."""
    from velmar.views import preview

    width, height = args.size
    animated = args.gif is not None or args.mp4 is not None
    drawing = DrawingProgress(2 * (still is not None) + len(shots) + (args.gif is not None)
                              + (args.mp4 is not None), label)
    try:
        if still is not None:
            camera = preview.fit_camera(still, width, height)
            picture = drawing.done(preview.render(still, camera))
            drawing.writing(args.output)
            preview.save_png(picture, args.output)
            drawing.done()
        if animated:
            camera = preview.fit_camera(shots, width, height)
            # Single-sampled: a quarter of the work per picture, and motion hides the edges.
            pictures = [drawing.done(preview.render(s, camera, supersample=1)) for s in shots]
            for path in (args.gif, args.mp4):
                if path is not None:
                    drawing.writing(path)
                    preview.save_animation(pictures, path, rate)
                    drawing.done()
    except MemoryError:
        raise CommandError(f"preview: not enough memory to draw {width}x{height} pictures; "
                           "use a smaller --size", EXIT_USAGE) from None
    except (OSError, ValueError, RuntimeError) as e:
        raise CommandError(f"preview: cannot write picture: {one_line(reason(e))}",
                           EXIT_OUTPUT) from e
    finally:
        drawing.close()
    outputs = [p for p in (args.output, args.gif, args.mp4) if p is not None]
    print(f"{label}: wrote {', '.join(str(p) for p in outputs)}")
