"""Class names: the tables of MOTChallenge ground truth and COCO, names files (--names, a YOLO
classes.txt), the names a drawing uses and the --classes filter."""

from __future__ import annotations

import os
import re
import sys
from collections.abc import Sequence

from ..errors import InputError, at
from .results import Results
from .text import MAX_WHOLE, text_lines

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


def note(message: str) -> None:
    print(f"lumra-viz: note: {message}", file=sys.stderr)


COCO_NAMES = "coco"


def class_names_for(names_from: str | None, results: Results) -> dict[int, str]:
    """The class names: those of ``names_from`` (--names: a file, or 'coco') or those the input gives."""
    if names_from is None:
        return results.class_names
    if names_from.lower() == COCO_NAMES and not os.path.exists(names_from):
        if results.format == "yolo":  # YOLO's COCO classes are numbered 0 to 79
            return dict(enumerate(COCO_CATEGORIES.values()))
        return dict(COCO_CATEGORIES)
    names, numbered = read_names_file(names_from)
    if results.format == "coco" and not numbered:
        return _plain_list_for_coco(names_from, names, results)
    return names


def _plain_list_for_coco(path: str, names: dict[int, str], results: Results) -> dict[int, str]:
    """A list of names one a line, with COCO results: says which numbering it takes.

    COCO's category ids run from 1 to 90 with gaps, so a list of COCO's names
    (coco.names, or its first few) read from class 0 would shift every name
    (a person labelled "bicycle"). Such a list names the categories in the
    order of their ids: those of the annotations when they give categories,
    else COCO's own; unless the results use an id outside them (0, or one
    of COCO's gaps), which shows they count from 0.
    """
    ids = {o.class_id for o in results.objects()}
    given = sorted(k for k in results.class_names if isinstance(k, int))
    numbering = given or list(COCO_CATEGORIES)
    whose = "the annotations'" if given else "COCO's"
    if len(names) <= len(numbering) and ids <= set(numbering):
        mapped = dict(zip(numbering, names.values()))
        first = ", ".join(f"{k} {v}" for k, v in list(mapped.items())[:2])
        note(f"{path}: read under {whose} category ids, in line order ({first}, ...)")
        return mapped
    note(
        f"{path}: names read as category_id 0, 1, 2, ... in line order; for COCO's own ids use "
        "--names coco, or write the file as lines 'ID NAME'"
    )
    return names


def class_filter(
    chosen: Sequence[str] | None, names: dict[int, str], results: Results, option: str = "classes"
) -> frozenset | None:
    """The class ids that ``chosen`` (--classes, or the other ``option`` naming classes) selects,
    by name or by id; None: every class."""
    if chosen is None:
        return None
    if not any(o.class_id is not None for o in results.objects()):
        raise InputError(f"--{option}: {results.path} gives no classes")
    by_name: dict[str, set[int]] = {}
    for class_id, name in names.items():
        by_name.setdefault(name.lower(), set()).add(class_id)
    selected: set[int] = set()
    for item in chosen:
        if item.lower() in by_name:
            selected |= by_name[item.lower()]
        elif re.fullmatch(r"-?\d+", item):
            selected.add(int(item))
        else:
            known = sorted(set(names.values()))
            listed = (
                ", ".join(known[:8]) + (f" and {len(known) - 8} more" if len(known) > 8 else "") or "none"
            )
            raise InputError(f"--{option}: no class is named {item!r} (names: {listed})")
    return frozenset(selected)
