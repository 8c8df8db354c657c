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
# after frame, so a repeated label is not laid out again.
LABEL_CACHE_SIZE = 2048
# Finished labels (background box with its text) kept per font, bounded in
# bytes: on a plain RGBA Pillow surface a repeated label is one copy of a tile.
LABEL_TILE_CACHE_BYTES = 8 << 20


def init_font(font_size: int):
    """Return the built-in scalable font at ``font_size`` pixels (no file, no download)."""
    return ImageFont.load_default(size=max(1, int(font_size)))


class _LabelMask:
    __slots__ = ("mask", "width", "height")

    def __init__(self, mask, width, height):
        self.mask = mask
        self.width = width
        self.height = height


class _FontCache:
    """The rendered masks and finished tiles of one font, least recently used first."""

    __slots__ = ("masks", "tiles", "tile_bytes")

    def __init__(self):
        self.masks: OrderedDict[str, _LabelMask] = OrderedDict()
        self.tiles: OrderedDict[tuple, object] = OrderedDict()
        self.tile_bytes = 0


_measure = ImageDraw.Draw(Image.new("L", (1, 1)))
_cache_lock = threading.Lock()
_cache_by_font: weakref.WeakKeyDictionary[object, _FontCache] = weakref.WeakKeyDictionary()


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


def _font_cache(font):
    """The cache of ``font``, or None for a font that cannot be weakly referenced."""
    try:
        cache = _cache_by_font.get(font)
        if cache is None:
            cache = _cache_by_font[font] = _FontCache()
        return cache
    except TypeError:
        return None


def _label_mask(font, text: str) -> _LabelMask:
    with _cache_lock:
        cache = _font_cache(font)
        if cache is None:
            return _render_label(font, text)
        hit = cache.masks.get(text)
        if hit is not None:
            cache.masks.move_to_end(text)
            return hit
    rendered = _render_label(font, text)
    with _cache_lock:
        cache.masks[text] = rendered
        if len(cache.masks) > LABEL_CACHE_SIZE:
            cache.masks.popitem(last=False)
    return rendered


def clear_label_cache() -> None:
    """Forget every rendered label (the next use of each renders it afresh)."""
    with _cache_lock:
        _cache_by_font.clear()


def _box(draw, pos, rendered: _LabelMask) -> tuple[int, int, int, int]:
    return _place(draw, pos, rendered.width + 2 * LABEL_PAD_X, rendered.height + 2 * LABEL_PAD_Y)


def label_box(draw, pos, text: str, font) -> tuple[int, int, int, int]:
    """The label's background box (left, top, right, bottom) for ``text`` at ``pos``.

    The box stands on ``pos``: its bottom edge is the row above ``pos[1]``, its
    left edge ``pos[0]``. A box that would leave the image is moved inside it.
    """
    return _box(draw, pos, _label_mask(font, text))


def _exact_colour(colour) -> bool:
    """True for a colour that a cache key can stand for exactly: a str or a tuple of ints.

    (1.0 and True equal 1 as dict keys, but Pillow may treat them differently.)
    """
    if type(colour) is str:
        return True
    return type(colour) is tuple and all(type(c) is int for c in colour)


def _same_colour(a, b) -> bool:
    return a is b or (
        type(a) is type(b) and len(a) == len(b) and all(type(x) is type(y) and x == y for x, y in zip(a, b))
    )


class _LabelTile:
    __slots__ = ("core", "width", "height", "text_color", "bg_color")

    def __init__(self, core, width, height, text_color, bg_color):
        self.core = core
        self.width = width
        self.height = height
        self.text_color = text_color
        self.bg_color = bg_color


def _plain_rgba_surface(draw) -> bool:
    """True for a plain Pillow surface over an RGBA image, which writes colours as given.

    On it a filled box followed by the text mask gives pixels that depend on
    nothing but the colours and the mask, so a finished label can be copied in.
    """
    return type(draw) is ImageDraw.ImageDraw and draw.mode == "RGBA" and draw.im.mode == "RGBA"


def _label_tile(font, text: str, text_color, bg_color):
    """The finished label (filled box and text) of ``text`` in these colours, or None."""
    key = (text, text_color, bg_color)
    with _cache_lock:
        cache = _font_cache(font)
        try:
            tile = cache.tiles.get(key) if cache is not None else None
        except TypeError:  # unhashable colours
            return None
        if (
            tile is not None
            and _same_colour(tile.text_color, text_color)
            and _same_colour(tile.bg_color, bg_color)
        ):
            cache.tiles.move_to_end(key)
            return tile
    if not (_exact_colour(text_color) and _exact_colour(bg_color)):
        return None
    rendered = _label_mask(font, text)
    width, height = rendered.width + 2 * LABEL_PAD_X, rendered.height + 2 * LABEL_PAD_Y
    image = Image.new("RGBA", (width, height), 0)
    tile_draw = ImageDraw.Draw(image, "RGBA")
    try:
        tile_draw.rectangle((0, 0, width - 1, height - 1), fill=bg_color)
        tile_draw.bitmap((LABEL_PAD_X, LABEL_PAD_Y), rendered.mask, fill=text_color)
    except Exception:  # a colour Pillow rejects: drawing in place raises it, after the box
        return None
    tile = _LabelTile(image.im, width, height, text_color, bg_color)
    if cache is None:
        return tile
    with _cache_lock:
        old = cache.tiles.pop(key, None)
        if old is not None:
            cache.tile_bytes -= 4 * old.width * old.height
        cache.tiles[key] = tile
        cache.tile_bytes += 4 * width * height
        while cache.tile_bytes > LABEL_TILE_CACHE_BYTES and len(cache.tiles) > 1:
            _, old = cache.tiles.popitem(last=False)
            cache.tile_bytes -= 4 * old.width * old.height
    return tile


def _place(draw, pos, box_w: int, box_h: int) -> tuple[int, int, int, int]:
    img_w, img_h = draw.im.size[:2]
    left = max(0, min(int(pos[0]), img_w - box_w))
    top = max(0, min(int(pos[1]) - box_h, img_h - box_h))
    return left, top, left + box_w - 1, top + box_h - 1


def put_text(
    font,
    draw,
    pos,
    text,
    text_color=DEFAULT_LABEL_COLOR,
    show_bg=True,
    bg_thickness=-1,
    bg_color=DEFAULT_ROI_OUTLINE_COLOR,
):
    """Draw ``text`` on ``draw`` as a label standing on ``pos``.

    With ``show_bg`` the text sits on a box in ``bg_color``: filled when
    ``bg_thickness`` is negative, else an outline of that width. The label is
    kept inside the image. Returns the box (left, top, right, bottom).
    """
    text = str(text)
    if not text:
        return None
    filled = show_bg and (bg_thickness is None or bg_thickness < 0)
    if filled and _plain_rgba_surface(draw):
        tile = _label_tile(font, text, text_color, bg_color)
        if tile is not None:
            # The same pixels as the box and then the text drawn onto it.
            box = _place(draw, pos, tile.width, tile.height)
            draw.im.paste(tile.core, (box[0], box[1], box[2] + 1, box[3] + 1))
            return box
    rendered = _label_mask(font, text)
    box = _box(draw, pos, rendered)
    if show_bg:
        if filled:
            draw.rectangle(box, fill=bg_color)
        else:
            draw.rectangle(box, outline=bg_color, width=int(bg_thickness))
    draw.bitmap((box[0] + LABEL_PAD_X, box[1] + LABEL_PAD_Y), rendered.mask, fill=text_color)
    return box
