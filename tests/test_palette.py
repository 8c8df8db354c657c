"""Colour parsing: every form gives 0-255 channels, or a ValueError that names the value."""

from __future__ import annotations

import pytest

from lumra_sdk.visualize.palette import get_rgba_color


@pytest.mark.parametrize(
    "color, rgba",
    [
        ("orange", (255, 165, 0, 255)),
        ("#ff000080", (255, 0, 0, 128)),
        ("rgb(255,0,0)", (255, 0, 0, 255)),
        ("hsl(0,100%,50%)", (255, 0, 0, 255)),
        ((1, 2, 3), (1, 2, 3, 255)),
        ([1, 2, 3, 4], (1, 2, 3, 4)),
    ],
)
def test_colours_read_as_rgba(color, rgba):
    assert get_rgba_color(color) == rgba


@pytest.mark.parametrize(
    "color, shown",
    [
        ("hsl(10,200%,50%)", "'hsl(10,200%,50%)' gives (383, -42, -127, 255)"),
        ("rgb(300,0,0)", "'rgb(300,0,0)' gives (300, 0, 0, 255)"),
        ((0, 256, 0), "(0, 256, 0)"),
        ((0, -1, 0, 255), "(0, -1, 0, 255)"),
        ("sunset", "'sunset'"),
    ],
)
def test_channels_outside_0_to_255_are_a_value_error(color, shown):
    with pytest.raises(ValueError) as caught:
        get_rgba_color(color)
    assert shown in str(caught.value)
