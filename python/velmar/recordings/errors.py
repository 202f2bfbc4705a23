"""The errors of the recording writers and readers, and the short reason they give."""

from __future__ import annotations

__all__ = ["ExportError", "RecordingError", "reason"]


class ExportError(RuntimeError):
    """A file could not be written; ``path`` and ``reason`` say which and why."""

    def __init__(self, path, reason: str):
        self.path = str(path)
        self.reason = reason
        super().__init__(f"could not write {self.path}: {reason}")


class RecordingError(ValueError):
    """A recording that cannot be read; the message is one line naming the path and why."""


def reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[-1] if lines else type(error).__name__
