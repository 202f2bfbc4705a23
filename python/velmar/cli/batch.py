"""``velmar batch``: run a sweep file's runs on a local Dask pool or a cluster, and report
them as a table with an exit code (``velmar.batch`` runs them)."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .. import batch
from ..batch import SweepError, load_sweep
from .arguments import non_negative_seconds, positive_number, whole
from .errors import (EXIT_CODES_HELP, EXIT_EXTRA_MISSING, EXIT_INPUT, EXIT_NO_WORKERS, EXIT_OK,
                     EXIT_OUTPUT, EXIT_SCHEDULER_UNREACHABLE, EXIT_SIMULATION, CommandError)

__all__ = ["add_parser", "batch_command", "summary_table"]

summary_table = batch.summary_table

# Exit codes of `velmar batch` beyond the command's shared ones.
BATCH_EXIT_CODES_HELP = f"""\
  {EXIT_EXTRA_MISSING}    the batch extra is not installed (pip install 'velmar[batch]')
  {EXIT_SCHEDULER_UNREACHABLE}    no Dask scheduler answered at --scheduler within {batch.CONNECT_TIMEOUT:g} s
  {EXIT_NO_WORKERS}    the scheduler had no worker after --worker-wait seconds
"""


def add_parser(subparsers) -> None:
    """Register ``velmar batch`` on an argparse sub-parser collection."""
    codes = EXIT_CODES_HELP.replace("  130  interrupted", BATCH_EXIT_CODES_HELP + "  130  interrupted")

    parser = subparsers.add_parser(
        "batch",
        help="run a parameter sweep on a local Dask pool or a cluster",
        description="Run every run of a sweep file (or example:NAME) that is not already "
        "complete in OUT; runs that fail are recorded and skipped on the next call unless "
        "--retry-failed.",
        epilog=codes,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("sweep", help="sweep file (TOML)")
    parser.add_argument("-o", "--out", required=True, help="output folder (one sub-folder per run)")
    parser.add_argument("--workers", type=whole(1), help="local pool size (default: one per core)")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--retry-failed", action="store_true", help="also redo runs recorded as failed")
    parser.add_argument("--time-limit", type=positive_number, help="seconds per run (overrides the sweep file)")
    parser.add_argument("--abc", action="store_true", default=None, help="also write an Alembic cache per run")
    parser.add_argument("--worker-wait", type=non_negative_seconds, default=batch.WORKER_WAIT,
                        help=f"seconds to wait for a scheduler's first worker before giving up "
                             f"(default {batch.WORKER_WAIT:g})")
    parser.set_defaults(handler=batch_command)


def batch_command(args) -> int:
    """``velmar batch``: 0 when every run is complete, 1 when some failed, 3 for a sweep file or
    base scene that cannot be used, 4 when the output folder cannot be written, 5 without the
    batch extra, 6 when the scheduler does not answer, 7 when it has no worker."""
    try:
        batch.require_extra("dask", "distributed")
    except batch.ExtraMissing as error:
        raise CommandError(str(error), EXIT_EXTRA_MISSING) from None
    try:
        sweep = load_sweep(args.sweep)
    except SweepError as error:
        raise CommandError(str(error), EXIT_INPUT) from None
    try:
        Path(args.out).mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CommandError(f"{args.out}: cannot write: {error.strerror}", EXIT_OUTPUT) from None
    try:
        if args.scheduler is not None:
            batch.check_scheduler_address(args.scheduler)
        result = batch.run_sweep(
            sweep,
            args.out,
            workers=args.workers,
            scheduler=args.scheduler,
            retry_failed=args.retry_failed,
            time_limit=args.time_limit,
            abc=args.abc,
            worker_wait=getattr(args, "worker_wait", batch.WORKER_WAIT),
            on_dashboard=lambda link: print(f"dashboard: {link}", file=sys.stderr, flush=True),
        )
    except batch.SchedulerUnreachable as error:
        raise CommandError(str(error), EXIT_SCHEDULER_UNREACHABLE) from None
    except batch.NoWorkers as error:
        raise CommandError(str(error), EXIT_NO_WORKERS) from None
    except batch.SchedulerError as error:
        raise CommandError(str(error), EXIT_INPUT) from None
    except OSError as error:
        where = f"{error.filename}: " if error.filename else f"{args.out}: "
        raise CommandError(f"{where}cannot write: {error.strerror or error}", EXIT_OUTPUT) \
            from None
    print(batch.summary_table(result))
    ok = len(result.runs) - len(result.failed)
    print(
        f"{len(result.runs)} runs: {ok} ok, {len(result.failed)} failed, "
        f"{len(result.runs) - result.executed} already complete; manifest: {result.manifest}"
    )
    return EXIT_SIMULATION if result.failed else EXIT_OK
