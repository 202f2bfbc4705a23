"""What the describers of ``velmar info`` share: their error, their limits and how they word
numbers, vectors and counts."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from .. import files
# The last line of a failure's text, as the readers of recordings say it.
from ..recordings.errors import reason as failure_reason

__all__ = ["DescribeError", "MAX_LISTED", "failure_reason", "vector_text", "plural", "json_text",
           "read_bounded"]


# Folders and stages list this many entries, then say how many more there are.
MAX_LISTED = 20


class DescribeError(ValueError):
    """A file or folder that cannot be described as what it is; one line."""


def vector_text(values) -> str:
    return "(" + ", ".join(f"{float(v):g}" for v in values) + ")"


def plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def json_text(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)


def read_bounded(path: Path, limit: int, what: str) -> bytes:
    try:
        return files.read_regular(path, limit, what)
    except files.FileRefused as error:
        raise DescribeError(f"{path}: cannot read: {error.reason}") from None
    except OSError as error:
        raise DescribeError(f"{path}: cannot read: {failure_reason(error)}") from None
