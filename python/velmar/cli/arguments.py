"""Argument types of the ``velmar`` commands: numbers checked as argparse reads them, so a
bad one is a usage error (exit code 2) naming the option."""

from __future__ import annotations

import argparse
import math

__all__ = ["whole", "positive_number", "picture_size", "non_negative_seconds"]


def whole(minimum):
    """A parser of whole numbers of at least ``minimum``."""
    def parse(text):
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"expected a whole number >= {minimum}, got {text}")
        return value

    return parse


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"expected a finite number > 0, got {text}")
    return value


def picture_size(text):
    width, sep, height = text.lower().partition("x")
    try:
        size = (int(width), int(height))
    except ValueError:
        size = None
    if not sep or size is None or not (16 <= size[0] <= 4096 and 16 <= size[1] <= 4096):
        raise argparse.ArgumentTypeError(
            f"expected WIDTHxHEIGHT in pixels, 16 to 4096 each, got {text!r}")
    return size


def non_negative_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value < math.inf:
        raise argparse.ArgumentTypeError(f"expected a number of seconds of at least 0, got {text!r}")
    return value
