"""Class names for drawing: from the input, a names file or COCO's, and the --classes filter."""

from __future__ import annotations

import os
import re
import sys

from .errors import InputError
from .formats import COCO_CATEGORIES, Results, read_names_file


def note(message: str) -> None:
    print(f"lumra-viz: note: {message}", file=sys.stderr)


COCO_NAMES = "coco"


def class_names_for(args, results: Results) -> dict[int, str]:
    """The class names: --names (a file, or 'coco') or those the input gives."""
    if args.names is None:
        return results.class_names
    if args.names.lower() == COCO_NAMES and not os.path.exists(args.names):
        if results.format == "yolo":  # YOLO's COCO classes are numbered 0 to 79
            return dict(enumerate(COCO_CATEGORIES.values()))
        return dict(COCO_CATEGORIES)
    names, numbered = read_names_file(args.names)
    if results.format == "coco" and not numbered:
        return _plain_list_for_coco(args.names, names, results)
    return names


def _plain_list_for_coco(path: str, names: dict[int, str], results: Results) -> dict[int, str]:
    """A list of names one a line, with COCO results: says which numbering it takes.

    COCO's category ids run from 1 to 90 with gaps, so a list of COCO's 80
    names (coco.names) read from class 0 would shift every name; such a list
    is read under COCO's ids, unless the results use an id that COCO does not
    (0, or one of the gaps), which shows they count from 0.
    """
    ids = {o.class_id for o in results.objects()}
    coco = [n.lower() for n in COCO_CATEGORIES.values()]
    if [n.lower() for n in names.values()] == coco and ids <= COCO_CATEGORIES.keys():
        note(f"{path}: COCO's 80 category names; read under COCO's category ids (1 person, 2 bicycle, ...)")
        return dict(COCO_CATEGORIES)
    note(
        f"{path}: names read as category_id 0, 1, 2, ... in line order; for COCO's own ids use "
        "--names coco, or write the file as lines 'ID NAME'"
    )
    return names


def class_filter(args, names: dict[int, str], results: Results, option: str = "classes") -> frozenset | None:
    """The class ids that --classes (or another option naming classes) selects, by name or by id."""
    if getattr(args, option, None) is None:
        return None
    if not any(o.class_id is not None for o in results.objects()):
        raise InputError(f"--{option}: {results.path} gives no classes")
    by_name: dict[str, set[int]] = {}
    for class_id, name in names.items():
        by_name.setdefault(name.lower(), set()).add(class_id)
    selected: set[int] = set()
    for item in getattr(args, option):
        if item.lower() in by_name:
            selected |= by_name[item.lower()]
        elif re.fullmatch(r"-?\d+", item):
            selected.add(int(item))
        else:
            known = sorted(set(names.values()))
            known = ", ".join(known[:8]) + (f" and {len(known) - 8} more" if len(known) > 8 else "") or "none"
            raise InputError(f"--{option}: no class is named {item!r} (names: {known})")
    return frozenset(selected)
