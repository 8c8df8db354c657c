"""Colour services: any colour value to RGBA, and a palette of distinct colours."""

from __future__ import annotations

import numbers
import zlib

from PIL import ImageColor

# Twenty-four opaque colours that stay apart from each other on video and
# keep white label text readable (no pale tones), ordered so that
# neighbouring indices differ strongly.
PALETTE: tuple[tuple[int, int, int, int], ...] = (
    (230, 25, 75, 255),  # red
    (40, 145, 55, 255),  # green
    (0, 130, 200, 255),  # blue
    (215, 100, 10, 255),  # orange
    (145, 30, 180, 255),  # purple
    (0, 128, 128, 255),  # teal
    (240, 50, 230, 255),  # magenta
    (128, 128, 0, 255),  # olive
    (0, 0, 128, 255),  # navy
    (170, 110, 40, 255),  # brown
    (46, 139, 87, 255),  # sea green
    (199, 21, 133, 255),  # violet red
    (70, 130, 180, 255),  # steel blue
    (184, 134, 11, 255),  # dark goldenrod
    (75, 0, 130, 255),  # indigo
    (230, 75, 45, 255),  # tomato
    (0, 100, 0, 255),  # dark green
    (128, 0, 0, 255),  # maroon
    (30, 144, 255, 255),  # dodger blue
    (210, 105, 30, 255),  # chocolate
    (106, 90, 205, 255),  # slate blue
    (128, 128, 128, 255),  # grey
    (220, 20, 60, 255),  # crimson
    (139, 69, 19, 255),  # saddle brown
)


def _channel(value, original):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"colour channels must be integers 0-255, got {original!r}")
    value = int(value)
    if not 0 <= value <= 255:
        raise ValueError(f"colour channels must be integers 0-255, got {original!r}")
    return value


def get_rgba_color(color) -> tuple[int, int, int, int]:
    """Return ``color`` as an RGBA 4-tuple of ints.

    Accepts an RGB or RGBA tuple/list of 0-255 integers, a "#rrggbb" or
    "#rrggbbaa" string (or any other form Pillow's ImageColor knows, colour
    names included). Anything else raises ValueError or TypeError naming it.
    """
    if isinstance(color, str):
        try:
            rgba = ImageColor.getrgb(color)
        except ValueError:
            raise ValueError(f"unknown colour {color!r}") from None
        if len(rgba) == 3:
            rgba = (*rgba, 255)
        # Pillow passes channels of rgb()/hsl() forms through unclamped.
        if not all(0 <= c <= 255 for c in rgba):
            raise ValueError(f"colour channels must be 0-255, but {color!r} gives {tuple(rgba)!r}")
        red, green, blue, alpha = (int(c) for c in rgba)
        return red, green, blue, alpha
    if isinstance(color, (tuple, list)):
        if len(color) not in (3, 4):
            raise ValueError(f"a colour needs 3 or 4 channels, got {color!r}")
        channels = tuple(_channel(c, color) for c in color)
        red, green, blue, alpha = channels if len(channels) == 4 else (*channels, 255)
        return red, green, blue, alpha
    raise TypeError(f"cannot read a colour from {color!r}")


def _stable_text(value) -> str:
    """A text for ``value`` that is the same in every process.

    The repr of a set lists its items in hash order, which changes from one
    process to the next for strings, so set items are sorted first.
    """
    if isinstance(value, (set, frozenset)):
        return f"{type(value).__qualname__}{{{','.join(sorted(_stable_text(v) for v in value))}}}"
    if isinstance(value, tuple):
        return f"({','.join(_stable_text(v) for v in value)})"
    return f"{type(value).__qualname__}:{value!r}"


def _palette_index(palette_id) -> int:
    if isinstance(palette_id, numbers.Integral):  # int, bool, NumPy integers
        return int(palette_id) % len(PALETTE)
    # Any other value: a digest of a stable text for it (hash() of a string
    # differs between processes).
    digest = zlib.crc32(_stable_text(palette_id).encode("utf-8", "surrogatepass"))
    return digest % len(PALETTE)


def get_rgba_color_with_palette_id(palette_id) -> tuple[int, int, int, int]:
    """Return the palette colour for ``palette_id`` (a track id, class id, ...).

    Integers pick by index modulo the palette size; any other value maps to a
    fixed colour, the same in every process.
    """
    if type(palette_id) is int:  # the common case, without the ABC check (the same index)
        return PALETTE[palette_id % len(PALETTE)]
    return PALETTE[_palette_index(palette_id)]
