"""Readers for tracking and detection results: MOTChallenge text, COCO JSON, YOLO labels.

Every reader checks its input as it goes and raises InputError with the file
and, for text formats, the line ("tracks.txt:17: ..."). What comes out is a
Results: the objects grouped by the frame they belong to, with a key that the
command matches against the frames of its source.
"""

from __future__ import annotations

import codecs
import json
import math
import os
import re
import sys
from dataclasses import dataclass, field, replace
from pathlib import Path, PurePosixPath, PureWindowsPath

from ..errors import InputError, at
from ..frames import KeyKind
from .geometry import Geometry, Keypoints, OrientedBox, Polygons, RleMask, keypoints_from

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

# The 80 COCO categories under their ids in COCO files (1 to 90, with gaps).
COCO_CATEGORIES = {
    1: "person",
    2: "bicycle",
    3: "car",
    4: "motorcycle",
    5: "airplane",
    6: "bus",
    7: "train",
    8: "truck",
    9: "boat",
    10: "traffic light",
    11: "fire hydrant",
    13: "stop sign",
    14: "parking meter",
    15: "bench",
    16: "bird",
    17: "cat",
    18: "dog",
    19: "horse",
    20: "sheep",
    21: "cow",
    22: "elephant",
    23: "bear",
    24: "zebra",
    25: "giraffe",
    27: "backpack",
    28: "umbrella",
    31: "handbag",
    32: "tie",
    33: "suitcase",
    34: "frisbee",
    35: "skis",
    36: "snowboard",
    37: "sports ball",
    38: "kite",
    39: "baseball bat",
    40: "baseball glove",
    41: "skateboard",
    42: "surfboard",
    43: "tennis racket",
    44: "bottle",
    46: "wine glass",
    47: "cup",
    48: "fork",
    49: "knife",
    50: "spoon",
    51: "bowl",
    52: "banana",
    53: "apple",
    54: "sandwich",
    55: "orange",
    56: "broccoli",
    57: "carrot",
    58: "hot dog",
    59: "pizza",
    60: "donut",
    61: "cake",
    62: "chair",
    63: "couch",
    64: "potted plant",
    65: "bed",
    67: "dining table",
    70: "toilet",
    72: "tv",
    73: "laptop",
    74: "mouse",
    75: "remote",
    76: "keyboard",
    77: "cell phone",
    78: "microwave",
    79: "oven",
    80: "toaster",
    81: "sink",
    82: "refrigerator",
    84: "book",
    85: "clock",
    86: "vase",
    87: "scissors",
    88: "teddy bear",
    89: "hair drier",
    90: "toothbrush",
}

MOT_RESULT_COLUMNS = ("frame", "id", "bb_left", "bb_top", "bb_width", "bb_height", "conf", "x", "y", "z")
MOT_GT_COLUMNS = ("frame", "id", "bb_left", "bb_top", "bb_width", "bb_height", "mark", "class", "visibility")

# A YOLO label folder may hold the class names in this file, one per line.
YOLO_CLASSES_FILE = "classes.txt"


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


# ---------------------------------------------------------------------------
# Reading files

# Limits on what is read into memory, far beyond any real input and far below
# what would exhaust memory: a file that streams without end (/dev/zero, a
# pipe) fails with one line instead of growing until MemoryError.
MAX_LINE_BYTES = 1 << 20  # one line of a text format (a long YOLO polygon is ~100 KB)
MAX_JSON_BYTES = 2 << 30  # one JSON document (the largest public annotation files are ~1.1 GB)

# Limits on numbers read from files. Coordinates beyond these fit no frame
# (frames are at most 65535 pixels wide) and would overflow the drawing's
# integer arithmetic; frame numbers, ids and classes beyond 2**53 cannot be
# told apart once read as floats.
MAX_PIXELS = float(1 << 24)  # a coordinate or size in pixels, either sign
MAX_FRACTION = 256.0  # a normalised coordinate or size, in frames
MAX_WHOLE = 1 << 53  # frame numbers, track ids, class ids
MAX_SCORE = 1e9


def _shown(text: str, limit: int = 40) -> str:
    """repr of a value from a file, shortened: a message stays one readable line."""
    if len(text) > limit:
        return repr(text[:limit]) + f"... ({len(text)} characters)"
    return repr(text)


def _open(path):
    try:
        return open(path, "rb")
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, expected a file") from None
    except PermissionError:
        raise InputError(f"{path}: permission denied") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None


def _read(read, path, size: int) -> bytes:
    try:
        return read(size)
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, expected a file") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None


_READ_BLOCK = 1 << 16  # bytes read at a time by text_lines
_BOM = b"\xef\xbb\xbf"


def _too_long(path, number: int) -> InputError:
    return InputError(
        f"{at(path, number)}: line longer than {_bytes(MAX_LINE_BYTES)}; expected a text file of results"
    )


def text_lines(path):
    """Yield (line number, text) for each line of a UTF-8 text file.

    Lines end in LF, CRLF or CR. The file is read a block at a time, never
    whole, and a line longer than MAX_LINE_BYTES is an error.
    """
    number = 0
    carry = b""  # the start of a line whose end is not read yet
    at_start = True
    with _open(path) as f:
        read = f.read
        while True:
            block = _read(read, path, _READ_BLOCK)
            data = carry + block if carry else block
            if at_start:
                if block and len(data) < len(_BOM):
                    carry = data  # too little to tell whether it starts with a BOM
                    continue
                at_start = False
                if data.startswith(_BOM):
                    data = data[len(_BOM) :]
            if block:
                cut = data.rfind(b"\n") + 1
                data, carry = data[:cut], data[cut:]
            elif data:
                data, carry = data + b"\n", b""  # the last line, which has no end
            # Whole lines, decoded at once; a block that is not plain UTF-8 lines
            # of a safe length goes line by line, to name the line at fault.
            text = None
            if len(data) <= MAX_LINE_BYTES:
                try:
                    text = data.decode("utf-8")
                except UnicodeDecodeError:
                    pass
            if text is not None and "\r" not in text:
                lines = text.split("\n")
                lines.pop()  # after the last LF
                for line in lines:
                    number += 1
                    yield number, line
            else:
                raw_lines = data.split(b"\n")
                raw_lines.pop()
                for raw in raw_lines:
                    if len(raw) > MAX_LINE_BYTES:
                        raise _too_long(path, number + 1)
                    for part in raw.rstrip(b"\r").split(b"\r") if b"\r" in raw else (raw,):
                        number += 1
                        try:
                            line = part.decode("utf-8")
                        except UnicodeDecodeError:
                            raise InputError(f"{at(path, number)}: not UTF-8 text") from None
                        yield number, line
            if len(carry) > MAX_LINE_BYTES:
                raise _too_long(path, number + 1)
            if not block:
                return


def first_text(path, size: int = 4096) -> str:
    """The start of a file, stripped of a BOM and leading blanks.

    "" for anything but a regular file: reading a pipe would consume what its
    reader needs.
    """
    if not os.path.isfile(path):
        return ""
    try:
        with open(path, "rb") as f:
            head = f.read(size)
    except OSError:
        return ""
    return head.decode("utf-8", "replace").lstrip("\ufeff \t\r\n")


def _range(limit: float) -> str:
    return f"-{limit:.0f} to {limit:.0f}"


def _plain_digits(text: str) -> bool:
    """True for a number written as the formats write them: ASCII, no digit grouping.

    Python's float() and int() also take '1_0' (as 10) and digits of other
    scripts, which no writer of these formats means.
    """
    return text.isascii() and "_" not in text


def _number(text: str, column: str, where: str, limit: float | None = None) -> float:
    try:
        if not _plain_digits(text):
            raise ValueError(text)
        value = float(text)
    except ValueError:
        raise InputError(f"{where}: {column} is not a number: {_shown(text)}") from None
    if math.isnan(value) or (math.isinf(value) and "inf" in text.lower()):
        raise InputError(f"{where}: {column} must be a finite number, got {_shown(text)}")
    if math.isinf(value) or (limit is not None and abs(value) > limit):
        expected = _range(limit) if limit is not None else "a finite number"
        raise InputError(f"{where}: {column} is out of range (expected {expected}), got {_shown(text)}")
    return value


def _whole(text: str, column: str, where: str, minimum: int | None = None) -> int:
    value = _number(text, column, where, MAX_WHOLE)
    if not value.is_integer():
        raise InputError(f"{where}: {column} must be a whole number, got {_shown(text)}")
    if minimum is not None and value < minimum:
        raise InputError(f"{where}: {column} must be {minimum} or more, got {_shown(text)}")
    return int(value)


def _size(value: float, column: str, text: str, where: str) -> float:
    if value < 0:
        raise InputError(f"{where}: {column} must not be negative, got {_shown(text)}")
    return value


# ---------------------------------------------------------------------------
# Class names


_EXPLICIT_NAME = re.compile(r"^([0-9]+)(?:\s*[:,=]\s*|\s+)(\S.*)$")


def read_class_names(path) -> dict[int, str]:
    """Class names from a text file.

    Either one name per line, the first line naming class 0 (as in coco.names
    or a YOLO classes.txt), or every line of the form "ID NAME", "ID: NAME"
    or "ID,NAME" to give the ids explicitly (for classes counted from 1, say).
    Blank lines and lines starting with '#' are skipped.
    """
    return read_names_file(path)[0]


def read_names_file(path) -> tuple[dict[int, str], bool]:
    """The class names of a file (as read_class_names) and whether it numbers them itself."""
    lines = [(n, t.strip()) for n, t in text_lines(path)]
    lines = [(n, t) for n, t in lines if t and not t.startswith("#")]
    matches = [(n, m) for n, t in lines if (m := _EXPLICIT_NAME.match(t))]
    names: dict[int, str] = {}
    if lines and len(matches) == len(lines):
        first_line: dict[int, int] = {}
        for n, m in matches:
            digits = m.group(1)
            if len(digits) > len(str(MAX_WHOLE)) or int(digits) > MAX_WHOLE:
                raise InputError(f"{at(path, n)}: class id is out of range (expected 0 to {MAX_WHOLE})")
            class_id = int(digits)
            if class_id in names:
                raise InputError(
                    f"{at(path, n)}: class {class_id} is already named on line {first_line[class_id]}"
                )
            names[class_id] = m.group(2).strip()
            first_line[class_id] = n
        return names, True
    for class_id, (_, text) in enumerate(lines):
        names[class_id] = text
    return names, False


# ---------------------------------------------------------------------------
# MOTChallenge text


def _split_values(text: str) -> list[str]:
    if "," in text:
        values = [v.strip() for v in text.split(",")]
        if values and values[-1] == "":  # a trailing comma
            values.pop()
        return values
    return text.split()


def _looks_like_json(path) -> bool:
    return first_text(path, 64).startswith(("[", "{"))


def read_mot(path) -> Results:
    """Tracks in the MOTChallenge text format, keyed by frame number.

    Results files have the columns frame,id,bb_left,bb_top,bb_width,bb_height
    and optionally conf,x,y,z (a conf of -1 means none). A file whose first line
    has exactly 9 values is read as ground truth: frame,id,bb_left,bb_top,
    bb_width,bb_height,mark,class,visibility, and its classes are named after
    the benchmark's. A file named gt.txt with 10 values a line, all of whose
    seventh values are 0 or 1, is ground truth of the older layout
    (frame,id,bb_left,bb_top,bb_width,bb_height,mark,x,y,z). In ground truth a
    mark of 0 flags a box that evaluation ignores. A negative id marks an
    object that belongs to no track.
    """
    if _looks_like_json(path):
        raise InputError(
            f"{path}: is JSON, not MOTChallenge text; draw COCO results with 'lumra-viz detections'"
        )
    results = Results(path=str(path), key_kind=KeyKind.NUMBER, format="mot")
    ground_truth: bool | None = None
    first_line = 0
    seen: dict[tuple[int, int], int] = {}
    marks_only = True  # every seventh value is 0 or 1 (for the older ground-truth layout)
    for number, text in text_lines(path):
        text = text.strip()
        if not text or text[0] == "#":
            continue
        nums = None
        if ground_truth is not None and "," in text:
            # The usual line: float() takes the blanks around a value itself, so
            # only a line that fails the quick check is split and read with care.
            values = text.split(",")
            if values[-1] == "":  # a trailing comma
                values.pop()
            nums = _plain_mot_numbers(values, ground_truth)
        if nums is None:
            nums = _mot_numbers(path, number, text, ground_truth, first_line)
            if ground_truth is None:
                ground_truth = len(nums) == len(MOT_GT_COLUMNS)
                first_line = number
        track_id: int | None
        frame, track_id = int(nums[0]), int(nums[1])
        class_id = score = None
        ignored = False
        if ground_truth:
            class_id = int(nums[7])
            ignored = nums[6] == 0
        elif len(nums) > 6:
            marks_only = marks_only and nums[6] in (0, 1)
            if nums[6] != -1:
                score = nums[6]
        else:
            marks_only = False
        if track_id < 0:
            track_id = None
        else:
            first = seen.setdefault((frame, track_id), number)
            if first != number:
                raise InputError(
                    f"{at(path, number)}: track {track_id} appears twice in frame {frame} (first on line {first})"
                )
        objs = results.by_key.get(frame)
        if objs is None:
            objs = results.by_key[frame] = []
            results.origin[frame] = at(path, number)
        objs.append(Obj((nums[2], nums[3], nums[4], nums[5]), False, track_id, class_id, score, ignored))
    if ground_truth:
        results.class_names = dict(MOT_GT_CLASSES)
    elif marks_only and results.by_key and Path(path).name.lower() == "gt.txt":
        # The older ground truth: its conf column is the mark, not a score.
        for objs in results.by_key.values():
            objs[:] = [replace(o, score=None, ignored=o.score == 0) for o in objs]
    return results


def _mot_numbers(path, number: int, text: str, ground_truth: bool | None, first_line: int) -> list[float]:
    """The numbers of a MOTChallenge line read with care; an InputError names what is wrong.

    ``ground_truth`` None: this is the first line, which says the layout.
    """
    values = _split_values(text)
    if ground_truth is None:
        where = at(path, number)
        if _looks_like_yolo(text, values):
            raise InputError(
                f"{where}: reads as a YOLO label (class cx cy w h, space-separated), not "
                "MOTChallenge text; draw YOLO labels with 'lumra-viz detections'"
            )
        if len(values) < 6:
            raise InputError(f"{where}: expected at least 6 comma-separated values, got {len(values)}")
        ground_truth = len(values) == len(MOT_GT_COLUMNS)
        first_line = number
    nums = _plain_mot_numbers(values, ground_truth)
    if nums is None:  # something is wrong with the line: find it and say what
        nums = _checked_mot_numbers(values, ground_truth, first_line, at(path, number))
    return nums


def _plain_mot_numbers(values: list[str], ground_truth: bool) -> list[float] | None:
    """The numbers of a MOTChallenge line when every one is plainly valid, else None.

    The quick test for the common case: it accepts only what
    _checked_mot_numbers accepts, and leaves everything else to it.
    """
    if len(values) < 6 or (ground_truth and len(values) != len(MOT_GT_COLUMNS)):
        return None
    if not all(map(_plain_digits, values)):
        return None
    try:
        nums = list(map(float, values))
    except ValueError:
        return None
    frame, track_id, left, top, width, height = nums[:6]
    if not (
        0 <= frame <= MAX_WHOLE
        and frame.is_integer()
        and -MAX_WHOLE <= track_id <= MAX_WHOLE
        and track_id.is_integer()
        and -MAX_PIXELS <= left <= MAX_PIXELS
        and -MAX_PIXELS <= top <= MAX_PIXELS
        and 0 <= width <= MAX_PIXELS
        and 0 <= height <= MAX_PIXELS
        and -_FINITE
        <= sum(nums[6:])
        <= _FINITE  # every one finite (or a sum overflowed: the full check decides)
    ):
        return None
    if ground_truth:
        if not (nums[7].is_integer() and -MAX_WHOLE <= nums[7] <= MAX_WHOLE and 0 <= nums[8] <= 1):
            return None
    elif len(nums) > 6 and not -MAX_SCORE <= nums[6] <= MAX_SCORE:
        return None
    return nums


_FINITE = sys.float_info.max


def _checked_mot_numbers(values: list[str], ground_truth: bool, first_line: int, where: str) -> list[float]:
    """The numbers of a MOTChallenge line, checked one by one; an InputError names the first fault."""
    if len(values) < 6:
        raise InputError(f"{where}: expected at least 6 comma-separated values, got {len(values)}")
    if ground_truth and len(values) != len(MOT_GT_COLUMNS):
        raise InputError(
            f"{where}: expected 9 comma-separated values ({','.join(MOT_GT_COLUMNS)}) "
            f"as on line {first_line}, got {len(values)}"
        )
    columns = MOT_GT_COLUMNS if ground_truth else MOT_RESULT_COLUMNS
    nums = [
        float(_whole(values[0], "frame", where, minimum=0)),
        float(_whole(values[1], "id", where)),
        *(_number(values[i], columns[i], where, MAX_PIXELS) for i in range(2, 6)),
    ]
    _size(nums[4], "bb_width", values[4], where)
    _size(nums[5], "bb_height", values[5], where)
    for i, v in enumerate(values[6:], start=6):
        column = columns[i] if i < len(columns) else f"column {i + 1}"
        if ground_truth and i == 7:
            nums.append(float(_whole(v, column, where)))
        elif ground_truth and i == 8:
            visibility = _number(v, column, where)
            if not 0 <= visibility <= 1:
                raise InputError(f"{where}: visibility must be from 0 to 1, got {_shown(v)}")
            nums.append(visibility)
        else:
            nums.append(_number(v, column, where, MAX_SCORE if i == 6 and not ground_truth else None))
    return nums


def _looks_like_yolo(text: str, values: list[str]) -> bool:
    """A space-separated line of a class and fractions of the frame (a YOLO label)."""
    if "," in text or len(values) < 5 or not values[0].isdigit():
        return False
    try:
        numbers = [float(v) for v in values[1:]]
    except ValueError:
        return False
    return all(-1.0 <= v <= 2.0 for v in numbers) and any(0.0 < v < 1.0 for v in numbers)


# ---------------------------------------------------------------------------
# COCO JSON


def _bytes(n: int) -> str:
    for unit, shift in (("GiB", 30), ("MiB", 20)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} bytes"


def read_json_text(path) -> str:
    """A UTF-8 text file read whole, in chunks, up to MAX_JSON_BYTES."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    parts: list[str] = []
    size = 0
    with _open(path) as f:
        while True:
            chunk = _read(f.read, path, 1 << 20)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_JSON_BYTES:
                raise InputError(f"{path}: larger than {_bytes(MAX_JSON_BYTES)}, more than is read as JSON")
            if b"\0" in chunk:
                raise InputError(f"{path}: not JSON text (it holds NUL bytes)")
            try:
                parts.append(decoder.decode(chunk))
            except UnicodeDecodeError:
                raise InputError(f"{path}: not UTF-8 text") from None
    try:
        parts.append(decoder.decode(b"", final=True))
    except UnicodeDecodeError:
        raise InputError(f"{path}: not UTF-8 text") from None
    text = "".join(parts)
    return text[1:] if text.startswith("\ufeff") else text


# Python converts integers of more digits than this in quadratic time (3.11
# refuses them, 3.10 does not): a JSON file that holds one is refused first.
MAX_JSON_DIGITS = 4300
_LONG_DIGITS = re.compile(f"[0-9]{{{MAX_JSON_DIGITS + 1}}}")


def load_json(path):
    text = read_json_text(path)
    long_number = _LONG_DIGITS.search(text)
    if long_number:
        line = text.count("\n", 0, long_number.start()) + 1
        raise InputError(f"{at(path, line)}: invalid JSON: a number of more than {MAX_JSON_DIGITS} digits")
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise InputError(f"{at(path, e.lineno)}: invalid JSON: {e.msg} (column {e.colno})") from None
    except RecursionError:
        raise InputError(f"{path}: invalid JSON: nested too deeply") from None
    except ValueError as e:  # an integer of more digits than Python converts
        raise InputError(f"{path}: invalid JSON: {e}") from None


def _shown_value(value) -> str:
    """A short text of a JSON value for messages (never converts a huge integer)."""
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) > MAX_WHOLE:
        return f"an integer of {len(str(abs(value)))} digits"
    text = repr(value)
    return text if len(text) <= 60 else text[:60] + "..."


def _coco_id(value, what: str, where: str):
    # Image ids are integers in COCO files; some tools write strings.
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise InputError(f"{where}: '{what}' must be an integer or a string, got {_shown_value(value)}")
    if isinstance(value, int) and abs(value) > MAX_WHOLE:
        raise InputError(f"{where}: '{what}' is out of range, got {_shown_value(value)}")
    return value


def _coco_number(value, what: str, where: str, limit: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise InputError(f"{where}: '{what}' must be a finite number, got {_shown_value(value)}")
    if isinstance(value, int) and abs(value) > limit:  # before float(), which overflows
        raise InputError(
            f"{where}: '{what}' is out of range (expected {_range(limit)}), got {_shown_value(value)}"
        )
    if not math.isfinite(value):
        raise InputError(f"{where}: '{what}' must be a finite number, got {_shown_value(value)}")
    if abs(value) > limit:
        raise InputError(
            f"{where}: '{what}' is out of range (expected {_range(limit)}), got {_shown_value(value)}"
        )
    return float(value)


def _file_name(name: str) -> str:
    # COCO file names are POSIX-style, but may have been written on Windows.
    return PureWindowsPath(PurePosixPath(name).name).name


def _coco_index(annotations, path) -> tuple[dict, dict]:
    """image_id -> file name and category_id -> name of a COCO annotations object."""
    if not isinstance(annotations, dict):
        raise InputError(f"{path}: expected a COCO annotations object with 'images' and 'categories'")
    images: dict[object, str] = {}
    categories: dict[object, str] = {}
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
    results = Results(
        path=str(path), key_kind=KeyKind.NAME if use_names else KeyKind.NUMBER, format="coco", class_names={}
    )
    orphans: dict = {}
    for i, item in enumerate(items, start=1):
        where = f"{path}: detection {i}"
        if not isinstance(item, dict):
            raise InputError(f"{where}: expected an object, got {_shown_value(item)}")
        for required in ("image_id", "category_id", "bbox"):
            if required not in item:
                raise InputError(f"{where}: missing '{required}'")
        image_id = _coco_id(item["image_id"], "image_id", where)
        category = item["category_id"]
        if isinstance(category, bool) or not isinstance(category, int) or abs(category) > MAX_WHOLE:
            raise InputError(f"{where}: 'category_id' must be an integer, got {_shown_value(category)}")
        box = item["bbox"]
        if not isinstance(box, list) or len(box) != 4:
            raise InputError(f"{where}: 'bbox' must be [x, y, w, h], got {_shown_value(box)}")
        x, y, w, h = (_coco_number(v, "bbox", where, MAX_PIXELS) for v in box)
        if w < 0 or h < 0:
            raise InputError(
                f"{where}: 'bbox' width and height must not be negative, got {_shown_value(box)}"
            )
        score = item.get("score")
        if score is not None:
            score = _coco_number(score, "score", where, MAX_SCORE)
        obj = Obj((x, y, w, h), False, None, category, score, geometry=_coco_geometry(item, where))
        if use_names:
            if image_id not in images:
                orphans[image_id] = orphans.get(image_id, 0) + 1
                continue
            key: str | int = images[image_id]
        else:
            if not isinstance(image_id, int) or image_id < 0:
                raise InputError(
                    f"{where}: without annotations, 'image_id' is a frame number, got {_shown_value(image_id)}"
                )
            key = image_id
        if key not in results.origin:
            results.origin[key] = f"{where} (image_id {_shown_value(image_id)})"
        results.by_key.setdefault(key, []).append(obj)
    source = annotations_path if annotations_path is not None else path
    results.orphans = [
        (f"image_id {_shown_value(k)} (not among the images of {source})", n) for k, n in orphans.items()
    ]
    results.class_names = {k: v for k, v in categories.items() if isinstance(k, int)}
    results.skeletons = _coco_skeletons(load_json(annotations_path) if annotations_path is not None else data)
    if results.skeletons:
        for objs in results.by_key.values():
            for i, o in enumerate(objs):
                skeleton = results.skeletons.get(o.class_id)
                if isinstance(o.geometry, Keypoints) and skeleton is not None:
                    objs[i] = replace(o, geometry=replace(o.geometry, skeleton=skeleton))
    return results


def _coco_skeletons(annotations) -> dict[int, tuple[tuple[int, int], ...]]:
    """category_id -> the 0-based skeleton edges of its keypoints, for categories that give one."""
    skeletons: dict = {}
    if not isinstance(annotations, dict) or not isinstance(annotations.get("categories"), list):
        return skeletons
    for category in annotations["categories"]:
        if not isinstance(category, dict) or not isinstance(category.get("skeleton"), list):
            continue
        edges = category["skeleton"]
        if all(
            isinstance(e, list) and len(e) == 2 and all(isinstance(v, int) and v >= 1 for v in e)
            for e in edges
        ):
            skeletons[category.get("id")] = tuple((a - 1, b - 1) for a, b in edges)
    return skeletons


def _coco_geometry(item: dict, where: str) -> Geometry | None:
    """The mask (polygons or RLE) or keypoints of a COCO detection, checked; None when it has neither."""
    segmentation = item.get("segmentation")
    if segmentation:
        if isinstance(segmentation, dict):
            size, counts = segmentation.get("size"), segmentation.get("counts")
            if not (
                isinstance(size, list)
                and len(size) == 2
                and all(isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 65535 for v in size)
            ):
                raise InputError(
                    f"{where}: 'segmentation' size must be [height, width], got {_shown_value(size)}"
                )
            if isinstance(counts, list):
                if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in counts):
                    raise InputError(f"{where}: 'segmentation' counts must be run lengths of 0 or more")
                counts = tuple(counts)
            elif not isinstance(counts, str):
                raise InputError(f"{where}: 'segmentation' counts must be a string or a list of run lengths")
            from ... import _shapes

            try:
                _shapes.rle_box(list(counts) if isinstance(counts, tuple) else counts, (size[0], size[1]))
            except ValueError as e:
                raise InputError(f"{where}: 'segmentation': {e}") from None
            return RleMask((size[0], size[1]), counts)
        if isinstance(segmentation, list):
            rings = []
            for ring in segmentation:
                if not isinstance(ring, list) or len(ring) % 2:
                    raise InputError(f"{where}: 'segmentation' polygons are lists of x, y pairs")
                values = tuple(_coco_number(v, "segmentation", where, MAX_PIXELS) for v in ring)
                if len(values) < 6:
                    raise InputError(f"{where}: a polygon needs 3 points or more, got {len(values) // 2}")
                rings.append(values)
            return Polygons(tuple(rings))
        raise InputError(
            f"{where}: 'segmentation' must be polygons or an RLE, got {_shown_value(segmentation)}"
        )
    keypoints = item.get("keypoints")
    if keypoints:
        if not isinstance(keypoints, list) or len(keypoints) % 3:
            raise InputError(f"{where}: 'keypoints' must be x, y, v triples, got {_shown_value(keypoints)}")
        return keypoints_from([_coco_number(v, "keypoints", where, MAX_PIXELS) for v in keypoints], 3, False)
    return None


# ---------------------------------------------------------------------------
# YOLO labels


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
        if _looks_like_json(path):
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
        class_id = _whole(values[0], "class", where, minimum=0)
        texts = values[1:]
        if len(texts) in (4, 5):
            names: tuple[str, ...] = ("cx", "cy", "w", "h", "conf")
        else:
            names = tuple(f"value {i}" for i in range(2, len(texts) + 2))
        numbers = [_number(v, c, where) for v, c in zip(texts, names)]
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
            f"{line.where}: {name} is out of range (expected {_range(MAX_FRACTION)}), "
            f"got {_shown(line.texts[i])}"
        )
    return value


def _yolo_score(line: _YoloLine, i: int) -> float:
    value = line.numbers[i]
    if abs(value) > MAX_SCORE:
        raise InputError(
            f"{line.where}: conf is out of range (expected {_range(MAX_SCORE)}), got {_shown(line.texts[i])}"
        )
    return value


def _yolo_object(line: _YoloLine, layout: str) -> Obj:
    numbers = line.numbers
    n = len(numbers)
    score = None
    if n in (4, 5) or (layout == _POSES and n > 5 and n not in (8, 9)):
        cx, cy, w, h = (_fraction(line, i, name) for i, name in enumerate(("cx", "cy", "w", "h")))
        _size(w, "w", line.texts[2], line.where)
        _size(h, "h", line.texts[3], line.where)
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
