"""Circle, dot and trace drawn for real on a Pillow overlay and composited over a frame."""

import pytest
from PIL import Image, ImageDraw

SIZE = (160, 120)
BACKGROUND = (255, 255, 255, 255)
RED = (255, 0, 0, 255)
GREEN = (0, 255, 0, 255)
BLUE = (0, 0, 255, 255)


@pytest.fixture
def overlay():
    im = Image.new("RGBA", SIZE, (255, 255, 255, 0))
    return im, ImageDraw.Draw(im, "RGBA")


def composite(im):
    frame = Image.new("RGBA", SIZE, BACKGROUND)
    return Image.alpha_composite(frame, im)


def test_circle_outline_and_fill(renderer, overlay):
    im, draw = overlay
    # radius (20 + 20) // 2 = 20 around (30, 30): the circle spans 10 .. 50
    renderer.represent_circle(draw, (20, 20, 20, 20), outline_color=RED, show_label=False)
    renderer.represent_circle(draw, (100, 20, 20, 20), outline_color=RED, fill_color=BLUE, show_label=False)
    out = composite(im)

    for xy in [(30, 10), (30, 50), (10, 30), (50, 30)]:
        assert out.getpixel(xy) == RED, xy
    for xy in [(30, 30), (20, 20), (30, 12), (5, 30), (55, 30), (30, 55)]:
        assert out.getpixel(xy) == BACKGROUND, xy
    # the box itself is only half the circle's size: its corners lie inside
    assert out.getpixel((110, 30)) == BLUE
    assert out.getpixel((101, 21)) == BLUE
    assert out.getpixel((110, 10)) == RED
    assert out.getpixel((110, 5)) == BACKGROUND


def test_circle_without_border_draws_nothing(renderer, overlay):
    im, draw = overlay
    renderer.represent_circle(draw, (20, 20, 20, 20), show_border=False, fill_color=BLUE, show_label=False)
    assert composite(im).getcolors() == [(SIZE[0] * SIZE[1], BACKGROUND)]


@pytest.mark.parametrize("thickness", [1, 3])
def test_dot_is_a_solid_disc_up_left_of_the_anchor(renderer, overlay, thickness):
    im, draw = overlay
    # anchor (70, 70); the disc is centred r - r // 2 pixels up and left of it
    renderer.represent_point(
        draw, (60, 60, 20, 20), outline_color=GREEN, thickness=thickness, fill_color=BLUE
    )
    out = composite(im)

    r = thickness
    centre = 70 - r + r // 2
    assert out.getpixel((centre, centre)) == GREEN
    for d in range(-r + 1, r):
        assert out.getpixel((centre + d, centre)) == GREEN
        assert out.getpixel((centre, centre + d)) == GREEN
    for xy in [
        (centre + r + 1, centre),
        (centre, centre + r + 1),
        (centre - r - 1, centre),
        (centre, centre - r - 1),
    ]:
        assert out.getpixel(xy) == BACKGROUND, xy
    assert BLUE not in [colour for _, colour in out.getcolors()]


def test_unit_dot_misses_the_anchor_side_below_right(renderer, overlay):
    im, draw = overlay
    renderer.represent_point(draw, (60, 60, 20, 20), outline_color=GREEN)  # anchor (70, 70)
    out = composite(im)
    assert out.getpixel((69, 69)) == GREEN
    assert out.getpixel((71, 71)) == BACKGROUND
    assert out.getpixel((70, 71)) == BACKGROUND
    assert out.getpixel((71, 70)) == BACKGROUND


def test_trace_polyline_joins_last_points(renderer, overlay):
    im, draw = overlay
    # normalised boxes, scaled by the overlay's own size (160 x 120)
    trace = [
        (0.0, 0.0, 0.0, 0.0),  # (0, 0): dropped by the limit
        (0.125, 0.5, 0.0, 0.0),  # (20, 60)
        (0.875, 0.5, 0.0, 0.0),  # (140, 60)
        (135, 95, 10, 10),  # pixels: (140, 100)
    ]
    renderer.draw_trace_line(draw, trace, None, 1, limit=3)
    out = composite(im)
    colour = renderer.border_color

    for xy in [(20, 60), (80, 60), (140, 60), (140, 80), (140, 100)]:
        assert out.getpixel(xy) == colour, xy
    for xy in [(10, 30), (15, 60), (145, 60), (80, 62), (140, 105), (130, 80)]:
        assert out.getpixel(xy) == BACKGROUND, xy


def test_half_transparent_trace_blends_with_frame(renderer, overlay):
    im, draw = overlay
    renderer.draw_trace_line(draw, [(0, 40, 1, 1), (159, 40, 1, 1)], (0, 0, 0, 128), 1)
    r, g, b, a = composite(im).getpixel((80, 40))
    assert a == 255
    assert r == g == b and 120 <= r <= 135
