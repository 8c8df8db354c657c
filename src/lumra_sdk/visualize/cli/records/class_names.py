"""Class names for drawing: from the input, a names file or COCO's, and the --classes filter."""

from __future__ import annotations

import os
import re
import sys

from ..errors import InputError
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
            listed = (
                ", ".join(known[:8]) + (f" and {len(known) - 8} more" if len(known) > 8 else "") or "none"
            )
            raise InputError(f"--{option}: no class is named {item!r} (names: {listed})")
    return frozenset(selected)
