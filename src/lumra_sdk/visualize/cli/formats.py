"""Readers for tracking and detection results: MOTChallenge text, COCO JSON, YOLO labels.

Every reader checks its input as it goes and raises InputError with the file
and, for text formats, the line ("tracks.txt:17: ..."). What comes out is a
Results: the objects grouped by the frame they belong to, with a key that the
command matches against the frames of its source.
"""

from __future__ import annotations

import json
import math
import os
import re
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath, PureWindowsPath

from .errors import InputError, at
from .frames import KeyKind

# Names of the classes of MOTChallenge ground-truth files (their 8th column).
MOT_GT_CLASSES = {
    1: "pedestrian",
    2: "person on vehicle",
    3: "car",
    4: "bicycle",
    5: "motorbike",
    6: "non motorized vehicle",
    7: "static person",
    8: "distractor",
    9: "occluder",
    10: "occluder on the ground",
    11: "occluder full",
    12: "reflection",
    13: "crowd",
}

MOT_RESULT_COLUMNS = ("frame", "id", "bb_left", "bb_top", "bb_width", "bb_height", "conf", "x", "y", "z")
MOT_GT_COLUMNS = ("frame", "id", "bb_left", "bb_top", "bb_width", "bb_height", "mark", "class", "visibility")

# A YOLO label folder may hold the class names in this file, one per line.
YOLO_CLASSES_FILE = "classes.txt"


@dataclass(frozen=True)
class Obj:
    """One detected or tracked object of one frame.

    ``tlwh`` is left, top, width, height: in pixels, or in fractions of the
    frame's width and height when ``normalised``.
    """

    tlwh: tuple[float, float, float, float]
    normalised: bool = False
    track_id: int | None = None
    class_id: int | None = None
    score: float | None = None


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
    by_key: dict = field(default_factory=dict)
    origin: dict = field(default_factory=dict)
    class_names: dict[int, str] = field(default_factory=dict)
    orphans: list[tuple[str, int]] = field(default_factory=list)

    def add(self, key, obj: Obj, where: str) -> None:
        self.by_key.setdefault(key, []).append(obj)
        self.origin.setdefault(key, where)

    @property
    def count(self) -> int:
        return sum(len(objs) for objs in self.by_key.values())


# ---------------------------------------------------------------------------
# Reading files


def read_bytes(path) -> bytes:
    """The file's content, or an InputError that names it."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, expected a file") from None
    except PermissionError:
        raise InputError(f"{path}: permission denied") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None


def text_lines(path):
    """Yield (line number, text) for each line of a UTF-8 text file."""
    data = read_bytes(path)
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    for number, raw in enumerate(data.splitlines(), start=1):
        try:
            yield number, raw.decode("utf-8")
        except UnicodeDecodeError:
            raise InputError(f"{at(path, number)}: not UTF-8 text") from None


def _number(text: str, column: str, where: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise InputError(f"{where}: {column} is not a number: {text!r}") from None
    if not math.isfinite(value):
        raise InputError(f"{where}: {column} must be a finite number, got {text!r}")
    return value


def _whole(text: str, column: str, where: str, minimum: int | None = None) -> int:
    value = _number(text, column, where)
    if not value.is_integer():
        raise InputError(f"{where}: {column} must be a whole number, got {text!r}")
    if minimum is not None and value < minimum:
        raise InputError(f"{where}: {column} must be {minimum} or more, got {text!r}")
    return int(value)


def _size(value: float, column: str, text: str, where: str) -> float:
    if value < 0:
        raise InputError(f"{where}: {column} must not be negative, got {text!r}")
    return value


# ---------------------------------------------------------------------------
# Class names


_EXPLICIT_NAME = re.compile(r"^(\d+)(?:\s*[:,=]\s*|\s+)(\S.*)$")


def read_class_names(path) -> dict[int, str]:
    """Class names from a text file.

    Either one name per line, the first line naming class 0 (as in coco.names
    or a YOLO classes.txt), or every line of the form "ID NAME", "ID: NAME"
    or "ID,NAME" to give the ids explicitly (for classes counted from 1, say).
    Blank lines and lines starting with '#' are skipped.
    """
    lines = [(n, t.strip()) for n, t in text_lines(path)]
    lines = [(n, t) for n, t in lines if t and not t.startswith("#")]
    matches = [(n, _EXPLICIT_NAME.match(t)) for n, t in lines]
    names: dict[int, str] = {}
    if lines and all(m for _, m in matches):
        first_line: dict[int, int] = {}
        for n, m in matches:
            class_id = int(m.group(1))
            if class_id in names:
                raise InputError(
                    f"{at(path, n)}: class {class_id} is already named on line {first_line[class_id]}"
                )
            names[class_id] = m.group(2).strip()
            first_line[class_id] = n
    else:
        for class_id, (_, text) in enumerate(lines):
            names[class_id] = text
    return names


# ---------------------------------------------------------------------------
# MOTChallenge text


def _split_values(text: str) -> list[str]:
    if "," in text:
        values = [v.strip() for v in text.split(",")]
        if values and values[-1] == "":  # a trailing comma
            values.pop()
        return values
    return text.split()


def read_mot(path) -> Results:
    """Tracks in the MOTChallenge text format, keyed by frame number.

    Results files have the columns frame,id,bb_left,bb_top,bb_width,bb_height
    and optionally conf,x,y,z (a conf of -1 means none). A file whose first line
    has exactly 9 values is read as ground truth: frame,id,bb_left,bb_top,
    bb_width,bb_height,mark,class,visibility, and its classes are named after
    the benchmark's. A negative id marks an object that belongs to no track.
    """
    results = Results(path=str(path), key_kind=KeyKind.NUMBER)
    ground_truth: bool | None = None
    first_line = 0
    seen: dict[tuple[int, int], int] = {}
    for number, text in text_lines(path):
        text = text.strip()
        if not text or text.startswith("#"):
            continue
        where = at(path, number)
        values = _split_values(text)
        if len(values) < 6:
            raise InputError(f"{where}: expected at least 6 comma-separated values, got {len(values)}")
        if ground_truth is None:
            ground_truth = len(values) == len(MOT_GT_COLUMNS)
            first_line = number
        if ground_truth and len(values) != len(MOT_GT_COLUMNS):
            raise InputError(
                f"{where}: expected 9 comma-separated values ({','.join(MOT_GT_COLUMNS)}) "
                f"as on line {first_line}, got {len(values)}"
            )
        columns = MOT_GT_COLUMNS if ground_truth else MOT_RESULT_COLUMNS
        frame = _whole(values[0], "frame", where, minimum=0)
        track_id = _whole(values[1], "id", where)
        left, top, width, height = (_number(values[i], columns[i], where) for i in range(2, 6))
        _size(width, "bb_width", values[4], where)
        _size(height, "bb_height", values[5], where)
        others = [
            _number(v, columns[i] if i < len(columns) else f"column {i + 1}", where)
            for i, v in enumerate(values[6:], start=6)
        ]
        class_id = score = None
        if ground_truth:
            class_id = _whole(values[7], "class", where)
        elif others and others[0] != -1:
            score = others[0]
        if track_id < 0:
            track_id = None
        else:
            first = seen.setdefault((frame, track_id), number)
            if first != number:
                raise InputError(
                    f"{where}: track {track_id} appears twice in frame {frame} (first on line {first})"
                )
        results.add(frame, Obj((left, top, width, height), False, track_id, class_id, score), where)
    if ground_truth:
        results.class_names = dict(MOT_GT_CLASSES)
    return results


# ---------------------------------------------------------------------------
# COCO JSON


def load_json(path):
    data = read_bytes(path)
    try:
        return json.loads(data.decode("utf-8-sig"))
    except UnicodeDecodeError:
        raise InputError(f"{path}: not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise InputError(f"{at(path, e.lineno)}: invalid JSON: {e.msg} (column {e.colno})") from None


def _coco_id(value, what: str, where: str):
    # Image ids are integers in COCO files; some tools write strings.
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise InputError(f"{where}: '{what}' must be an integer or a string, got {value!r}")
    return value


def _coco_number(value, what: str, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise InputError(f"{where}: '{what}' must be a finite number, got {value!r}")
    return float(value)


def _file_name(name: str) -> str:
    # COCO file names are POSIX-style, but may have been written on Windows.
    return PureWindowsPath(PurePosixPath(name).name).name


def _coco_index(annotations, path) -> tuple[dict, dict]:
    """image_id -> file name and category_id -> name of a COCO annotations object."""
    if not isinstance(annotations, dict):
        raise InputError(f"{path}: expected a COCO annotations object with 'images' and 'categories'")
    images, categories = {}, {}
    for what, table in (("images", images), ("categories", categories)):
        items = annotations.get(what, [])
        if not isinstance(items, list):
            raise InputError(f"{path}: '{what}' must be a list")
        for i, item in enumerate(items, start=1):
            where = f"{path}: {what} entry {i}"
            key = "file_name" if what == "images" else "name"
            if not isinstance(item, dict) or "id" not in item or not isinstance(item.get(key), str):
                raise InputError(f"{where}: expected an object with 'id' and '{key}'")
            table[_coco_id(item["id"], "id", where)] = (
                _file_name(item[key]) if what == "images" else item[key]
            )
    return images, categories


def read_coco(path, annotations_path=None, by_name: bool = True) -> Results:
    """COCO detections: a results list, or an annotations file's 'annotations'.

    Each detection holds image_id, category_id, bbox [x, y, w, h] in pixels
    and, in results, score. With annotations (from ``annotations_path``, or
    from the file itself when it is an annotations file) and ``by_name``,
    detections are keyed by the file name of their image; otherwise by the
    image id read as a frame number.
    """
    data = load_json(path)
    images: dict = {}
    categories: dict = {}
    if isinstance(data, dict):
        if not isinstance(data.get("annotations"), list):
            raise InputError(
                f"{path}: expected a list of detections or a COCO file with an 'annotations' list"
            )
        images, categories = _coco_index(data, path)
        items = data["annotations"]
    elif isinstance(data, list):
        items = data
    else:
        raise InputError(f"{path}: expected a list of detections, got {type(data).__name__}")
    if annotations_path is not None:
        images, categories = _coco_index(load_json(annotations_path), annotations_path)
    use_names = by_name and bool(images)
    results = Results(path=str(path), key_kind=KeyKind.NAME if use_names else KeyKind.NUMBER, class_names={})
    orphans: dict = {}
    for i, item in enumerate(items, start=1):
        where = f"{path}: detection {i}"
        if not isinstance(item, dict):
            raise InputError(f"{where}: expected an object, got {item!r}")
        for key in ("image_id", "category_id", "bbox"):
            if key not in item:
                raise InputError(f"{where}: missing '{key}'")
        image_id = _coco_id(item["image_id"], "image_id", where)
        category = item["category_id"]
        if isinstance(category, bool) or not isinstance(category, int):
            raise InputError(f"{where}: 'category_id' must be an integer, got {category!r}")
        box = item["bbox"]
        if not isinstance(box, list) or len(box) != 4:
            raise InputError(f"{where}: 'bbox' must be [x, y, w, h], got {box!r}")
        x, y, w, h = (_coco_number(v, "bbox", where) for v in box)
        if w < 0 or h < 0:
            raise InputError(f"{where}: 'bbox' width and height must not be negative, got {box!r}")
        score = item.get("score")
        if score is not None:
            score = _coco_number(score, "score", where)
        obj = Obj((x, y, w, h), False, None, category, score)
        if use_names:
            if image_id not in images:
                orphans[image_id] = orphans.get(image_id, 0) + 1
                continue
            key = images[image_id]
        else:
            if not isinstance(image_id, int) or image_id < 0:
                raise InputError(
                    f"{where}: without annotations, 'image_id' is a frame number, got {image_id!r}"
                )
            key = image_id
        results.add(key, obj, f"{where} (image_id {image_id})")
    source = annotations_path if annotations_path is not None else path
    results.orphans = [(f"image_id {k} (not among the images of {source})", n) for k, n in orphans.items()]
    results.class_names = {k: v for k, v in categories.items() if isinstance(k, int)}
    return results


# ---------------------------------------------------------------------------
# YOLO labels


_TRAILING_NUMBER = re.compile(r"(\d+)$")


def read_yolo(path, by_stem: bool = True) -> Results:
    """YOLO label files: one per image, lines "class cx cy w h [conf]", normalised.

    ``path`` is a folder of .txt files (a classes.txt among them names the
    classes) or one label file. With ``by_stem`` a file labels the image of
    the same name (labels/000001.txt, img1/000001.jpg); without, the number
    at the end of its name is the frame number (clip_12.txt is frame 12).
    """
    path_obj = Path(path)
    results = Results(path=str(path), key_kind=KeyKind.STEM if by_stem else KeyKind.NUMBER)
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
        files = [path_obj]
    for file in files:
        shown = os.fspath(file) if file != path_obj else str(path)
        if by_stem:
            key = file.stem
        else:
            m = _TRAILING_NUMBER.search(file.stem)
            if m is None:
                results.orphans.append(
                    (f"{shown} (its name ends in no frame number)", sum(1 for _ in _yolo_lines(shown)))
                )
                continue
            key = int(m.group(1))
        results.by_key.setdefault(key, [])
        results.origin.setdefault(key, shown)
        for obj, where in _yolo_lines(shown):
            results.add(key, obj, where)
    return results


def _yolo_lines(path):
    for number, text in text_lines(path):
        values = text.split()
        if not values or values[0].startswith("#"):
            continue
        where = at(path, number)
        if len(values) not in (5, 6):
            raise InputError(
                f"{where}: expected 5 or 6 space-separated values (class cx cy w h [conf]), got {len(values)}"
            )
        class_id = _whole(values[0], "class", where, minimum=0)
        cx, cy, w, h = (_number(v, c, where) for v, c in zip(values[1:5], ("cx", "cy", "w", "h")))
        _size(w, "w", values[3], where)
        _size(h, "h", values[4], where)
        score = _number(values[5], "conf", where) if len(values) == 6 else None
        yield Obj((cx - w / 2, cy - h / 2, w, h), True, None, class_id, score), where
