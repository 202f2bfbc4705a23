"""What every ``velmar`` command reports a failure with: one line on standard error and an
exit code. Shared by the commands of this package, ``velmar batch`` included."""

from __future__ import annotations

import re

__all__ = ["EXIT_OK", "EXIT_SIMULATION", "EXIT_USAGE", "EXIT_INPUT", "EXIT_OUTPUT",
           "EXIT_EXTRA_MISSING", "EXIT_SCHEDULER_UNREACHABLE", "EXIT_NO_WORKERS",
           "EXIT_INTERRUPTED", "EXIT_CODES_HELP", "CommandError", "input_error", "reason",
           "one_line"]

EXIT_OK = 0
EXIT_SIMULATION = 1
EXIT_USAGE = 2
EXIT_INPUT = 3
EXIT_OUTPUT = 4
# `velmar batch` only: its set-up faults, each with a code of its own.
EXIT_EXTRA_MISSING = 5
EXIT_SCHEDULER_UNREACHABLE = 6
EXIT_NO_WORKERS = 7
EXIT_INTERRUPTED = 130

EXIT_CODES_HELP = """exit codes:
  0    success
  1    the simulation failed (blew up, or the engine raised while stepping)
  2    usage error (unknown command or option, a bad number)
  3    an input is missing, unreadable or corrupted, or an unknown preset or example
  4    an output could not be written
  130  interrupted
"""


class CommandError(Exception):
    """A failure reported as one line on standard error with its exit code."""

    def __init__(self, message: str, code: int):
        super().__init__(message)
        self.code = code


def input_error(message: str) -> CommandError:
    """A missing, unreadable or corrupted input (exit code 3)."""
    return CommandError(message, EXIT_INPUT)


def reason(error: BaseException) -> str:
    """Why ``error`` happened, in the words a user reads (an OSError's own text)."""
    text = str(error) or type(error).__name__
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror
    return text


def one_line(text: str) -> str:
    """The line that says why, of a tool's multi-line report (ffmpeg's ends with it)."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if len(lines) <= 1:
        return text.strip()
    for line in reversed(lines):
        if re.search(r"error|no space|denied|cannot|could not|failed|invalid", line, re.I):
            return line
    return lines[-1]
