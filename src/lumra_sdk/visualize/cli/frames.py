"""What every stage of the command passes along: frame ranges, frames and the kinds of frame key.

This module imports nothing heavy, so that parsing the command line (and
``--help``) loads neither OpenCV nor NumPy.
"""

from __future__ import annotations

import enum
import os
from dataclasses import dataclass
from fractions import Fraction
from typing import Any


class KeyKind(str, enum.Enum):
    """How a results file names its frames."""

    NUMBER = "number"  # frame numbers, from 1
    NAME = "name"  # image file names (000001.jpg)
    STEM = "stem"  # image file names without their extension (000001)

    def __str__(self) -> str:
        return self.value


@dataclass
class FrameRange:
    """Frame numbers FIRST to LAST, both included; None leaves that side open."""

    first: int | None = None
    last: int | None = None

    def __contains__(self, number: int) -> bool:
        return (self.first is None or number >= self.first) and (self.last is None or number <= self.last)

    def __str__(self) -> str:
        first = "" if self.first is None else self.first
        last = "" if self.last is None else self.last
        return str(first) if first == last and first != "" else f"{first}:{last}"


@dataclass
class Frame:
    """One frame of a source: its number, its file name (None in a video) and its pixels.

    A frame of a video also carries its presentation time (``pts`` in units of
    ``time_base`` seconds), so that an output video keeps the source's timing;
    the shape of its pixels where they are not square (``aspect``, width over
    height: an anamorphic source), so that it keeps its proportions; and the
    colour primaries and transfer its source is tagged with (``colors``, in
    FFmpeg's numbering), which the pixels keep.
    """

    number: int
    name: str | None
    image: Any  # a BGR numpy array
    where: str  # the frame as named in messages
    pts: int | None = None
    time_base: Fraction | None = None
    aspect: Fraction | None = None
    colors: tuple[int, int] | None = None

    @property
    def stem(self) -> str | None:
        return None if self.name is None else os.path.splitext(self.name)[0]

    def key(self, kind: KeyKind | str):
        """The frame's key of the given kind."""
        kind = KeyKind(kind)
        if kind is KeyKind.NUMBER:
            return self.number
        return self.name if kind is KeyKind.NAME else self.stem
