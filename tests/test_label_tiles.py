"""put_text copies finished labels onto plain RGBA surfaces.

A repeated label on a plain Pillow RGBA surface is one copy of a cached tile
(its box and text drawn once). That copy must leave exactly the pixels that
drawing the box and then the text in place leaves, whatever lies under the
label, wherever it stands and whatever colours it has; surfaces it cannot
stand for get the drawing itself.
"""

import numpy as np
import pytest
from PIL import Image, ImageDraw

from lumra_sdk.visualize import utils


class InPlaceDraw(ImageDraw.ImageDraw):
    """A Pillow surface of another type: put_text draws on it box, then text."""


def surfaces(size, seed):
    """The same random RGBA picture under a plain surface and an in-place one."""
    pixels = np.random.default_rng(seed).integers(0, 256, (size[1], size[0], 4), dtype=np.uint8)
    plain_image, in_place_image = Image.fromarray(pixels), Image.fromarray(pixels.copy())
    return (plain_image, ImageDraw.Draw(plain_image, "RGBA")), (
        in_place_image,
        InPlaceDraw(in_place_image, "RGBA"),
    )


FONTS = {}


def font(size):
    """One font object per size, as a renderer keeps one: the cache is per font object."""
    if size not in FONTS:
        FONTS[size] = utils.init_font(font_size=size)
    return FONTS[size]


def label(draw, pos, text, text_color, bg_color, size=15):
    return utils.put_text(
        font=font(size),
        draw=draw,
        pos=pos,
        text=text,
        text_color=text_color,
        show_bg=True,
        bg_thickness=-1,
        bg_color=bg_color,
    )


COLOURS = [
    ((255, 255, 255, 255), (230, 25, 75, 255)),
    ((0, 0, 0, 128), (60, 180, 75, 77)),
    ((255, 255, 255, 0), (0, 130, 200, 0)),
    ((12, 34, 56), (200, 100, 0)),
    ("#ffffff80", "navy"),
]


@pytest.mark.parametrize(
    "text_color, bg_color", COLOURS, ids=["opaque", "translucent", "clear", "rgb", "names"]
)
@pytest.mark.parametrize(
    "image_size, pos",
    [
        ((200, 100), (50, 60)),
        ((200, 100), (-30, 5)),
        ((200, 100), (190, 300)),
        ((40, 12), (3, 9)),
        ((7, 3), (0, 0)),
        ((1, 1), (5, 5)),
    ],
    ids=["inside", "top-left", "bottom-right", "tight", "smaller-than-label", "one-pixel"],
)
def test_copied_label_equals_label_drawn_in_place(text_color, bg_color, image_size, pos):
    (plain, plain_draw), (in_place, in_place_draw) = surfaces(image_size, seed=len(str(pos)))
    for text in [
        "car 0.93",
        "tid 7 person",
        "Ünïcødé Жук Ωμέγα 人",
        "car 0.93",
    ]:  # the last one from the cache
        assert label(plain_draw, pos, text, text_color, bg_color) == label(
            in_place_draw, pos, text, text_color, bg_color
        )
        assert plain.tobytes() == in_place.tobytes(), text


@pytest.mark.parametrize("size", [6, 15, 31])
def test_cache_serves_each_font_its_own_labels(size):
    (plain, plain_draw), (in_place, in_place_draw) = surfaces((300, 80), seed=size)
    for s in (size, size + 1, size):
        label(plain_draw, (10, 70), "bus 12", (255, 255, 255, 255), (0, 0, 128, 255), size=s)
        label(in_place_draw, (10, 70), "bus 12", (255, 255, 255, 255), (0, 0, 128, 255), size=s)
        assert plain.tobytes() == in_place.tobytes()


@pytest.mark.parametrize(
    "first, second",
    [((1, 0, 0, 255), (True, 0, 0, 255)), ((1, 0, 0, 255), (1.0, 0, 0, 255)), ((1, 2, 3, 4), [1, 2, 3, 4])],
    ids=["bool", "float", "list"],
)
def test_equal_colours_of_other_types_are_drawn_as_pillow_takes_them(first, second):
    """A tile cached for one colour never stands in for a colour of other types that == it."""
    outcomes = []
    for kind in ("plain", "in-place"):
        (image, draw), (other_image, other_draw) = surfaces((120, 40), seed=3)
        if kind == "in-place":
            image, draw = other_image, other_draw
        label(draw, (5, 30), "car", (255, 255, 255, 255), first)
        try:
            label(draw, (60, 30), "car", (255, 255, 255, 255), second)
            outcomes.append(image.tobytes())
        except Exception as error:  # what Pillow raises must reach the caller, after the same drawing
            outcomes.append((type(error), str(error), image.tobytes()))
    assert outcomes[0] == outcomes[1]


def test_rejected_text_colour_raises_after_drawing_the_box_as_in_place():
    results = []
    for _, draw in surfaces((120, 40), seed=4):
        with pytest.raises(ValueError):
            label(draw, (5, 30), "car", "no-such-colour", (0, 255, 0, 255))
        results.append(draw._image.tobytes())
    assert results[0] == results[1]


def test_tile_cache_stays_within_its_byte_bound(monkeypatch):
    monkeypatch.setattr(utils, "LABEL_TILE_CACHE_BYTES", 30_000)
    utils.clear_label_cache()
    font = utils.init_font(font_size=13)
    (plain, plain_draw), (in_place, in_place_draw) = surfaces((400, 300), seed=5)
    held = []
    for i in range(60):
        for draw in (plain_draw, in_place_draw):
            utils.put_text(
                font=font,
                draw=draw,
                pos=(i * 6, 20 + i * 4),
                text=f"object {i}",
                text_color=(255, 255, 255, 255),
                bg_color=(i * 4, 0, 0, 255),
            )
        held.append(utils.label_cache_bytes()["tiles"])
    assert plain.tobytes() == in_place.tobytes()
    assert 0 < max(held) <= 30_000
    # Full after a while, and then it stays full rather than growing.
    assert held[-1] > 30_000 // 2
