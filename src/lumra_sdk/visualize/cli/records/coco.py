"""COCO JSON: detection results (a list) or an annotations file, with segmentations and keypoints."""

from __future__ import annotations

import math
from dataclasses import replace
from pathlib import PurePosixPath, PureWindowsPath

from ..errors import InputError
from ..frames import KeyKind
from .geometry import Geometry, Keypoints, Polygons, RleMask, keypoints_from
from .results import Obj, Results
from .text import MAX_PIXELS, MAX_SCORE, MAX_WHOLE, load_json, range_text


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
            f"{where}: '{what}' is out of range (expected {range_text(limit)}), got {_shown_value(value)}"
        )
    if not math.isfinite(value):
        raise InputError(f"{where}: '{what}' must be a finite number, got {_shown_value(value)}")
    if abs(value) > limit:
        raise InputError(
            f"{where}: '{what}' is out of range (expected {range_text(limit)}), got {_shown_value(value)}"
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
