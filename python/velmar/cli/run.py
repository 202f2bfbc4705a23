"""``velmar run``: simulate a scene and record the run."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

from .arguments import whole
from .errors import (EXIT_CODES_HELP, EXIT_INTERRUPTED, EXIT_OK, EXIT_OUTPUT, CommandError,
                     reason)
from .scenes import (add_motion_options, check_frames_left, check_writable, load_simulation,
                     scene_path, step)

__all__ = ["add_parser", "check_usd", "cmd_run"]


def add_parser(commands) -> None:
    run = commands.add_parser("run", help="simulate a scene and record it",
                              description="Simulate a scene file (or a shipped example by name) "
                                          "and record the run.", epilog=EXIT_CODES_HELP,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("scene", metavar="SCENE", help="scene file, or a shipped example's name")
    run.add_argument("--frames", type=whole(1), required=True, help="frames to simulate")
    add_motion_options(run)
    run.add_argument("--abc", type=Path, help="write the motion as an Alembic cache")
    run.add_argument("--obj-dir", type=Path, help="write one OBJ per cloth and frame here")
    run.add_argument("--npz", type=Path, help="write positions per frame as compressed NPZ")
    run.add_argument("--usd", type=Path,
                     help="write the motion as a USD stage (.usdc/.usd binary, .usda text; "
                          "needs the usd extra)")
    run.add_argument("--state", type=Path, help="save the final state to this file")
    run.add_argument("--partial", action="store_true",
                     help="on Ctrl-C, write the frames run so far to --abc, --npz and --usd (by "
                          "default an interrupted run leaves them as they were)")
    run.set_defaults(handler=cmd_run)


def check_usd(path) -> None:
    """Refuse a USD output before any frame: no usd-core, a name of no USD format, or a path
    that cannot be written."""
    from velmar.recordings import usd
    from velmar.recordings import ExportError

    try:
        usd.check_target(path)
    except ExportError as e:
        raise CommandError(f"{path}: cannot write: {e.reason}", EXIT_OUTPUT) from None


def interrupted_message(args, outputs: dict, first: int, done: int) -> str:
    """What an interrupted run left: the frames its files keep, and how to keep them when it
    kept none (--partial)."""
    text = f"interrupted after {done} of {args.frames} frames"
    if not outputs:
        return text + " (nothing was recorded)"
    last = first + done
    frames = (f"frame {first} (1 frame)" if done == 0
              else f"frames {first} to {last} ({done + 1} frames)")
    if args.partial:
        return f"{text}; {', '.join(str(p) for p in outputs.values())} keep {frames}"
    whole = [str(path) for key, path in outputs.items() if key != "obj_dir"]
    parts = [text]
    if whole:
        parts.append(f"{', '.join(whole)} left as before (run with --partial to keep {frames})")
    if "obj_dir" in outputs:
        parts.append(f"{outputs['obj_dir']} holds {frames}")
    return "; ".join(parts)


def cmd_run(args) -> int:
    scene = scene_path(args.scene)
    for path, what in ((args.abc, "file"), (args.npz, "file"), (args.state, "file"),
                       (args.obj_dir, "folder")):
        check_writable(path, what)
    if args.usd is not None:
        check_usd(args.usd)
    sim = load_simulation(scene, args)
    check_frames_left(sim, args.frames, scene)
    outputs = {k: v for k, v in (("abc", args.abc), ("obj_dir", args.obj_dir),
                                 ("npz", args.npz), ("usd", args.usd)) if v is not None}
    from velmar.recordings import ExportError

    recording = None
    if outputs:
        try:
            recording = sim.record(**{k: str(v) for k, v in outputs.items()})
        except (OSError, RuntimeError, ValueError) as e:
            raise CommandError(f"cannot record: {reason(e)}", EXIT_OUTPUT) from e
    started = time.perf_counter()
    first, done = sim.frame, [0]  # frames recorded so far: each is written before on_frame

    def count(_sim):
        done[0] += 1

    try:
        step(sim, args.frames, scene.stem, on_frame=count)
    except CommandError as e:
        if recording is not None:
            recording.__exit__(type(e), e, e.__traceback__)  # closes the files, keeps frames
            kept = ", ".join(str(p) for p in outputs.values())
            e.args = (f"{e}; the frames before it are in {kept}",)
        raise
    except KeyboardInterrupt:
        # Ctrl-C: the files are closed; the Alembic and NPZ targets keep what they held unless
        # the user asked for the frames of an interrupted run.
        if recording is not None:
            if args.partial:
                recording.__exit__(*sys.exc_info())
            else:
                recording.discard()
        raise CommandError(interrupted_message(args, outputs, first, done[0]),
                           EXIT_INTERRUPTED) from None
    except BaseException:
        if recording is not None:
            recording.__exit__(*sys.exc_info())
        raise
    if recording is not None:
        try:
            recording.close()
        except ExportError as e:
            raise CommandError(str(e), EXIT_OUTPUT) from e
    elapsed = time.perf_counter() - started
    if args.state is not None:
        try:
            sim.save_state(str(args.state))
        except (OSError, RuntimeError, ValueError) as e:
            raise CommandError(f"{args.state}: cannot save state: {reason(e)}",
                               EXIT_OUTPUT) from e
    particles = sum(len(c.get_particle_indices()) for c in sim.cloths.values())
    wrote = [str(p) for p in (args.abc, args.obj_dir, args.npz, args.usd, args.state)
             if p is not None]
    print(f"{scene.stem}: {args.frames} frames ({args.frames / args.fps:.2f} s at "
          f"{args.fps:g} fps), {particles} particles, {elapsed:.2f} s "
          f"({elapsed * 1000 / args.frames:.1f} ms/frame)"
          + (f"; wrote {', '.join(wrote)}" if wrote else ""))
    return EXIT_OK
