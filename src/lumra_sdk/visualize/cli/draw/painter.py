"""Turning objects into the renderer's records and drawing them onto frames."""

from __future__ import annotations

import math
import string
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, cast

import numpy as np

from ....constants import KEY
from ..errors import CliError, InputError
from ..records.class_names import COCO_CATEGORIES
from ..records.results import Obj
from .shapes import ShapePainter
from .traces import Trace


def default_thickness(width: int, height: int) -> int:
    """Line width that looks the same at any resolution: 2 px at 720p, 6 px at 4K."""
    return max(1, round(min(width, height) / 360))


def default_text_size(width: int, height: int) -> int:
    """Label size that reads the same at any resolution: 16 px at 720p, 48 px at 4K."""
    return max(10, round(min(width, height) / 45))


def frame_thickness(thickness: int, width: int, height: int) -> int:
    """A line width no wider than the frame can show (half its shorter side)."""
    return max(1, min(thickness, min(width, height) // 2))


def frame_text_size(text_size: int, width: int, height: int) -> int:
    """A label size no taller than the frame."""
    return max(1, min(text_size, height))


# -- outputs that keep colour at half resolution (every video codec we write: 4:2:0) ------------


def video_safe_width(width: int, chroma_subsampled: bool) -> int:
    """A line width whose colour survives 4:2:0 chroma subsampling.

    Colour is kept for each 2x2 block of pixels. A line 1 px wide shares
    every block with the background and turns grey; a line of an even width
    from an even coordinate fills whole blocks and keeps its colour (one of
    2 px elsewhere keeps its hue at half strength). Images keep any width.
    """
    if not chroma_subsampled:
        return width
    return max(2, width + width % 2)


def _even(v: float) -> int:
    return 2 * math.floor(v / 2 + 0.5)


def video_safe_box(x: float, y: float, w: float, h: float) -> list[int]:
    """A pixel box moved by at most a pixel so that outlines of an even width fill whole 2x2 blocks.

    An outline grows inwards from both corners, so its left and top edges
    start on even coordinates and its right and bottom edges end on odd ones.
    """
    left, top = _even(x), _even(y)
    right, bottom = _even(x + w + 1) - 1, _even(y + h + 1) - 1
    return [left, top, max(right, left + 1) - left, max(bottom, top + 1) - top]


# -- label text ----------------------------------------------------------------------------------

WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)
# WCAG's least contrast for large text and graphics: white text is kept while it reaches it.
WHITE_TEXT_CONTRAST = 3.0


def _relative_luminance(color) -> float:
    def linear(c: float) -> float:
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = color[:3]
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def contrast(a, b) -> float:
    """WCAG's contrast ratio of two colours (1 to 21)."""
    la, lb = sorted((_relative_luminance(a), _relative_luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def label_text_color(background) -> tuple[int, int, int, int]:
    """White label text, or black on a label colour too light for white to read (WCAG contrast)."""
    if contrast(WHITE, background) >= WHITE_TEXT_CONTRAST or contrast(WHITE, background) >= contrast(
        BLACK, background
    ):
        return WHITE
    return BLACK


# -- label templates -----------------------------------------------------------------------------

LABEL_FIELDS = ("id", "name", "class", "score")
_SAMPLE = {"id": 7, "name": "person", "class": 0, "score": 0.5}


class _Missing:
    """A field the object lacks (a track id of a detection, a score of ground truth): no text."""

    def __format__(self, format_spec: str) -> str:
        return ""


_MISSING = _Missing()


def check_label_template(template: str) -> str:
    """``template`` if every field is known and every format fits its value; ValueError says what is wrong."""
    try:
        fields = list(string.Formatter().parse(template))
    except ValueError as e:
        raise ValueError(f"{e} in {template!r}") from None
    for _, field, _, _ in fields:
        if field is None:
            continue
        if field not in LABEL_FIELDS:
            shown = f"{{{field}}}" if field else "{}"
            raise ValueError(f"unknown field {shown} in {template!r} (fields: {', '.join(LABEL_FIELDS)})")
    try:
        template.format(**_SAMPLE)
    except (ValueError, TypeError) as e:
        raise ValueError(f"{e} in {template!r}") from None
    return template


def label_from_template(template: str, track_id, name, class_id, score) -> str:
    values = {"id": track_id, "name": name, "class": class_id, "score": score}
    text = template.format(**{k: _MISSING if v is None else v for k, v in values.items()})
    return " ".join(text.split())  # the spaces around a missing field


# Colours by class follow the class, not the numbering: COCO counts person as 1,
# YOLO's COCO-trained models as 0. A class named as a COCO category takes that
# category's place; others follow COCO's 80, by their id.
_COCO_INDEX = {name: i for i, name in enumerate(COCO_CATEGORIES.values())}
_COCO_INDEX.update({"pedestrian": _COCO_INDEX["person"], "motorbike": _COCO_INDEX["motorcycle"]})


def class_colour_key(class_id, name: str | None):
    """The palette id of a class: the same for the same class in every input format."""
    if class_id is None:
        return None
    if name is not None:
        index = _COCO_INDEX.get(name.strip().lower())
        if index is not None:
            return index
        return len(COCO_CATEGORIES) + class_id
    return class_id


# Ground-truth boxes that evaluation ignores: a translucent grey, thinner lines.
IGNORED_COLOR = (170, 170, 170, 150)
IGNORED_LABEL = "ignored"


@dataclass(frozen=True)
class Style:
    """How objects are drawn: the options of the look, and the classes a run chose."""

    color_by: str = "track"  # "track" or "class"; ignored when color is set
    color: tuple | None = None  # one RGBA colour for every object
    show_ids: bool = True
    show_scores: bool = True
    show_labels: bool = True
    show_traces: bool = True
    trace_length: int = 30
    thickness: int | None = None  # None: scaled to the frame
    text_size: int | None = None  # None: scaled to the frame
    font_path: str | None = None
    min_score: float | None = None
    classes: frozenset | None = None  # class ids to draw; None: all
    show_ignored: bool = True  # ground truth's ignored boxes, drawn muted
    trace_anchor: tuple[float, float] = (0.5, 0.5)  # the point of a box that its trace follows
    label_template: str | None = None  # "{id} {name} {score:.2f}"; None: the parts the switches choose
    chroma_subsampled: bool = False  # a video output: lines and boxes that keep their colour in 4:2:0
    # Shapes beyond boxes (masks, polygons, keypoints, oriented boxes) and privacy.
    show_masks: bool = True
    show_keypoints: bool = True
    show_outlines: bool = True
    mask_alpha: float = 0.5
    blur_classes: frozenset | None = None  # class ids whose objects are blurred
    pixelate_classes: frozenset | None = None  # class ids whose objects are pixelated

    @property
    def palette_colors(self) -> bool:
        return self.color is None


def load_renderer_module():
    try:
        from ... import viz_object
    except ImportError as e:
        raise CliError(f"the drawing module lumra_sdk.visualize.viz_object cannot be loaded: {e}") from None
    return viz_object


def _shapes_module():
    from ... import _shapes

    return _shapes


def load_font(path: str, size: int):
    from PIL import ImageFont

    try:
        return ImageFont.truetype(path, size)
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read this as a TrueType or OpenType font ({e})") from None


def module_box(obj: Obj, width: int, height: int) -> list[float]:
    """The object's box in the form the renderer reads as intended.

    The renderer reads a box whose width is under 1 as fractions of the frame
    and any other box as pixels. So a normalised box is handed on as it is,
    except one as wide as the frame or wider, which goes in pixels; and a
    pixel box thinner than one pixel is widened to one pixel.
    """
    x, y, w, h = obj.tlwh
    if obj.normalised:
        if w < 1.0:
            return [x, y, w, h]
        return [x * width, y * height, w * width, h * height]
    return [x, y, max(w, 1.0), h]


def trace_box(obj: Obj, width: int, height: int) -> list[float]:
    """A box of a trace in the form the renderer reads as intended.

    For traces the renderer reads a box as fractions only when both its width
    and its height are under 1, so a normalised box taller than the frame goes
    in pixels.
    """
    box = module_box(obj, width, height)
    if obj.normalised and box[2] < 1.0 and box[3] >= 1.0:
        x, y, w, h = box
        return [x * width, y * height, w * width, h * height]
    return box


TRACE_CACHE_SIZE = 50_000  # boxes converted before the lists start again: far more than one frame's traces


class Painter:
    """Draws one frame's objects with a renderer styled for that frame's size."""

    def __init__(self, style: Style, class_names: dict[int, str] | None = None):
        self.style = style
        self.class_names = class_names or {}
        self._module = load_renderer_module()
        self._renderers: dict[tuple[int, int, bool], object] = {}
        # (id of a track's box list, width, height) -> those boxes in pixels, None until a trace needs one
        self._trace_boxes: dict[tuple[int, int, int], list[list[float] | None]] = {}
        self._trace_boxes_made = 0

    def renderer(self, width: int, height: int, ignored: bool = False):
        """The renderer for frames of this size (``ignored``: the muted one for ignored boxes)."""
        key = (width, height, ignored)
        renderer = self._renderers.get(key)
        if renderer is None:
            style = self.style
            thickness = frame_thickness(style.thickness or default_thickness(width, height), width, height)
            text_size = frame_text_size(style.text_size or default_text_size(width, height), width, height)
            safe = style.chroma_subsampled
            if ignored:
                renderer = self._module.VizObjectDraw(
                    IGNORED_COLOR,
                    video_safe_width(max(1, thickness // 2), safe),
                    text_size,
                    label_text_color(IGNORED_COLOR),
                )
            else:
                # Palette colours keep white text readable; one colour of the user's may need black.
                text = WHITE if style.color is None else label_text_color(style.color)
                renderer = self._module.VizObjectDraw(
                    style.color, video_safe_width(thickness, safe), text_size, text
                )
            if style.font_path is not None:
                renderer.default_font = load_font(style.font_path, text_size)
            self._renderers[key] = renderer
        return renderer

    def class_text(self, class_id) -> str | None:
        """The class's name; a class the names leave out is called by its number ("class 7")."""
        if class_id is None:
            return None
        name = self.class_names.get(class_id)
        return f"class {class_id}" if name is None else name

    def colour_key(self, class_id):
        return class_colour_key(class_id, self.class_names.get(class_id))

    def box(self, obj: Obj, width: int, height: int) -> Sequence[float]:
        """The box handed to the renderer: in a video, aligned to whole 2x2 colour blocks."""
        box = module_box(obj, width, height)
        if not self.style.chroma_subsampled:
            return box
        if obj.normalised and box[2] < 1.0:
            x, y, w, h = box
            box = [x * width, y * height, max(w * width, 1.0), h * height]
        return video_safe_box(*box)

    def kept(self, objs: list[Obj]) -> list[Obj]:
        """The objects the options keep: by score, by class, and ignored ones if shown."""
        style = self.style
        limit, classes = style.min_score, style.classes
        if limit is None and classes is None and style.show_ignored:
            return objs
        return [
            o
            for o in objs
            if (limit is None or o.score is None or o.score >= limit)
            and (classes is None or o.class_id in classes)
            and (style.show_ignored or not o.ignored)
        ]

    # -- tracks ---------------------------------------------------------------

    def track_record(self, obj: Obj, trace: Trace | list[Obj], width: int, height: int) -> dict:
        """A track record.

        The renderer colours a record by its track id whenever it holds one,
        so to colour by class the record is given no track id: the id then
        goes into the label text, written as the renderer writes it.
        """
        style = self.style
        record: dict[str, Any] = {KEY.TLWH: self.box(obj, width, height)}
        parts = []
        by_class = style.palette_colors and style.color_by == "class"
        template = style.label_template
        if by_class or obj.track_id is None:
            # None keeps class-less objects in one colour
            record[KEY.CLASS_ID] = self.colour_key(obj.class_id)
            if by_class and style.show_ids and obj.track_id is not None and template is None:
                parts.append(f"tid {obj.track_id}")
        else:
            record[KEY.TID] = obj.track_id
            if obj.class_id is not None:
                record[KEY.CLASS_ID] = obj.class_id
        if obj.ignored:
            parts.append(IGNORED_LABEL)
        name = self.class_text(obj.class_id)
        if template is not None:
            parts.append(label_from_template(template, obj.track_id, name, obj.class_id, obj.score))
        else:
            if name:
                parts.append(name)
            if style.show_scores and obj.score is not None:
                parts.append(f"{obj.score:.2f}")
        parts = [p for p in parts if p]
        if parts:
            record[KEY.LABEL] = " ".join(parts)
        if trace:
            record[KEY.TRACE] = self._trace_boxes_of(trace, width, height)
        return record

    def _trace_boxes_of(self, trace: Trace | list[Obj], width: int, height: int) -> list[list[float]]:
        """A trace's boxes in pixels.

        A box is part of the trace in up to --trace-length frames, so each
        box of a track is converted once, into a list beside the track's that
        a trace's boxes are then sliced from. (Tracks live as long as the run,
        so their ids stay theirs.) Only the recent frames' boxes are needed,
        so the lists are emptied now and then.
        """
        if not isinstance(trace, Trace):
            return [trace_box(t, width, height) for t in trace]
        track, start, end = trace.track, trace.start, trace.end
        key = (id(track), width, height)
        made = self._trace_boxes.get(key)
        if made is None:
            if self._trace_boxes_made >= TRACE_CACHE_SIZE:
                self._trace_boxes.clear()
                self._trace_boxes_made = 0
            made = self._trace_boxes[key] = [None] * len(track)
        boxes = made[start:end]
        if None in boxes:
            for i in range(start, end):
                if made[i] is None:
                    made[i] = trace_box(track[i], width, height)
                    self._trace_boxes_made += 1
            boxes = made[start:end]
        return cast("list[list[float]]", boxes)  # every box in start:end is made by now

    def shapes_canvas(self, image, objs: list[Obj], by_track: bool):
        """The objects' shapes, to go under their boxes and labels: blur and pixelation
        for the classes the options name, then masks, polygons, keypoints and oriented
        boxes. None when the frame has none."""
        shapes = getattr(self, "_shapes", None)
        if shapes is None:
            shapes = self._shapes = ShapePainter(self.style)
        return shapes.canvas(image, objs, by_track)

    def in_place(self, image, canvas=None):
        """The frame for the renderer to draw on in place, with the shapes to blend in first.

        A frame is drawn on where it lies: the renderer blends the shapes
        into it and composites the boxes and labels over them, and returns
        it, so a frame is neither copied nor composited twice. A read-only
        or strided frame is copied once, here.
        """
        if not image.flags.writeable or not image.flags.c_contiguous:
            image = np.array(image, order="C")
        return _shapes_module().InPlace(image, canvas)

    def draw_tracks(self, image, objs: list[Obj], traces: Sequence[Trace | list[Obj]]):
        """Draws the tracks onto the frame, which is changed in place (a read-only one is
        copied first), and returns the picture; ignored ground-truth boxes go first, muted
        and without traces, and the objects' shapes under everything."""
        canvas = self.shapes_canvas(image, objs, by_track=True)
        height, width = image.shape[:2]
        style = self.style
        show_ids = (
            style.show_ids
            and style.label_template is None
            and not (style.palette_colors and style.color_by == "class")
        )
        ignored = [o for o in objs if o.ignored]
        frame = self.in_place(image, canvas)
        if ignored:
            # Drawn into the frame too: the tracks' pass below composites over it in place.
            image = self.renderer(width, height, ignored=True).draw_tracks(
                frame,
                [self.track_record(o, [], width, height) for o in ignored],
                random_color=False,
                show_label=style.show_labels,
                show_classname=True,
                show_track_id=show_ids,
                show_trace=False,
            )
            frame = self.in_place(image)
        records = [self.track_record(o, t, width, height) for o, t in zip(objs, traces) if not o.ignored]
        return self.renderer(width, height).draw_tracks(
            frame,
            records,
            random_color=style.palette_colors,
            show_label=style.show_labels,
            show_classname=True,
            show_track_id=show_ids,
            show_trace=style.show_traces,
            trace_len_limit=style.trace_length,
            ref_pos=style.trace_anchor,
        )

    # -- detections -----------------------------------------------------------

    def detection_record(self, obj: Obj, width: int, height: int) -> dict:
        record = {KEY.TLWH: self.box(obj, width, height), KEY.CLASS_ID: self.colour_key(obj.class_id)}
        name = self.class_text(obj.class_id)
        if self.style.label_template is not None:
            name = label_from_template(self.style.label_template, None, name, obj.class_id, obj.score)
        elif obj.score is not None:
            record[KEY.SCORE] = obj.score
        if name:
            record[KEY.LABEL] = name
        return record

    def draw_detections(self, image, objs: list[Obj]):
        """Draws the detections onto the frame, changed in place as by draw_tracks, shapes under boxes."""
        canvas = self.shapes_canvas(image, objs, by_track=False)
        height, width = image.shape[:2]
        style = self.style
        records = [self.detection_record(o, width, height) for o in objs]
        return self.renderer(width, height).draw_detections(
            self.in_place(image, canvas),
            records,
            random_color=style.palette_colors,
            show_label=style.show_labels,
            show_confidence=style.show_scores and style.label_template is None,
            show_classname=True,
            show_class_id=False,
        )
