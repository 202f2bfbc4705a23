"""``velmar preview``: simulate a scene and draw a frame as PNG, or the run as GIF or MP4; or
draw a recording (NPZ, Alembic cache, USD stage, OBJ sequence, batch run folder) as it was
recorded."""

from __future__ import annotations

import argparse
import shutil
import sys
from pathlib import Path

from .arguments import picture_size, whole
from .errors import (EXIT_CODES_HELP, EXIT_OK, EXIT_OUTPUT, EXIT_USAGE, CommandError,
                     input_error, one_line, reason)
from .scenes import (add_motion_options, check_frames_left, check_writable, load_simulation,
                     scene_path, step)

__all__ = ["MAX_ANIMATION_BYTES", "add_parser", "cmd_preview"]

# The pictures of one animation are held in memory until it is written.
MAX_ANIMATION_BYTES = 2 << 30


def add_parser(commands) -> None:
    show = commands.add_parser(
        "preview", help="draw a scene's frame as PNG, or its run as GIF/MP4",
        description="Simulate a scene and draw it: shaded cloth, colliders, a fitted camera. "
                    "A recording (an NPZ of run --npz, an Alembic cache, a USD stage, an "
                    "OBJ sequence folder, a batch run folder) is drawn as recorded, at its "
                    "own frame rate, without simulating.",
        epilog=EXIT_CODES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    show.add_argument("file", metavar="FILE",
                      help="scene file, or a shipped example's name; or a recording to draw "
                           "as recorded: an NPZ of run --npz, an Alembic cache (.abc), a USD "
                           "stage, an OBJ sequence folder of run --obj-dir, a batch run folder")
    show.add_argument("--frame", type=whole(0),
                      help="frame to draw in the PNG (default: the last, --frames)")
    show.add_argument("--frames", type=whole(0),
                      help="frames to simulate (default 120; 0 with --state)")
    show.add_argument("--scene", metavar="SCENE",
                      help="with a recording: draw it among this scene's colliders (a "
                           "scene file or a shipped example's name; a batch run folder brings "
                           "its own)")
    show.add_argument("--state", type=Path,
                      help="start from this state file (saved by velmar run --state) instead "
                           "of the scene's start; frames count from there")
    show.add_argument("-o", "--output", type=Path, help="PNG of one frame")
    show.add_argument("--gif", type=Path, help="animated GIF of the whole run")
    show.add_argument("--mp4", type=Path, help="MP4 video of the whole run")
    show.add_argument("--every", type=whole(1), default=2,
                      help="animations draw every Nth frame (default 2)")
    show.add_argument("--size", type=picture_size, default=(480, 360),
                      help="picture size WIDTHxHEIGHT (default 480x360)")
    add_motion_options(show)
    show.set_defaults(handler=cmd_preview)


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
    from velmar import preview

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


def cmd_preview(args) -> int:
    from velmar import preview, readback

    if readback.is_recording(args.file):
        from .recordings import cmd_preview_recording

        return cmd_preview_recording(args)
    if args.scene is not None:
        raise CommandError("--scene applies to recordings; a scene is FILE itself", EXIT_USAGE)
    outputs = [p for p in (args.output, args.gif, args.mp4) if p is not None]
    if not outputs:
        raise CommandError("preview: give -o out.png, --gif out.gif or --mp4 out.mp4",
                           EXIT_USAGE)
    for path in outputs:
        check_writable(path, "file")
    scene = scene_path(args.file)
    sim = load_simulation(scene, args)
    frames_run = args.frames if args.frames is not None else (0 if args.state else 120)
    if args.state is not None:
        try:
            sim.load_state(str(args.state))
        except (OSError, ValueError, RuntimeError) as e:
            raise input_error(f"{args.state}: cannot restore state: {reason(e)}") from e
    width, height = args.size
    animated = args.gif is not None or args.mp4 is not None
    still_frame = args.frame if args.frame is not None else frames_run
    last = max(frames_run, still_frame) if animated else still_frame
    check_frames_left(sim, last, args.state or scene)
    if animated:
        pictures = frames_run // args.every + 1
        if pictures * width * height * 3 > MAX_ANIMATION_BYTES:
            raise CommandError(f"preview: {pictures} pictures of {width}x{height} need more "
                               f"than {MAX_ANIMATION_BYTES >> 20} MiB; use a smaller --size, "
                               "fewer --frames or a larger --every", EXIT_USAGE)
    start = sim.frame
    frames = {}

    def keep(s):
        k = s.frame - start  # frames counted from where this preview starts
        if k == still_frame or (animated and k % args.every == 0 and k <= frames_run):
            frames[k] = preview.snapshot(s.world, s.positions.copy(), list(s.cloths.values()))

    keep(sim)
    if last:
        step(sim, last, scene.stem, on_frame=keep)
    shots = [frames[k] for k in sorted(frames) if k <= frames_run and (
        k % args.every == 0)] if animated else []
    write_pictures(args, frames[still_frame] if args.output is not None else None, shots,
                   args.fps / args.every, scene.stem)
    return EXIT_OK
