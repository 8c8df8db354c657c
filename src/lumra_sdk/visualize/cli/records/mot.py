"""MOTChallenge text: tracking results and ground truth, one box a line ("frame,id,left,top,width,height,...").

The reader checks its input as it goes and raises InputError with the file and
line ("tracks.txt:17: ..."); what comes out is a Results keyed by frame number.
"""

from __future__ import annotations

import sys
from dataclasses import replace
from pathlib import Path

from ..errors import InputError, at
from ..frames import KeyKind
from .class_names import MOT_GT_CLASSES
from .results import Obj, Results
from .text import (
    MAX_PIXELS,
    MAX_SCORE,
    MAX_WHOLE,
    looks_like_json,
    number_field,
    plain_digits,
    shown,
    size_field,
    split_values,
    text_lines,
    whole_field,
)

MOT_RESULT_COLUMNS = ("frame", "id", "bb_left", "bb_top", "bb_width", "bb_height", "conf", "x", "y", "z")
MOT_GT_COLUMNS = ("frame", "id", "bb_left", "bb_top", "bb_width", "bb_height", "mark", "class", "visibility")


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
    if looks_like_json(path):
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
    values = split_values(text)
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
    if not all(map(plain_digits, values)):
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
        float(whole_field(values[0], "frame", where, minimum=0)),
        float(whole_field(values[1], "id", where)),
        *(number_field(values[i], columns[i], where, MAX_PIXELS) for i in range(2, 6)),
    ]
    size_field(nums[4], "bb_width", values[4], where)
    size_field(nums[5], "bb_height", values[5], where)
    for i, v in enumerate(values[6:], start=6):
        column = columns[i] if i < len(columns) else f"column {i + 1}"
        if ground_truth and i == 7:
            nums.append(float(whole_field(v, column, where)))
        elif ground_truth and i == 8:
            visibility = number_field(v, column, where)
            if not 0 <= visibility <= 1:
                raise InputError(f"{where}: visibility must be from 0 to 1, got {shown(v)}")
            nums.append(visibility)
        else:
            nums.append(number_field(v, column, where, MAX_SCORE if i == 6 and not ground_truth else None))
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
