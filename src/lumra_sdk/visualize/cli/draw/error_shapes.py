"""The error view's boxes, dashes and brackets as filled rectangles of the native shapes engine.

Every stroke is an axis-aligned band of whole pixels, laid out as Pillow
lays out its rectangles and lines (a rectangle's outline runs inward from
its corners, both of them included; a line of width w is centred on its
row or column, the extra pixel below or right, whichever way it runs), so
the picture keeps its geometry. The engine blends them onto the frame with the interpreter's lock
released, so the drawing threads really draw at once.
"""

from __future__ import annotations

import numpy as np

from ..._shapes import Canvas


class Strokes:
    """One frame's strokes, blended onto it in the order they were added."""

    def __init__(self, height: int, width: int, even: bool = False):
        self.canvas = Canvas(height, width)
        self.height, self.width = height, width
        self.even = even  # 4:2:0 video: a line's band starts on an even pixel, so it keeps its colour

    def fill(self, left: int, top: int, right: int, bottom: int, color) -> None:
        """The pixels from (left, top) to (right, bottom), both included."""
        # Only the frame's part: the engine refuses points far beyond any frame.
        left, top = max(left, -1), max(top, -1)
        right, bottom = min(right, self.width), min(bottom, self.height)
        if right < left or bottom < top:
            return
        # A pixel is covered when its centre is: the band's edges lie half a pixel outside.
        x0, y0, x1, y1 = left - 0.5, top - 0.5, right + 0.5, bottom + 0.5
        self.canvas.polygon(((x0, y0), (x1, y0), (x1, y1), (x0, y1)), color, 1.0, 0)

    def rectangle(self, left: int, top: int, right: int, bottom: int, color, width: int) -> None:
        """An outline ``width`` pixels wide inside the corners (filled where it would meet itself)."""
        if right < left or bottom < top:
            return
        if 2 * width >= min(right - left + 1, bottom - top + 1):
            self.fill(left, top, right, bottom, color)
            return
        # Four bands that do not overlap, so a translucent colour is even.
        self.fill(left, top, right, top + width - 1, color)
        self.fill(left, bottom - width + 1, right, bottom, color)
        self.fill(left, top + width, left + width - 1, bottom - width, color)
        self.fill(right - width + 1, top + width, right, bottom - width, color)

    def line(self, x0: int, y0: int, x1: int, y1: int, color, width: int) -> None:
        """A horizontal or vertical line from (x0, y0) to (x1, y1), both ends included."""
        before = (width - 1) // 2
        if y0 == y1:
            start = y0 - before
            start &= ~1 if self.even else -1
            self.fill(min(x0, x1), start, max(x0, x1), start + width - 1, color)
        else:
            start = x0 - before
            start &= ~1 if self.even else -1
            self.fill(start, min(y0, y1), start + width - 1, max(y0, y1), color)

    def dashed_rectangle(self, box, color, width: int, dash: int, gap: int) -> None:
        """The outline of box (left, top, right, bottom) in dashes along each side."""
        for x0, y0, x1, y1 in dashes(box, width, dash, gap, (self.width, self.height)):
            self.line(x0, y0, x1, y1, color, width)

    def draw(self, frame: np.ndarray) -> None:
        self.canvas.draw(frame)


def dashes(box, width: int, dash: int, gap: int, size: tuple[int, int] | None = None):
    """The dashes (x0, y0, x1, y1) of the outline of box (left, top, right, bottom), side by side.

    With ``size`` (the frame's width and height) only the dashes that can reach the frame: a box
    far larger than it costs no more than the frame.
    """
    left, top, right, bottom = box
    for (x0, y0), (x1, y1) in (
        ((left, top), (right, top)),
        ((right, top), (right, bottom)),
        ((left, bottom), (right, bottom)),
        ((left, top), (left, bottom)),
    ):
        length = max(abs(x1 - x0), abs(y1 - y0))
        start = 0
        if size is not None:
            frame_width, frame_height = size
            along, extent = (y0, frame_height) if x0 == x1 else (x0, frame_width)
            across, other = (x0, frame_width) if x0 == x1 else (y0, frame_height)
            if not -width <= across <= other + width:
                continue
            period = dash + gap
            start = max(0, (-width - along) // period * period)
            length = min(length, extent + width - along)
        while start < length:
            end = min(start + dash, length)
            if x0 == x1:
                yield x0, y0 + start, x0, y0 + end
            else:
                yield x0 + start, y0, x0 + end, y0
            start = end + gap


__all__ = ["Strokes", "dashes"]
