"""What a reader gives: the objects of a result file grouped by the frame they belong to."""

from __future__ import annotations

from dataclasses import dataclass, field

from ..frames import KeyKind
from .geometry import Geometry


@dataclass(frozen=True)
class Obj:
    """One detected or tracked object of one frame.

    ``tlwh`` is left, top, width, height: in pixels, or in fractions of the
    frame's width and height when ``normalised``. ``ignored`` marks a
    ground-truth box that evaluation leaves out (mark 0).
    """

    tlwh: tuple[float, float, float, float]
    normalised: bool = False
    track_id: int | None = None
    class_id: int | None = None
    score: float | None = None
    ignored: bool = False
    # The object's own shape (see geometry.py) when the file gives more than a box.
    geometry: Geometry | None = field(default=None, compare=False)


@dataclass
class Results:
    """Objects grouped by frame.

    ``key_kind`` says what the keys of ``by_key`` are: KeyKind.NUMBER (frame
    numbers), KeyKind.NAME (image file names) or KeyKind.STEM (image file names without
    their extension). ``origin`` tells, for each key, where the input first
    names it, for messages. ``orphans`` are (description, object count) pairs
    for objects that name no frame at all (a COCO image id that the
    annotations do not list, say).
    """

    path: str
    key_kind: KeyKind
    format: str = ""  # "mot", "coco" or "yolo"
    by_key: dict = field(default_factory=dict)
    origin: dict = field(default_factory=dict)
    class_names: dict[int, str] = field(default_factory=dict)
    orphans: list[tuple[str, int]] = field(default_factory=list)
    skeletons: dict[int, tuple[tuple[int, int], ...]] = field(default_factory=dict)  # class -> 0-based edges

    def add(self, key, obj: Obj, where: str) -> None:
        self.by_key.setdefault(key, []).append(obj)
        self.origin.setdefault(key, where)

    @property
    def count(self) -> int:
        return sum(len(objs) for objs in self.by_key.values())

    def objects(self):
        for objs in self.by_key.values():
            yield from objs
