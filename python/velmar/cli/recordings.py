"""``velmar preview`` of a recording: an NPZ of ``velmar run --npz``, an Alembic cache, a USD
stage, an OBJ sequence folder or a batch run folder, drawn as it was recorded, nothing
simulated (the reading itself is ``velmar.recordings``, the drawing ``velmar.views.replay``)."""

from __future__ import annotations

from .errors import EXIT_INPUT, EXIT_OK, EXIT_USAGE, CommandError
from .scenes import check_writable, scene_path

__all__ = ["cmd_preview_recording"]


def cmd_preview_recording(args) -> int:
    """``velmar preview`` of an NPZ, a cache (Alembic, USD, OBJ sequence) or a batch run
    folder: the recorded frames drawn as they were, nothing simulated."""
    from velmar.recordings import RecordingError, load_recording
    from velmar.views.replay import frames_to_draw

    from .pictures import MAX_ANIMATION_BYTES, write_pictures

    outputs = [p for p in (args.output, args.gif, args.mp4) if p is not None]
    if not outputs:
        raise CommandError("preview: give -o out.png, --gif out.gif or --mp4 out.mp4",
                           EXIT_USAGE)
    given = [flag for flag, value in (("--frames", args.frames), ("--state", args.state))
             if value is not None] + (["--engine-units"] if args.engine_units else [])
    if given:
        raise CommandError(f"{' and '.join(given)} {'apply' if len(given) > 1 else 'applies'} "
                           "to scenes; a recording is drawn as recorded (--frame K picks one "
                           "frame)", EXIT_USAGE)
    for path in outputs:
        check_writable(path, "file")
    try:
        run = load_recording(args.file)
    except RecordingError as error:
        raise CommandError(str(error), EXIT_INPUT) from None
    if args.scene is not None:
        run.scene = scene_path(args.scene)
    try:
        still = run.index_of(args.frame) if args.frame is not None else len(run.frames) - 1
    except RecordingError as error:
        raise CommandError(str(error), EXIT_USAGE) from None
    width, height = args.size
    animated = args.gif is not None or args.mp4 is not None
    picked = list(range(0, len(run.frames), args.every)) if animated else []
    if len(picked) * width * height * 3 > MAX_ANIMATION_BYTES:
        raise CommandError(f"{len(picked)} pictures of {width}x{height} need more "
                           f"than {MAX_ANIMATION_BYTES >> 20} MiB; use a smaller --size or a "
                           "larger --every", EXIT_USAGE)
    try:
        shots = frames_to_draw(run, ([still] if args.output is not None else []) + picked)
    except RecordingError as error:
        raise CommandError(str(error), EXIT_INPUT) from None
    still_shot = shots.pop(0) if args.output is not None else None
    # As fast as the run went: the pictures span the recorded frames' time.
    span = float(run.frames[picked[-1]] - run.frames[picked[0]]) / run.fps if picked else 0.0
    rate = (len(picked) - 1) / span if len(picked) > 1 and span > 0 else run.fps
    write_pictures(args, still_shot, shots, rate, run.name)
    return EXIT_OK
