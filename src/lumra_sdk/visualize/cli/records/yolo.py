"""YOLO labels: a folder of one .txt a frame (or one file), boxes, segments or poses in fractions of the frame."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path

from ..errors import InputError, at
from ..frames import KeyKind
from .class_names import read_class_names
from .geometry import Geometry, OrientedBox, Polygons, keypoints_from
from .results import Obj, Results
from .text import (
    MAX_FRACTION,
    MAX_SCORE,
    looks_like_json,
    number_field,
    range_text,
    shown,
    size_field,
    text_lines,
    whole_field,
)

# A YOLO label folder may hold the class names in this file, one per line.
YOLO_CLASSES_FILE = "classes.txt"
_TRAILING_NUMBER = re.compile(r"(\d+)$")


def read_yolo(path, by_stem: bool = True) -> Results:
    """YOLO label files: one per image, each line one object, normalised.

    ``path`` is a folder of .txt files (a classes.txt among them names the
    classes) or one label file. With ``by_stem`` a file labels the image of
    the same name (labels/000001.txt, img1/000001.jpg); without, the number
    at the end of its name is the frame number (clip_12.txt is frame 12).

    A line is a box "class cx cy w h [conf]", or one of the layouts that YOLO
    trainers write for other tasks, each drawn as its enclosing box: an
    oriented box "class x1 y1 x2 y2 x3 y3 x4 y4 [conf]", a segment "class
    x1 y1 x2 y2 ... [conf]" (three points or more), or a pose "class cx cy w h
    kx1 ky1 [kv1] ...". Segments and poses are told apart over the whole
    input: pose lines all have the same length and keypoints inside their box.
    """
    path_obj = Path(path)
    results = Results(path=str(path), key_kind=KeyKind.STEM if by_stem else KeyKind.NUMBER, format="yolo")
    if path_obj.is_dir():
        try:
            files = sorted(
                p
                for p in path_obj.iterdir()
                if p.suffix.lower() == ".txt" and p.name != YOLO_CLASSES_FILE and p.is_file()
            )
        except OSError as e:
            raise InputError(f"{path}: cannot list the folder: {e.strerror or e}") from None
        if not files:
            raise InputError(f"{path}: no YOLO label files (.txt) in this folder")
        names_file = path_obj / YOLO_CLASSES_FILE
        if names_file.is_file():
            results.class_names = read_class_names(os.fspath(names_file))
    else:
        if looks_like_json(path):
            raise InputError(f"{path}: is JSON, not YOLO labels; name COCO results with the extension .json")
        files = [path_obj]
    parsed = []  # (key, file shown, its lines)
    for file in files:
        shown = os.fspath(file) if file != path_obj else str(path)
        lines = list(_yolo_lines(shown))
        if by_stem:
            key: str | int = file.stem
        else:
            m = _TRAILING_NUMBER.search(file.stem)
            if m is None:
                results.orphans.append((f"{shown} (its name ends in no frame number)", len(lines)))
                continue
            key = int(m.group(1))
        parsed.append((key, shown, lines))
    layout = _long_line_layout([line for _, _, lines in parsed for line in lines])
    for key, shown, lines in parsed:
        results.by_key.setdefault(key, [])
        results.origin.setdefault(key, shown)
        for line in lines:
            results.add(key, _yolo_object(line, layout), line.where)
    return results


@dataclass
class _YoloLine:
    where: str
    class_id: int
    numbers: list[float]  # everything after the class
    texts: list[str]


def _yolo_lines(path):
    for number, text in text_lines(path):
        values = text.split()
        if not values or values[0].startswith("#"):
            continue
        where = at(path, number)
        if "," in text and len(text.split(",")) >= 6:
            raise InputError(
                f"{where}: reads as MOTChallenge text (comma-separated), not a YOLO label; "
                "draw MOTChallenge tracks with 'lumra-viz tracks'"
            )
        if len(values) < 5:
            raise InputError(
                f"{where}: expected a YOLO label line (class cx cy w h [conf], or class and the points "
                f"of a polygon), got {len(values)} values"
            )
        class_id = whole_field(values[0], "class", where, minimum=0)
        texts = values[1:]
        if len(texts) in (4, 5):
            names: tuple[str, ...] = ("cx", "cy", "w", "h", "conf")
        else:
            names = tuple(f"value {i}" for i in range(2, len(texts) + 2))
        numbers = [number_field(v, c, where) for v, c in zip(texts, names)]
        yield _YoloLine(where, class_id, numbers, texts)


# What a line longer than a box is, decided once for a whole input.
_SEGMENTS = "segments"
_POSES = "poses"


# Share of visible keypoints that must lie in their box for lines to read as poses
# (annotators' keypoints stray a little out of the box now and then).
POSE_KEYPOINTS_INSIDE = 0.95


def _long_line_layout(lines: list[_YoloLine]) -> str:
    """Poses, when the longer lines read as such; otherwise segments.

    A pose line is a box followed by keypoints (x y, or x y visibility), so
    all pose lines of an input have one length, their boxes have sizes of 0
    or more, and their visible keypoints lie in their box. A segment read as
    a pose would have a "box" made of its first two points (its size the
    second point, close to the first), which is what sets the two apart when
    both fit.
    """
    long_lines = [line for line in lines if len(line.numbers) > 5 and len(line.numbers) not in (8, 9)]
    if not long_lines or len({len(line.numbers) for line in long_lines}) != 1:
        return _SEGMENTS
    if any(line.numbers[2] < 0 or line.numbers[3] < 0 for line in long_lines):
        return _SEGMENTS
    if all(_first_points_close(line.numbers) for line in long_lines):
        return _SEGMENTS
    rest = len(long_lines[0].numbers) - 4
    for stride in (3, 2):
        if rest % stride and (rest - 1) % stride:
            continue
        inside = visible = 0
        for line in long_lines:
            i, v = _keypoints_in_box(line.numbers, stride, rest // stride)
            inside += i
            visible += v
        if inside >= POSE_KEYPOINTS_INSIDE * visible:
            return _POSES
    return _SEGMENTS


def _keypoints_in_box(numbers: list[float], stride: int, count: int) -> tuple[int, int]:
    """(keypoints inside the line's box, keypoints in sight)."""
    cx, cy, w, h = numbers[:4]
    margin_x, margin_y = 0.05 * w + 0.01, 0.05 * h + 0.01
    inside = visible = 0
    for i in range(count):
        point = numbers[4 + stride * i : 4 + stride * (i + 1)]
        x, y = point[0], point[1]
        if (x == 0 and y == 0) or (stride == 3 and point[2] == 0):
            continue  # a keypoint out of sight
        visible += 1
        inside += abs(x - cx) <= w / 2 + margin_x and abs(y - cy) <= h / 2 + margin_y
    return inside, visible


def _first_points_close(numbers: list[float]) -> bool:
    x1, y1, x2, y2 = numbers[:4]
    return abs(x2 - x1) <= 0.1 * max(abs(x1), abs(x2)) and abs(y2 - y1) <= 0.1 * max(abs(y1), abs(y2))


def _fraction(line: _YoloLine, i: int, name: str) -> float:
    value = line.numbers[i]
    if abs(value) > MAX_FRACTION:
        raise InputError(
            f"{line.where}: {name} is out of range (expected {range_text(MAX_FRACTION)}), "
            f"got {shown(line.texts[i])}"
        )
    return value


def _yolo_score(line: _YoloLine, i: int) -> float:
    value = line.numbers[i]
    if abs(value) > MAX_SCORE:
        raise InputError(
            f"{line.where}: conf is out of range (expected {range_text(MAX_SCORE)}), got {shown(line.texts[i])}"
        )
    return value


def _yolo_object(line: _YoloLine, layout: str) -> Obj:
    numbers = line.numbers
    n = len(numbers)
    score = None
    if n in (4, 5) or (layout == _POSES and n > 5 and n not in (8, 9)):
        cx, cy, w, h = (_fraction(line, i, name) for i, name in enumerate(("cx", "cy", "w", "h")))
        size_field(w, "w", line.texts[2], line.where)
        size_field(h, "h", line.texts[3], line.where)
        if n == 5:
            score = _yolo_score(line, 4)
        elif n > 5 and (n - 4) % 3 and (n - 4) % 2:  # keypoints, then the score
            score = _yolo_score(line, n - 1)
        geometry = None
        if n > 5:
            rest = n - 4 - (score is not None)
            stride = 3 if rest % 3 == 0 and (rest % 2 or _pose_stride(line) == 3) else 2
            values = [_fraction(line, i, f"value {i + 2}") for i in range(4, 4 + rest)]
            geometry = keypoints_from(values, stride, True)
        return Obj((cx - w / 2, cy - h / 2, w, h), True, None, line.class_id, score, geometry=geometry)
    # Corners of an oriented box, or the points of a segment; an odd count ends in a score.
    points = n - n % 2
    if n % 2:
        score = _yolo_score(line, n - 1)
    if points < 6:
        raise InputError(f"{line.where}: a polygon needs 3 points or more, got {points // 2}")
    xs = [_fraction(line, i, f"x{i // 2 + 1}") for i in range(0, points, 2)]
    ys = [_fraction(line, i, f"y{i // 2 + 1}") for i in range(1, points, 2)]
    left, top = min(xs), min(ys)
    ring = tuple(v for xy in zip(xs, ys) for v in xy)
    shape: Geometry = OrientedBox(ring, True) if points == 8 else Polygons((ring,), True)
    return Obj((left, top, max(xs) - left, max(ys) - top), True, None, line.class_id, score, geometry=shape)


def _pose_stride(line: _YoloLine) -> int:
    """3 when every third keypoint value reads as a visibility flag (0, 1 or 2), else 2."""
    flags = line.numbers[6::3]
    return 3 if flags and all(v in (0.0, 1.0, 2.0) for v in flags) else 2
