"""``velmar view``: a recording (as ``velmar preview`` reads them) or a scene, simulated first,
on a local page in the browser to orbit, scrub and play (``velmar.views``)."""

from __future__ import annotations

import argparse
import sys

from .arguments import whole
from .errors import (EXIT_CODES_HELP, EXIT_EXTRA_MISSING, EXIT_INPUT, EXIT_OK, EXIT_USAGE,
                     CommandError)
from .scenes import add_motion_options, check_frames_left, load_simulation, scene_path, step

__all__ = ["add_parser", "cmd_view"]


def add_parser(commands) -> None:
    view = commands.add_parser(
        "view", help="show a recording or a scene's run in the browser",
        description="Serve a page that shows a recording (an NPZ, Alembic cache, USD stage, OBJ "
                    "sequence or batch run folder) or a scene, simulated first, with its "
                    "colliders and bodies: orbit with the mouse, scrub the frames, play. Runs "
                    "until Ctrl-C; the browser does the drawing, so no GPU is needed here.",
        epilog=EXIT_CODES_HELP + "  5    viser (the view extra) is not installed\n",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    view.add_argument("file", metavar="RECORDING|SCENE",
                      help="a recording, or a scene file or shipped example's name")
    view.add_argument("--scene", metavar="SCENE",
                      help="with a recording: show it among this scene's colliders")
    view.add_argument("--frames", type=whole(1),
                      help="with a scene: frames to simulate and show (default 120)")
    view.add_argument("--frame", type=int, metavar="K",
                      help="the frame number shown first (default: the first one)")
    add_motion_options(view)
    view.add_argument("--host", default="127.0.0.1",
                      help="address to serve on (default 127.0.0.1: this machine only)")
    view.add_argument("--port", type=whole(1), default=8080,
                      help="port to serve on (default 8080; the next free one if taken)")
    view.set_defaults(handler=cmd_view)


def _shots(args):
    from velmar import views
    from velmar.recordings import RecordingError, is_recording

    if is_recording(args.file):
        given = [flag for flag, value in (("--frames", args.frames),) if value is not None]
        if given or args.engine_units:
            raise CommandError("--frames and --engine-units apply to scenes; a recording is "
                               "shown as recorded", EXIT_USAGE)
        scene = scene_path(args.scene) if args.scene is not None else None
        try:
            return views.of_recording(args.file, scene)
        except (RecordingError, ValueError) as error:
            raise CommandError(str(error), EXIT_INPUT) from None
    if args.scene is not None:
        raise CommandError("--scene applies to recordings; a scene is FILE itself", EXIT_USAGE)
    scene = scene_path(args.file)
    sim = load_simulation(scene, args)
    frames = args.frames or 120
    check_frames_left(sim, frames, scene)
    try:
        return views.of_scene(sim, frames, scene.stem,
                              lambda s, n, keep: step(s, n, scene.stem, on_frame=keep))
    except ValueError as error:
        raise CommandError(str(error), EXIT_INPUT) from None


def cmd_view(args) -> int:
    from velmar.views.server import View, require_viser

    try:
        require_viser()
    except ImportError as error:
        raise CommandError(str(error), EXIT_EXTRA_MISSING) from None
    shots = _shots(args)
    first = 0
    if args.frame is not None:
        found = [k for k, number in enumerate(shots.frames.tolist()) if number == args.frame]
        if not found:
            raise CommandError(f"--frame {args.frame}: not among the frames shown (frames "
                               f"{shots.frames[0]} to {shots.frames[-1]})", EXIT_USAGE)
        first = found[0]
    view = View(shots, host=args.host, port=args.port, first=first)
    print(f"{shots.name}: {len(shots.frames)} frames; open {view.url} (Ctrl-C stops)",
          flush=True)
    try:
        view.wait()
    except KeyboardInterrupt:
        pass
    finally:
        view.close()
    print(file=sys.stderr)
    return EXIT_OK
