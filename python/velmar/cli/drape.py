"""``velmar drape``: sew a garment from a sewing pattern onto a body, let it settle and record
it."""

from __future__ import annotations

import argparse
import time
from pathlib import Path

from .arguments import positive_number, whole
from .errors import (EXIT_CODES_HELP, EXIT_OK, EXIT_OUTPUT, EXIT_SIMULATION, EXIT_USAGE,
                     CommandError, input_error, reason)
from .scenes import Progress, check_writable

__all__ = ["add_parser", "cmd_drape"]


def add_parser(commands) -> None:
    drape = commands.add_parser(
        "drape", help="sew a garment from a sewing pattern onto a body and drape it",
        description="Sew the panels of a sewing pattern (parametric-pattern JSON, or a shipped "
                    "example: tshirt, skirt, dress, trousers) round a body without gravity, "
                    "then let the garment fall and settle (fewer than 1.5 %% of its vertices "
                    "moving more than 0.3 mm a frame) or stop at the frame limit; with --walk "
                    "the body then walks. The motion from the first draped frame on is "
                    "written with the panels' UVs and groups.",
        epilog=EXIT_CODES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    drape.add_argument("pattern", metavar="PATTERN", help="pattern file or example name")
    drape.add_argument("--body", default="human",
                       help="human (the MakeHuman body in its A-pose, fetched once into the "
                            "user cache), or an OBJ file or Alembic cache (metres, y up)")
    drape.add_argument("--fabric", default="cotton", help="material preset or file")
    drape.add_argument("-o", "--output", type=Path, required=True,
                       help="Alembic cache of the draped garment")
    drape.add_argument("--frames", type=whole(1), default=400,
                       help="most frames to settle (default 400)")
    drape.add_argument("--walk", type=whole(0), default=0,
                       help="frames of the MakeHuman body walking after it settles (default 0)")
    drape.add_argument("--spacing", type=positive_number, default=0.012,
                       help="target edge length of the panels' triangles, metres")
    drape.add_argument("--substeps", type=whole(1), default=15, help="substeps per frame")
    drape.add_argument("--fps", type=positive_number, default=60.0,
                       help="frames per second of simulated time (default 60)")
    drape.add_argument("--threads", type=whole(0), default=0,
                       help="engine threads (0: the engine chooses)")
    drape.set_defaults(handler=cmd_drape)


def _body(sim, text: str, walking: bool):
    from velmar.garments import human

    if text == "human":
        try:
            made = human.walk(start=None) if walking else human.a_pose()
        except (OSError, RuntimeError) as e:
            raise input_error(f"the MakeHuman body: {reason(e)}") from e
        sim.add_body("body", made.source, triangles=made.triangles)
        return made
    if walking:
        raise CommandError("--walk needs --body human (a body with a rig)", EXIT_USAGE)
    path = Path(text)
    if not path.is_file():
        raise input_error(f"{text}: no such body file (or give --body human)")
    try:
        if path.suffix.lower() == ".abc":
            sim.add_body("body", str(path))
        else:
            import numpy as np
            import _velmar_core as core

            ok, positions, indices = core.OBJLoader.load(str(path))
            if not ok or len(indices) < 3:
                raise ValueError("holds no triangles that could be read")
            sim.add_body("body", np.asarray(positions, float)[None],
                         triangles=np.asarray(indices).reshape(-1, 3))
    except (OSError, RuntimeError, ValueError) as e:
        raise input_error(f"{text}: cannot use as a body: {reason(e)}") from e
    return None


def cmd_drape(args) -> int:
    from velmar import garments
    from velmar.recordings import ExportError
    from velmar.simulation import Simulation

    check_writable(args.output, "file")
    try:
        found = garments.read_pattern(args.pattern)
    except (OSError, ValueError, TypeError) as e:
        raise input_error(f"{args.pattern}: {reason(e)}") from e
    sim = Simulation(fps=args.fps)
    sim.solver.set_substeps(args.substeps)
    sim.solver.set_thread_count(args.threads)
    body = _body(sim, args.body, args.walk > 0)
    started = time.perf_counter()
    try:
        garment = sim.add_garment(found.name, found, material=args.fabric, body="body",
                                  spacing=args.spacing)
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise input_error(f"{args.pattern}: cannot make the garment: {reason(e)}") from e
    sewn = time.perf_counter() - started
    try:
        recording = sim.record(abc=str(args.output))
    except (OSError, RuntimeError, ValueError) as e:
        raise CommandError(f"cannot record: {reason(e)}", EXIT_OUTPUT) from e
    progress = Progress(args.frames + args.walk, found.name)
    try:
        with recording:
            frames = garments.drape(sim, garment, max_frames=args.frames, on_frame=progress)
            if args.walk:
                body.start = sim.time
                sim.step(args.walk, on_frame=progress)
    except ExportError as e:
        raise CommandError(str(e), EXIT_OUTPUT) from e
    except (RuntimeError, ArithmeticError) as e:
        raise CommandError(f"{found.name}: simulation failed: {e}", EXIT_SIMULATION) from e
    finally:
        progress.close()
    elapsed = time.perf_counter() - started
    state = "settled" if frames < args.frames else "frame limit reached"
    print(f"{found.name}: {garment.count} particles, {len(found.panels)} panels, sewn in "
          f"{sewn:.1f} s; {state} after {frames} frames"
          + (f", then {args.walk} frames walking" if args.walk else "")
          + f"; {elapsed:.1f} s in all; wrote {args.output}")
    return EXIT_OK
