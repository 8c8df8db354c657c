"""Circle markers that reach Pillow as ellipses a few pixels out of round.

A circle's square box becomes an ellipse when Pillow reads it: its flat ints
pass through a C float (exact up to 2**24 only), and float boxes are cut to
ints. Past about 1.3 * 10**6 pixels Pillow's walk for such an ellipse
overflows its 64-bit products and strays from the curve, and it costs a step
per point of the whole curve (about a second at the command line's limit).
There the module paints the image's rows of the true ellipse by the walk's
own nearest-point rule; below it, the ellipse is Pillow's own.
"""

import numpy as np
import pytest
from PIL import Image, ImageDraw

W, H = 64, 48
LIMIT = 16_777_216
OPAQUE, TRANSLUCENT, OTHER = (255, 0, 0, 255), (10, 200, 30, 128), (0, 90, 200, 120)


def circle_box(tlwh):
    """The box represent_circle hands to ImageDraw.ellipse for `tlwh`."""
    x, y, w, h = tlwh
    r = (w + h) // 2
    cx, cy = x + w // 2, y + h // 2
    return (cx - r, cy - r, cx + r, cy + r)


def as_pillow_reads(box):
    """The ints Pillow's ellipse works from: flat ints through a C float, floats cut toward zero."""
    return [int(np.float32(v)) if isinstance(v, int) else int(v) for v in box]


def background():
    rng = np.random.default_rng(11)
    return Image.fromarray(rng.integers(0, 256, (H, W, 4), dtype=np.uint8), "RGBA").convert("RGB")


def around(cx, cy, r):
    """A box whose circle of radius r is centred on (cx, cy)."""
    return [cx - r // 2, cy - r // 2, r, r]


K = round((3 * 10**7 + 1) / 2**0.5)  # puts the image on the curve at 45 degrees
# Boxes whose circles' edges cross the image, each an ellipse by the time Pillow reads it.
FAR_BOXES = {
    "tall-top-across": [0, 20, 10, LIMIT],
    "tall-1e9": [0, 20, 10, 10**9],
    "tall-2e9": [0, 20, 10, 2 * 10**9],
    "wide-left-edge": [-2 * LIMIT, 24, 2 * LIMIT, 10],
    "top-left-corner": around(-K + 11, -K + 10, 3 * 10**7 + 1),
    "bottom-right-corner": around(63 + K - 9, 47 + K - 10, 3 * 10**7 + 1),
    "top-right-corner": around(63 + K - 30, -K + 30, 3 * 10**7 + 1),
}


def far_ellipse(tlwh):
    x0, y0, x1, y1 = as_pillow_reads(circle_box(tlwh))
    assert x1 - x0 != y1 - y0, "the case must reach Pillow as an ellipse"
    return x0, y0, x1, y1


def misses(box, px, py):
    """How far the pixel lies from the ellipse, in the walk's own measure, and one grid step of it."""
    x0, y0, x1, y1 = box
    a, b = x1 - x0, y1 - y0
    gx, gy = 2 * px - (x0 + x1), 2 * py - (y0 + y1)  # doubled, about the centre
    miss = abs(a * a * gy * gy + b * b * gx * gx - a * a * b * b)
    step = 4 * max(b * b * abs(gx), a * a * abs(gy)) + 4 * max(a, b) ** 2
    return miss, step


@pytest.mark.parametrize("tlwh", FAR_BOXES.values(), ids=FAR_BOXES.keys())
def test_far_ellipses_follow_the_true_curve(renderer, tlwh):
    # A one-pixel outline: every pixel lies within a grid step of the curve,
    # and every row where the curve crosses the image has one. Pillow's own
    # walk overflows here: it leaves rows out and paints pixels off the curve.
    box = far_ellipse(tlwh)
    image = Image.new("L", (W, H))
    renderer.represent_circle(ImageDraw.Draw(image), tlwh, outline_color=255, thickness=1)
    painted = np.asarray(image) == 255
    assert painted.any()
    for py, px in np.argwhere(painted):
        miss, step = misses(box, int(px), int(py))
        assert miss <= step, (px, py)
    x0, y0, x1, y1 = box
    a, b = x1 - x0, y1 - y0
    for py in range(H):
        gy = 2 * py - (y0 + y1)
        if abs(gy) <= b:
            half = a / 2 * (1 - (gy / b) ** 2) ** 0.5  # where the curve crosses the row
            if any(1 <= c <= W - 2 for c in ((x0 + x1) / 2 - half, (x0 + x1) / 2 + half)):
                assert painted[py].any(), py


@pytest.mark.parametrize("tlwh", FAR_BOXES.values(), ids=FAR_BOXES.keys())
def test_far_ellipses_fill_inside_their_outline(renderer, tlwh):
    # Filled, and outlined wider than the image: the one-pixel outline's
    # pixels are painted, and nothing beyond a grid step outside the curve.
    box = far_ellipse(tlwh)
    x0, y0, x1, y1 = box
    thin, filled, wide = (Image.new("L", (W, H)) for _ in range(3))
    renderer.represent_circle(ImageDraw.Draw(thin), tlwh, outline_color=255, thickness=1)
    renderer.represent_circle(ImageDraw.Draw(filled), tlwh, outline_color=None, fill_color=255)
    renderer.represent_circle(ImageDraw.Draw(wide), tlwh, outline_color=255, thickness=200)
    outline = np.asarray(thin) == 255
    # Pillow fills with an outline as wide as both axes together, a C int:
    # past it, Pillow's fill (and so the module's) paints nothing.
    for image in (filled, wide) if (x1 - x0) + (y1 - y0) <= 2**31 - 1 else (wide,):
        painted = np.asarray(image) == 255
        assert (painted | ~outline).all()
        for py, px in np.argwhere(painted):
            gx, gy = 2 * int(px) - (x0 + x1), 2 * int(py) - (y0 + y1)
            a, b = x1 - x0, y1 - y0
            value = a * a * gy * gy + b * b * gx * gx - a * a * b * b
            assert value <= misses(box, int(px), int(py))[1], (px, py)


def test_draw_objects_draws_far_float_boxes_as_their_int_circles(renderer, vo):
    # draw_objects makes the box ints first: a float box past 2**24 is such an ellipse too.
    ours, theirs = Image.new("RGBA", (W, H)), Image.new("RGBA", (W, H))
    renderer.draw_objects(
        ImageDraw.Draw(ours), [{vo.KEY.TLWH: [0, 20.0, 10, 1e9]}], border_type="circle", show_label=False
    )
    renderer.represent_circle(ImageDraw.Draw(theirs), [0, 20, 10, 10**9], outline_color=renderer.border_color)
    assert np.asarray(ours).any()
    assert ours.tobytes() == theirs.tobytes()


# Float boxes whose ellipses Pillow's walk draws exactly and quickly, about an image they dwarf.
PILLOWS_OWN = {
    # A centre at a half pixel across x = 0 cuts one end inwards and not the other.
    "diameter-2e3-top": [-999.5, 1020.25, 2000.0, 0.0],
    "diameter-2e5-top": [-99_990.5, 100_010.25, 200_000.0, 0.0],
    "diameter-1e6-left": [500_020.25, -499_980.5, 0.0, 1_000_000.0],
}


@pytest.mark.parametrize("width", [1, 3, 40], ids=lambda w: f"width{w}")
@pytest.mark.parametrize("tlwh", PILLOWS_OWN.values(), ids=PILLOWS_OWN.keys())
def test_ellipses_pillow_draws_exactly_stay_pillows_own(renderer, tlwh, width):
    x0, y0, x1, y1 = as_pillow_reads(circle_box(tlwh))
    assert x1 - x0 != y1 - y0, "the case must reach Pillow as an ellipse"
    for fill, outline in [(None, TRANSLUCENT), (OTHER, OPAQUE), (TRANSLUCENT, None)]:
        ours, theirs = background(), background()
        renderer.represent_circle(
            ImageDraw.Draw(ours, "RGBA"), tlwh, outline_color=outline, thickness=width, fill_color=fill
        )
        ImageDraw.Draw(theirs, "RGBA").ellipse(circle_box(tlwh), fill=fill, outline=outline, width=width)
        assert ours.tobytes() == theirs.tobytes(), (fill, outline)
