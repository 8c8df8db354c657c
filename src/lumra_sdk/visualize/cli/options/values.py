"""Parsers of option values that the commands' parsers share (argparse ``type=`` functions)."""

from __future__ import annotations

import argparse
from collections.abc import Callable


def whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def whole_in(minimum: int, maximum: int | None = None) -> Callable[[str], int]:
    """A whole number from ``minimum`` on (to ``maximum``, both included, if given)."""

    def parse(text: str) -> int:
        value = whole_number(text)
        if maximum is None and value < minimum:
            raise argparse.ArgumentTypeError(f"must be {minimum} or more, got {text!r}")
        if maximum is not None and not minimum <= value <= maximum:
            raise argparse.ArgumentTypeError(f"must be from {minimum} to {maximum}, got {text!r}")
        return value

    return parse
