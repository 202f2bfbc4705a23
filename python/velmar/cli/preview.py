"""``velmar preview``: simulate a scene and draw a frame as PNG, or the run as GIF or MP4; or
draw a recording (NPZ, Alembic cache, USD stage, OBJ sequence, batch run folder) as it was
recorded."""

from __future__ import annotations

import argparse
from pathlib import Path

from .arguments import picture_size, whole
from .errors import EXIT_CODES_HELP, EXIT_OK, EXIT_USAGE, CommandError, input_error, reason
from .pictures import MAX_ANIMATION_BYTES, write_pictures
from .scenes import (add_motion_options, check_frames_left, check_writable, load_simulation,
                     scene_path, step)

__all__ = ["add_parser", "cmd_preview"]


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


def cmd_preview(args) -> int:
    from velmar.recordings import is_recording
    from velmar.views import preview

    if is_recording(args.file):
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
