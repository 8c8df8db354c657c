"""MOTS text results: one instance mask a line, as KITTI MOTS and MOTSChallenge write them.

A line is "frame id class height width rle": the frame number, the object's
id (class * 1000 + instance in KITTI MOTS), its class (1 car, 2 pedestrian,
10 an ignore region), the image's size and the mask as compressed COCO RLE
text. Each mask becomes an object whose box encloses the mask and whose
geometry is the mask itself, so it keeps its track's colour and trace.
"""

from __future__ import annotations

import re

from ..errors import InputError, at
from ..frames import KeyKind
from .geometry import RleMask
from .results import Obj, Results
from .text import MAX_WHOLE, text_lines

MOTS_CLASSES = {1: "car", 2: "pedestrian"}
MOTS_IGNORE_CLASS = 10

_MOTS_LINE = re.compile(r"^\s*-?\d+\s+-?\d+\s+-?\d+\s+\d+\s+\d+\s+\S*[^\d\s]\S*\s*$")


def looks_like_mots(text: str) -> bool:
    """Whether the first line of a file reads as MOTS: five integers and an RLE text."""
    first = next((line for line in text.splitlines() if line.strip()), "")
    return bool(_MOTS_LINE.match(first))


def _integer(text: str, column: str, where: str, low: int, high: int) -> int:
    if not re.fullmatch(r"-?\d+", text) or not low <= int(text) <= high:
        raise InputError(f"{where}: {column} must be a whole number from {low} to {high}, got {text[:40]!r}")
    return int(text)


def read_mots(path) -> Results:
    from ... import _shapes

    results = Results(path=str(path), key_kind=KeyKind.NUMBER, format="mots", class_names=dict(MOTS_CLASSES))
    for number, text in text_lines(path):
        values = text.split()
        if not values:
            continue
        where = at(path, number)
        if len(values) != 6:
            raise InputError(
                f"{where}: expected a MOTS line 'frame id class height width rle', got {len(values)} values"
            )
        frame = _integer(values[0], "frame", where, 0, MAX_WHOLE)
        track = _integer(values[1], "id", where, -MAX_WHOLE, MAX_WHOLE)
        class_id = _integer(values[2], "class", where, -MAX_WHOLE, MAX_WHOLE)
        height = _integer(values[3], "height", where, 1, 65535)
        width = _integer(values[4], "width", where, 1, 65535)
        counts = values[5]
        try:
            box = _shapes.rle_box(counts, (height, width))
        except ValueError as e:
            raise InputError(f"{where}: {e}") from None
        if box is None:
            continue  # an empty mask: nothing to draw
        geometry = RleMask((height, width), counts)
        left, top, box_width, box_height = box
        obj = Obj(
            (float(left), float(top), float(box_width), float(box_height)),
            False,
            track,
            class_id,
            None,
            class_id == MOTS_IGNORE_CLASS,
            geometry=geometry,
        )
        results.add(frame, obj, where)
    return results
