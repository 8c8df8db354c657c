"""The record keys, the colour services and the label services the renderer relies on."""

import warnings

import numpy as np
import pytest
from child_process import child_env, child_report
from label_calls import put_label
from PIL import Image, ImageDraw, ImageFont

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import palette, utils

# --- record keys -------------------------------------------------------------


def test_record_keys_are_six_distinct_strings():
    names = ["TLWH", "TID", "CLASS_ID", "LABEL", "SCORE", "TRACE"]
    values = [getattr(KEY, n) for n in names]
    assert all(type(v) is str and v for v in values)
    assert len(set(values)) == len(values)


# --- colours -----------------------------------------------------------------


def colour_of(palette_id):
    return palette.get_rgba_color_with_palette_id(palette_id=palette_id)


@pytest.fixture(scope="module")
def palette_size():
    return len({colour_of(i) for i in range(1000)})


def test_palette_has_at_least_twenty_distinct_opaque_colours(palette_size):
    first = [colour_of(i) for i in range(20)]
    assert len(set(first)) == 20
    assert palette_size >= 20
    for colour in {colour_of(i) for i in range(palette_size)}:
        assert type(colour) is tuple and len(colour) == 4 and colour[3] == 255
        assert all(type(c) is int and 0 <= c <= 255 for c in colour)


def _relative_luminance(colour):
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in colour[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def test_white_label_text_stays_readable_on_every_palette_colour(palette_size):
    # Labels are white text on a box in the record colour: every colour must
    # contrast with white at least 3:1 (the usual bar for large text).
    white = _relative_luminance((255, 255, 255))
    for colour in {colour_of(i) for i in range(palette_size)}:
        contrast = (white + 0.05) / (_relative_luminance(colour) + 0.05)
        assert contrast >= 3.0, colour


@pytest.mark.parametrize(
    "palette_id",
    [-1, -23, 10**30, -(10**30) - 7, np.int64(53), np.uint8(200), np.int32(-7), True],
    ids=repr,
)
def test_integer_ids_pick_by_modulo(palette_size, palette_id):
    assert colour_of(palette_id) == colour_of(int(palette_id) % palette_size)


def test_palette_wraps_around(palette_size):
    assert [colour_of(i + palette_size) for i in range(palette_size)] == [
        colour_of(i) for i in range(palette_size)
    ]


OTHER_IDS = ["person", "", "車", ("car", 3), 2.5, None, b"raw", frozenset({"person", "car", "bike", "dog"})]
OTHER_ID_NAMES = ["str", "empty-str", "non-ascii", "tuple", "float", "none", "bytes", "frozenset"]


def test_other_ids_give_palette_colours(palette_size):
    known = {colour_of(i) for i in range(palette_size)}
    for palette_id in OTHER_IDS:
        assert colour_of(palette_id) in known


def colours_in_child(seed):
    code = (
        "import json\n"
        "from lumra_sdk.visualize.palette import get_rgba_color_with_palette_id as g\n"
        f"ids = {OTHER_IDS!r}\n"
        "print(json.dumps([g(palette_id=i) for i in ids]))\n"
    )
    colours = child_report("-c", code, env=dict(child_env(), PYTHONHASHSEED=str(seed)))
    return [tuple(c) for c in colours]


@pytest.fixture(scope="module")
def colours_by_seed():
    return {seed: colours_in_child(seed) for seed in (0, 4242, 987654)}


@pytest.mark.parametrize("index", range(len(OTHER_IDS)), ids=OTHER_ID_NAMES)
def test_other_ids_give_the_same_colour_in_every_process(colours_by_seed, index):
    here = colour_of(OTHER_IDS[index])
    assert {seed: colours[index] for seed, colours in colours_by_seed.items()} == dict.fromkeys(
        colours_by_seed, here
    )


# --- font and labels ---------------------------------------------------------


@pytest.mark.parametrize("size", [8, 15, 40])
def test_init_font_gives_a_scalable_font_of_that_size(size):
    font = utils.init_font(font_size=size)
    assert isinstance(font, ImageFont.FreeTypeFont)
    assert font.size == size


def test_larger_font_draws_larger_text():
    heights = [utils.init_font(font_size=s).getbbox("Hg")[3] for s in (10, 20, 40)]
    assert heights[0] < heights[1] < heights[2]


W, H = 200, 100
TEXT_COLOUR = (255, 255, 255, 255)
BG_COLOUR = (200, 30, 40, 255)


def draw_label(pos, text="car 0.93", size=15):
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    box = put_label(draw, pos, text, TEXT_COLOUR, BG_COLOUR, utils.init_font(font_size=size))
    return img, box


@pytest.mark.parametrize(
    "pos, left, bottom",
    [((50, 60), 50, 59), ((50.7, 60.2), 50, 59), ((np.int64(20), np.int64(90)), 20, 89), ((0, 40), 0, 39)],
    ids=["ints", "floats", "numpy", "left-edge"],
)
def test_label_box_stands_on_pos(pos, left, bottom):
    img, box = draw_label(pos)
    assert box[0] == left and box[3] == bottom
    assert box[1] < box[3] and box[0] < box[2]


@pytest.mark.parametrize(
    "pos",
    [(50, 60), (-30, 60), (190, 60), (50, 3), (50, 500), (-10, -10), (500, 500), (199, 0)],
    ids=["inside", "left", "right", "top", "bottom", "top-left", "bottom-right", "top-right"],
)
def test_label_is_drawn_inside_the_image_as_returned(pos):
    img, box = draw_label(pos)
    left, top, right, bottom = box
    assert all(type(v) is int for v in box)
    assert 0 <= left < right < W and 0 <= top < bottom < H
    # Everything drawn lies in the box; the box is filled with the background
    # and carries the text colour.
    assert img.getbbox() == (left, top, right + 1, bottom + 1)
    for corner in [(left, top), (right, top), (left, bottom), (right, bottom)]:
        assert img.getpixel(corner) == BG_COLOUR
    colours = {c for _, c in img.crop((left, top, right + 1, bottom + 1)).getcolors(W * H)}
    assert TEXT_COLOUR in colours


@pytest.mark.parametrize(
    "text",
    ["x" * 400, "Ünïcødé ñ", "人 12 車", "🚗 tid 5", "tab\tand\nnewline"],
    ids=["long", "latin", "cjk", "emoji", "control"],
)
def test_awkward_text_draws_without_error(text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", utils.MissingGlyphWarning)  # CJK and emoji: no built-in glyphs
        img, box = draw_label((10, 50), text=text)
    assert len(box) == 4 and all(type(v) is int for v in box)
    assert img.getbbox() is not None
    assert img.getpixel((box[0], box[3])) == BG_COLOUR
