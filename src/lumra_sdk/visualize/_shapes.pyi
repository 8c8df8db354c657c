"""The drawing engine for masks, polygons, keypoints, oriented boxes and privacy regions.

A Canvas collects one frame's shapes. Each shape is checked and turned into
row spans clipped to the frame when it is added: a bad record raises
ValueError and adds nothing. ``draw(frame)`` changes the BGR frame in place
with the GIL released: first the privacy regions (blur, pixelate) in the
order they were added, then every shape blended over the frame in the order
it was added, ``out = (colour * a + frame * (255 - a)) // 255``.

Colours are RGB or RGBA tuples of 0-255 integers, as everywhere in
lumra_sdk; a colour's alpha multiplies the shape's ``alpha``. Pixel (x, y)
is centred on the point (x, y), and a pixel is covered when its centre is.
"""

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

Color = Sequence[int]

COCO_SKELETON: list[tuple[int, int]]
"""The 19 limbs of the COCO person keypoints, 0-based."""

class Canvas:
    def __init__(self, height: int, width: int) -> None: ...
    @property
    def height(self) -> int: ...
    @property
    def width(self) -> int: ...
    def __len__(self) -> int: ...
    def clear(self) -> None:
        """Forgets every shape, so the canvas can describe the next frame."""

    def mask(
        self,
        mask: ArrayLike,
        color: Color,
        alpha: float = 0.5,
        origin: tuple[float, float] | None = None,
        outline: int = 0,
        outline_color: Color | None = None,
    ) -> None:
        """A 2-D bool/uint8 mask (nonzero is inside): the frame's size, or
        cropped to its box with its top-left corner at ``origin``. ``outline``
        pixels inside its edge are drawn opaque in ``outline_color``."""

    def rle(
        self,
        counts: str | bytes | Sequence[int],
        size: tuple[int, int],
        color: Color,
        alpha: float = 0.5,
        outline: int = 0,
        outline_color: Color | None = None,
    ) -> None:
        """A COCO run-length mask of ``size`` (height, width), the frame's:
        compressed (the string form) or uncompressed (a list of run lengths)."""

    def polygon(
        self,
        points: ArrayLike,
        color: Color,
        alpha: float = 0.0,
        thickness: float = 2.0,
        outline_color: Color | None = None,
    ) -> None:
        """A closed polygon of 3 points or more: filled with ``alpha`` (0: not
        filled) and outlined ``thickness`` pixels wide (0: no outline)."""

    def polyline(self, points: ArrayLike, color: Color, thickness: float = 2.0, alpha: float = 1.0) -> None:
        """An open line through 2 points or more, with round joins and caps."""

    def oriented_box(
        self, corners: ArrayLike, color: Color, thickness: float = 2.0, alpha: float = 0.0
    ) -> None:
        """A box given by its 4 corners in order."""

    def rotated_box(
        self,
        cx: float,
        cy: float,
        width: float,
        height: float,
        angle: float,
        color: Color,
        thickness: float = 2.0,
        alpha: float = 0.0,
    ) -> None:
        """A box given by centre, size and angle (degrees, clockwise on screen)."""

    def keypoints(
        self,
        points: ArrayLike,
        color: Color,
        edges: Sequence[tuple[int, int]] | None = None,
        threshold: float = 0.0,
        radius: float = 4.0,
        thickness: float = 2.0,
        point_colors: Sequence[Color] | None = None,
        edge_colors: Sequence[Color] | None = None,
    ) -> None:
        """Keypoints (K, 2) or (K, 3) with a visibility or score column; a point
        is shown when its score is above ``threshold``, an edge when both its
        points are. ``edges`` defaults to COCO_SKELETON."""

    def blur(self, region: Any, kernel: int = 15) -> None:
        """Blurs a region: a box (x0, y0, x1, y1), a polygon, a frame-sized
        mask or an RLE dict {"size": [h, w], "counts": ...}, by the mean of a
        ``kernel``-pixel square (an even kernel is the odd one above it; the
        pixels outside the frame left out; rounded half up: cv2.blur's pixels
        away from the frame's edge)."""

    def pixelate(self, region: Any, block: int = 16) -> None:
        """Replaces a region (as for blur) by the means of ``block``-pixel cells."""

    def draw(self, frame: np.ndarray) -> None:
        """Draws every shape onto the BGR uint8 frame, in place."""

class InPlace:
    """A frame for the renderer to draw on in place, and the shapes still to blend into it.

    Handed to ``VizObjectDraw.draw_tracks`` or ``draw_detections`` as the
    frame, it is drawn on without a copy: the canvas's shapes are blended
    into the frame, the boxes, labels and traces composited over them into
    the same pixels, and the frame itself is returned. Should the renderer
    take its general way instead, it draws on ``copy()`` and returns a new
    array with the same picture, leaving the frame as it was, so callers use
    what the call returns. The frame must be a writable, C-contiguous
    (height, width, 3) uint8 BGR array that nothing else writes during the
    call; a canvas must have its size. The shapes are blended once: after a
    call that blended them, ``canvas`` is None.
    """

    def __init__(self, frame: np.ndarray, canvas: Canvas | None = None) -> None: ...
    @property
    def frame(self) -> np.ndarray: ...
    @property
    def canvas(self) -> Canvas | None: ...
    def copy(self) -> np.ndarray:
        """A copy of the frame with the canvas's shapes blended in."""

def rle_box(counts: str | bytes | Sequence[int], size: tuple[int, int]) -> tuple[int, int, int, int] | None:
    """The box (x, y, width, height) of an RLE mask's pixels, None when it has
    none; raises ValueError for an RLE that is not well formed."""
