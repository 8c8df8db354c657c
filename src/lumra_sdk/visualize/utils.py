"""Label font, label drawing and default colours of the visualisation module."""

from __future__ import annotations

import threading
import weakref
from collections import OrderedDict

from PIL import Image, ImageDraw, ImageFont

# Label text colour a renderer starts from (goes through palette.get_rgba_color).
DEFAULT_TXT_COLOR = (255, 255, 255)
# Label text colour handed to Pillow as it stands.
DEFAULT_LABEL_COLOR = (255, 255, 255, 255)
# Outline and label background of markers without a colour of their own.
DEFAULT_ROI_OUTLINE_COLOR = (0, 255, 0, 255)

# Space between the label text and the edge of its background box, in pixels.
LABEL_PAD_X = 2
LABEL_PAD_Y = 1

# Rendered label masks kept per font; track ids and class names repeat frame
# after frame, so a repeated label costs one rectangle and one bitmap blit.
LABEL_CACHE_SIZE = 2048


def init_font(font_size: int):
    """Return the built-in scalable font at ``font_size`` pixels (no file, no download)."""
    return ImageFont.load_default(size=max(1, int(font_size)))


class _LabelMask:
    __slots__ = ("mask", "width", "height")

    def __init__(self, mask, width, height):
        self.mask = mask
        self.width = width
        self.height = height


_measure = ImageDraw.Draw(Image.new("L", (1, 1)))
_cache_lock = threading.Lock()
_cache_by_font: "weakref.WeakKeyDictionary[object, OrderedDict[str, _LabelMask]]" = weakref.WeakKeyDictionary()


def _render_label(font, text: str) -> _LabelMask:
    """The text as an "L" mask whose (0, 0) is the top-left of the label's text area."""
    left, top, right, bottom = _measure.textbbox((0, 0), text, font=font)
    try:
        ascent, descent = font.getmetrics()
        line_height = ascent + descent
    except AttributeError:  # bitmap fonts have no metrics
        line_height = bottom
    width = max(right, 0) - min(left, 0)
    height = max(bottom, line_height) - min(top, 0)
    mask = Image.new("L", (max(width, 1), max(height, 1)), 0)
    ImageDraw.Draw(mask).text((-min(left, 0), -min(top, 0)), text, fill=255, font=font)
    return _LabelMask(mask, width, height)


def _label_mask(font, text: str) -> _LabelMask:
    try:
        with _cache_lock:
            per_font = _cache_by_font.get(font)
            if per_font is None:
                per_font = _cache_by_font[font] = OrderedDict()
            hit = per_font.get(text)
            if hit is not None:
                per_font.move_to_end(text)
                return hit
    except TypeError:  # a font that cannot be weakly referenced: no caching
        return _render_label(font, text)
    rendered = _render_label(font, text)
    with _cache_lock:
        per_font[text] = rendered
        if len(per_font) > LABEL_CACHE_SIZE:
            per_font.popitem(last=False)
    return rendered


def clear_label_cache() -> None:
    """Forget every rendered label (the next use of each renders it afresh)."""
    with _cache_lock:
        _cache_by_font.clear()


def label_box(draw, pos, text: str, font) -> tuple[int, int, int, int]:
    """The label's background box (left, top, right, bottom) for ``text`` at ``pos``.

    The box stands on ``pos``: its bottom edge is the row above ``pos[1]``, its
    left edge ``pos[0]``. A box that would leave the image is moved inside it.
    """
    rendered = _label_mask(font, text)
    box_w = rendered.width + 2 * LABEL_PAD_X
    box_h = rendered.height + 2 * LABEL_PAD_Y
    img_w, img_h = draw.im.size[:2]
    left = int(pos[0])
    top = int(pos[1]) - box_h
    left = max(0, min(left, img_w - box_w))
    top = max(0, min(top, img_h - box_h))
    return left, top, left + box_w - 1, top + box_h - 1


def put_text(font, draw, pos, text, text_color=DEFAULT_LABEL_COLOR, show_bg=True,
             bg_thickness=-1, bg_color=DEFAULT_ROI_OUTLINE_COLOR):
    """Draw ``text`` on ``draw`` as a label standing on ``pos``.

    With ``show_bg`` the text sits on a box in ``bg_color``: filled when
    ``bg_thickness`` is negative, else an outline of that width. The label is
    kept inside the image. Returns the box (left, top, right, bottom).
    """
    text = str(text)
    if not text:
        return None
    box = label_box(draw, pos, text, font)
    if show_bg:
        if bg_thickness is None or bg_thickness < 0:
            draw.rectangle(box, fill=bg_color)
        else:
            draw.rectangle(box, outline=bg_color, width=int(bg_thickness))
    rendered = _label_mask(font, text)
    draw.bitmap((box[0] + LABEL_PAD_X, box[1] + LABEL_PAD_Y), rendered.mask, fill=text_color)
    return box
