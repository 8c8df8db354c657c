"""Colour parsing: every form gives a tuple of four 0-255 ints, or an error that names the value."""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image, ImageDraw

from lumra_sdk.visualize.palette import get_rgba_color


@pytest.mark.parametrize(
    "color, rgba",
    [
        ((255, 0, 0), (255, 0, 0, 255)),
        ((1, 2, 3, 4), (1, 2, 3, 4)),
        ([0, 128, 255], (0, 128, 255, 255)),
        ([10, 20, 30, 0], (10, 20, 30, 0)),
        ((np.uint8(1), np.int64(2), 3), (1, 2, 3, 255)),
        ("#ff8000", (255, 128, 0, 255)),
        ("#FF800080", (255, 128, 0, 128)),
        ("#ff000080", (255, 0, 0, 128)),
        ("red", (255, 0, 0, 255)),
        ("white", (255, 255, 255, 255)),
        ("orange", (255, 165, 0, 255)),
        ("rgb(255,0,0)", (255, 0, 0, 255)),
        ("hsl(0,100%,50%)", (255, 0, 0, 255)),
    ],
    ids=repr,
)
def test_colours_read_as_rgba(color, rgba):
    result = get_rgba_color(color)
    assert type(result) is tuple and [type(c) for c in result] == [int] * 4
    assert result == rgba
    # Pillow takes it as it is on an RGBA image.
    img = Image.new("RGBA", (2, 2), (0, 0, 0, 0))
    ImageDraw.Draw(img).point((1, 1), fill=result)
    assert img.getpixel((1, 1)) == rgba


@pytest.mark.parametrize(
    "color, error, shown",
    [
        # channels outside 0-255, as numbers or from a form Pillow passes through unclamped
        ((256, 0, 0), ValueError, "(256, 0, 0)"),
        ((0, 256, 0), ValueError, "(0, 256, 0)"),
        ((-1, 0, 0), ValueError, "(-1, 0, 0)"),
        ((0, -1, 0, 255), ValueError, "(0, -1, 0, 255)"),
        ("hsl(10,200%,50%)", ValueError, "'hsl(10,200%,50%)' gives (383, -42, -127, 255)"),
        ("rgb(300,0,0)", ValueError, "'rgb(300,0,0)' gives (300, 0, 0, 255)"),
        # channels that are no integers, or too few or many of them
        ([1.0, 2, 3], ValueError, "[1.0, 2, 3]"),
        ((True, 0, 0), ValueError, "(True, 0, 0)"),
        ((1, 2), ValueError, "(1, 2)"),
        ((1, 2, 3, 4, 5), ValueError, "(1, 2, 3, 4, 5)"),
        # names and forms nobody knows
        ("no-such-colour", ValueError, "'no-such-colour'"),
        ("#12345", ValueError, "'#12345'"),
        # values that are no colour at all
        (None, TypeError, "None"),
        (3.5, TypeError, "3.5"),
        (0, TypeError, "0"),
    ],
    ids=repr,
)
def test_bad_colours_raise_and_name_the_value(color, error, shown):
    with pytest.raises(error) as caught:
        get_rgba_color(color)
    assert type(caught.value) is error
    assert shown in str(caught.value)
