"""Boxes, labels and traces of detections and tracks, drawn onto BGR frames.

The native module ``lumra_sdk.visualize.viz_object``. Its functions behave
like Python functions (``inspect.signature`` and ``help()`` show the
parameters below); they carry no docstrings of their own, so this stub and
the README document them. Every parameter is positional-or-keyword.
Module-level names (``cv2``, ``np``, ``utils``, ...) are looked up when they
are used, so rebinding one in the module changes what later calls do;
defaults marked *import-time* are the objects ``utils`` (or ``BorderType``)
held when the module was imported.
"""

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Protocol, TypeAlias

import cv2 as cv2
import numpy as np
import numpy.typing as npt
from PIL import Image as Image
from PIL import ImageDraw as ImageDraw

from lumra_sdk.constants import KEY as KEY
from lumra_sdk.visualize import utils as utils
from lumra_sdk.visualize.palette import get_rgba_color as get_rgba_color
from lumra_sdk.visualize.palette import get_rgba_color_with_palette_id as get_rgba_color_with_palette_id

__all__ = [
    "cv2",
    "np",
    "ImageDraw",
    "Image",
    "KEY",
    "get_rgba_color_with_palette_id",
    "get_rgba_color",
    "utils",
    "trace_to_pts",
    "BorderType",
    "VizObjectDraw",
]

# Names with a leading underscore exist in this stub only, for the annotations.

# A colour as the palette returns it and Pillow's RGBA drawing takes it:
# usually an (R, G, B, A) tuple of 0-255 ints; its alpha decides how strongly
# it covers the frame.
_Colour: TypeAlias = tuple[int, ...] | str | int
# Any colour value the palette's get_rgba_color accepts (names, "#rrggbb",
# tuples, ...).
_ColourValue: TypeAlias = Any
_Number: TypeAlias = int | float | np.integer[Any] | np.floating[Any]
# left, top, width, height: pixels, or fractions of the frame when the width
# is below 1 (draw_objects) or width and height are (traces).
_Box: TypeAlias = Sequence[_Number] | npt.NDArray[Any]
# (fx, fy): fractions of a box's width and height from its top-left corner.
_RefPos: TypeAlias = Sequence[_Number]
# A detection or track: a mapping keyed by KEY.TLWH (required) and KEY.TID,
# KEY.CLASS_ID, KEY.LABEL, KEY.SCORE, KEY.TRACE (optional).
_Record: TypeAlias = Mapping[Any, Any]
# An 8-bit (H, W, 3) frame in OpenCV's BGR order.
_Frame: TypeAlias = npt.NDArray[np.uint8]

class _Size(Protocol):
    @property
    def size(self) -> Sequence[int]: ...

class _Surface(Protocol):
    """What the drawing methods use of a drawing surface (a Pillow ImageDraw, say)."""

    @property
    def im(self) -> _Size: ...
    def rectangle(self, xy: Any, fill: Any = ..., outline: Any = ..., width: Any = ...) -> object: ...
    def ellipse(self, xy: Any, fill: Any = ..., outline: Any = ..., width: Any = ...) -> object: ...
    def line(self, xy: Any, fill: Any = ..., width: Any = ...) -> object: ...

def trace_to_pts(
    trace: Iterable[_Box], img_sz: Sequence[_Number], ref_pos: _RefPos = (0.5, 0.5)
) -> list[tuple[int, int]]:
    """Each box of `trace` as the integer pixel point at `ref_pos` inside it.

    A box whose width and height are both below 1 is a fraction of `img_sz`
    (width, height) and is scaled; any other box is in pixels. Coordinates are
    truncated toward zero. NaN raises ValueError, an infinite value
    OverflowError.
    """

class BorderType:
    """The marker kinds draw_objects knows; plain strings, compared with ``==``."""

    CIRCLE: str  # "circle"
    RECT: str  # "rectangle"
    BBOX: str  # "bbox", drawn as a rectangle
    POINT: str  # "point"

class VizObjectDraw:
    """A renderer: the drawing style (border colour and width, label font and text colour)."""

    border_color: _Colour | None
    border_thickness: int
    default_font: Any
    text_color: _Colour

    def __init__(
        self,
        bbox_color: _ColourValue | None,
        bbox_thickness: Any = 1,
        text_size: Any = 15,
        text_color: _ColourValue | None = ...,  # import-time utils.DEFAULT_TXT_COLOR
    ) -> None:
        """Converts the colours through the palette (None: utils.DEFAULT_ROI_OUTLINE_COLOR and
        utils.DEFAULT_LABEL_COLOR, unconverted) and asks utils.init_font for the font of
        ``int(text_size)``; ``bbox_thickness`` goes through ``int()``."""

    def represent_rect(
        self,
        draw: _Surface,
        tlwh: _Box,
        show_border: object = True,
        outline_color: _Colour | None = ...,  # import-time utils.DEFAULT_ROI_OUTLINE_COLOR
        thickness: int = 1,
        fill_color: _Colour | None = None,
        show_label: object = True,
        label: str = "",
        label_color: _Colour = ...,  # import-time utils.DEFAULT_LABEL_COLOR
        label_bg_color: _Colour = ...,  # import-time utils.DEFAULT_ROI_OUTLINE_COLOR
    ) -> None:
        """The box's rectangle (``draw.rectangle``) and, for a non-empty label with
        `show_label`, the label at its top-left corner (at its centre without the border)."""

    def represent_circle(
        self,
        draw: _Surface,
        tlwh: _Box,
        show_border: object = True,
        outline_color: _Colour | None = ...,  # import-time utils.DEFAULT_ROI_OUTLINE_COLOR
        thickness: int = 1,
        fill_color: _Colour | None = None,
        show_label: object = True,
        label: str = "",
        label_color: _Colour = ...,  # import-time utils.DEFAULT_LABEL_COLOR
        label_bg_color: _Colour = ...,  # import-time utils.DEFAULT_ROI_OUTLINE_COLOR
    ) -> None:
        """A circle of radius ``(w + h) // 2`` around the box's centre (``draw.ellipse``),
        labelled at the middle of the box's top edge."""

    def represent_point(
        self,
        draw: _Surface,
        tlwh: _Box,
        show_border: object = True,
        outline_color: _Colour | None = ...,  # import-time utils.DEFAULT_ROI_OUTLINE_COLOR
        thickness: int = 1,
        fill_color: _Colour | None = None,
        show_label: object = False,
        label: str = "",
        label_color: _Colour = ...,  # import-time utils.DEFAULT_LABEL_COLOR
        label_bg_color: _Colour = ...,  # import-time utils.DEFAULT_ROI_OUTLINE_COLOR
        ref_pos: _RefPos = (0.5, 0.5),
    ) -> None:
        """A dot of radius `thickness`, filled with `outline_color`, up and left of the
        point at `ref_pos` in the box, drawn through ``self.represent_circle``."""

    def draw_trace_line(
        self,
        draw: _Surface,
        trace: Iterable[_Box],
        line_color: _Colour | None,
        thickness: int,
        ref_pos: _RefPos = (0.5, 0.5),
        limit: int = 10,
    ) -> None:
        """One ``draw.line`` per segment through the last `limit` points of
        ``trace_to_pts(trace, draw.im.size[:2], ref_pos)``; `line_color` None is the
        renderer's border colour."""

    def draw_objects(
        self,
        draw: _Surface,
        objs: Iterable[_Record],
        show_border: object = True,
        border_type: object = "rectangle",  # import-time BorderType.RECT
        random_color: object = False,
        random_color_key: Any = None,
        show_label: object = True,
        show_confidence: object = True,
        show_classname: object = True,
        show_class_id: object = False,
        show_tid: object = False,
        show_trace: object = False,
        trace_len_limit: int = 10,
        ref_pos: _RefPos = (0.5, 0.5),
    ) -> _Surface:
        """Each record's marker, label and (with `show_trace`) trace, in order, onto `draw`;
        returns `draw`.

        The box becomes integer pixels (a width below 1 scales it by the surface's size);
        a box value that is NaN raises ValueError, one infinite or outside the integer
        range OverflowError, before that record is drawn. The colour is the renderer's
        border colour, or with `random_color` the palette's colour for the record's
        `random_color_key`, track id, class id or position. The label joins "tid <id>",
        the class id, the class name and the confidence (two decimals) as switched on."""

    def draw_detections(
        self,
        img: _Frame,
        detections: Iterable[_Record],
        show_bbox: object = True,
        random_color: object = False,
        show_label: object = True,
        show_confidence: object = True,
        show_classname: object = True,
        show_class_id: object = True,
    ) -> _Frame:
        """A new frame: `img` with each detection's rectangle and label composited over it.
        `img` is left as it was."""

    def draw_tracks(
        self,
        img: _Frame,
        tracks: Iterable[_Record],
        show_bbox: object = True,
        random_color: object = False,
        show_label: object = True,
        show_classname: object = True,
        show_track_id: object = False,
        show_trace: object = True,
        trace_len_limit: int = 5,
        ref_pos: _RefPos = (0.5, 0.5),
    ) -> _Frame:
        """A new frame: `img` with each track's rectangle, label and the polyline through
        its last `trace_len_limit` trace points. `img` is left as it was."""
