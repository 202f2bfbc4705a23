"""The ``velmar`` command's entry: one sub-command per module of this package."""

from __future__ import annotations

import argparse
import sys

from . import batch, drape, info, presets, preview, run, view
from .errors import EXIT_CODES_HELP, EXIT_INTERRUPTED, CommandError

__all__ = ["main", "main_exit"]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velmar", description="Run Velmar cloth scenes, describe files, make pictures.",
        epilog=EXIT_CODES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    from velmar import __version__

    parser.add_argument("--version", action="version", version=f"velmar {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in (run, info, preview, view, presets, batch, drape):
        command.add_parser(commands)
    return parser


def main(argv=None) -> int:
    """Run the ``velmar`` command with `argv` (default: the process's arguments); returns the
    exit code."""
    args = _parser().parse_args(argv)
    try:
        return args.handler(args)
    except CommandError as e:
        # One line whatever the reason holds: a library's message may span several.
        print(f"velmar {args.command}: {' '.join(str(e).split())}", file=sys.stderr)
        return e.code
    except KeyboardInterrupt:
        print(f"velmar {args.command}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def main_exit() -> None:
    """Entry of the installed ``velmar`` script: exits with main()'s code."""
    sys.exit(main())
