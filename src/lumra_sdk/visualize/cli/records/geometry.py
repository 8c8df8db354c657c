"""What an object is beyond its box: polygons, masks, keypoints, oriented boxes.

Readers attach one of these to an object as they find it in the file, so the
drawing gets the shape itself rather than its enclosing box. Coordinates are
pixels, or fractions of the frame's width and height when ``normalised``.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Polygons:
    """One or more rings of points (x1, y1, x2, y2, ...): a segment or a COCO polygon mask."""

    rings: tuple[tuple[float, ...], ...]
    normalised: bool = False


@dataclass(frozen=True)
class RleMask:
    """A COCO run-length mask of the whole frame: compressed text or a list of run lengths."""

    size: tuple[int, int]  # height, width
    counts: str | tuple[int, ...]


@dataclass(frozen=True)
class Keypoints:
    """Points (x, y, score): a score of 0 or less means the point is not in sight."""

    points: tuple[tuple[float, float, float], ...]
    normalised: bool = False
    skeleton: tuple[tuple[int, int], ...] | None = None  # 0-based; None: the COCO person skeleton


@dataclass(frozen=True)
class OrientedBox:
    """The four corners (x1, y1, ..., x4, y4) of a rotated box."""

    corners: tuple[float, ...]
    normalised: bool = False


Geometry = Polygons | RleMask | Keypoints | OrientedBox


def keypoints_from(values, stride: int, normalised: bool, skeleton=None) -> Keypoints:
    """Keypoints from a flat list of x y [v] values; without v, a point at (0, 0) is out of sight."""
    points = []
    for i in range(0, len(values) - stride + 1, stride):
        x, y = values[i], values[i + 1]
        v = values[i + 2] if stride == 3 else (0.0 if x == 0 and y == 0 else 1.0)
        points.append((x, y, v))
    return Keypoints(tuple(points), normalised, skeleton)
