"""Blank frames for files that come without their images: --canvas WxH, or a sequence's seqinfo.ini.

Benchmarks hand out ground truth and results without the images (or before
they are downloaded); drawing them on a plain canvas of the sequence's size
still shows what a tracker did.
"""

from __future__ import annotations

import os
from pathlib import Path

from ..errors import InputError
from ..frames import Frame, FrameRange, KeyKind
from .seqinfo import SEQINFO, SeqInfo

CANVAS_GREY = 40  # dark enough for every palette colour and for white label text
MAX_CANVAS_SIDE = 16384


class BlankCanvas:
    """``count`` blank frames of one size, numbered from 1, as a source."""

    has_names = False
    audio = False
    damaged: tuple[int, ...] = ()

    def __init__(
        self, width: int, height: int, count: int, fps: float | None, frame_range: FrameRange, where: str
    ):
        self.width, self.height, self.fps, self.where = width, height, fps, where
        self._all = range(1, count + 1)
        self._selected = [n for n in self._all if n in frame_range]
        self.count = len(self._selected)
        self.range = frame_range

    def frames(self):
        import numpy as np  # not at import: the command line's --help loads no NumPy

        blank = np.full((self.height, self.width, 3), CANVAS_GREY, np.uint8)
        for number in self._selected:
            yield Frame(number, None, blank.copy(), f"{self.where} frame {number}")

    def missing(self, keys, kind: KeyKind) -> list:
        if KeyKind(kind) is not KeyKind.NUMBER:
            return list(keys)
        return [k for k in keys if k not in self._all]


def seqinfo_file(path: str) -> Path | None:
    """The seqinfo.ini that ``path`` names, or that a sequence folder without images holds."""
    p = Path(path)
    if p.is_file() and p.name.lower() == SEQINFO:
        return p
    if p.is_dir() and (p / SEQINFO).is_file() and not (p / "img1").is_dir():
        from .images import IMAGE_EXTENSIONS

        try:
            has_images = any(f.suffix.lower() in IMAGE_EXTENSIONS for f in p.iterdir())
        except OSError:
            return None
        return None if has_images else p / SEQINFO
    return None


def blank_source(source: str | None, canvas, frame_range: FrameRange, last_frame: int):
    """Blank frames for SOURCE (a seqinfo.ini, or a sequence folder without images) or --canvas;
    None when SOURCE is a source of images."""
    if canvas is not None:
        if source is not None:
            raise InputError(f"--canvas: draws on blank frames instead of SOURCE; leave out {source}")
        width, height = canvas
        count = max(last_frame, 1)
        return _checked(BlankCanvas(width, height, count, None, frame_range, "canvas"), frame_range)
    if source is None:
        raise InputError(
            "give SOURCE (a video, a folder of images, an image or a seqinfo.ini) or --canvas WxH"
        )
    info = seqinfo_file(source)
    if info is None:
        return None
    seqinfo = SeqInfo.read(info)
    width = seqinfo.number("imWidth", high=MAX_CANVAS_SIDE)
    height = seqinfo.number("imHeight", high=MAX_CANVAS_SIDE)
    length = seqinfo.number("seqLength")
    fps = seqinfo.number("frameRate", float, required=False)
    return _checked(BlankCanvas(width, height, length, fps, frame_range, os.fspath(info)), frame_range)


def _checked(canvas: BlankCanvas, frame_range: FrameRange) -> BlankCanvas:
    if canvas.count == 0:
        raise InputError(f"{canvas.where}: --frames {frame_range} selects no frame of the canvas")
    return canvas
