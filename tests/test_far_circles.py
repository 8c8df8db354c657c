"""Circles whose edge crosses an image they dwarf.

Pillow's ellipse walks the whole quarter curve, one grid step at a time,
however few of its rows reach the image: a circle as tall as the command
line's limit takes most of a second. On Pillow's own surface the module
paints only the image's rows, each span where Pillow's walk would put it.
The pixels must be Pillow's, byte for byte, for every diameter Pillow's
64-bit arithmetic holds (up to about 1.3 * 10**6); past that Pillow's walk
overflows and strays, and the module draws the true circle by the same
nearest-point rule instead.
"""

import numpy as np
import pytest
from child_process import run_snippet_in_time
from PIL import Image, ImageDraw

W, H = 64, 48
OPAQUE, TRANSLUCENT, OTHER = (255, 0, 0, 255), (10, 200, 30, 128), (0, 90, 200, 120)
COLOURS = [(None, TRANSLUCENT), (OTHER, OPAQUE), (TRANSLUCENT, None)]  # (fill, outline)


def background():
    rng = np.random.default_rng(3)
    return Image.fromarray(rng.integers(0, 256, (H, W, 4), dtype=np.uint8), "RGBA").convert("RGB")


def ours_and_pillows(renderer, box, fill, outline, width):
    """The module's circle for `box` (radius (w + h) // 2) and Pillow's ellipse for the same square."""
    x, y, w, h = box
    r = (w + h) // 2
    cx, cy = x + w // 2, y + h // 2
    ours, theirs = background(), background()
    renderer.represent_circle(
        ImageDraw.Draw(ours, "RGBA"), box, outline_color=outline, thickness=width, fill_color=fill
    )
    ImageDraw.Draw(theirs, "RGBA").ellipse(
        (cx - r, cy - r, cx + r, cy + r), fill=fill, outline=outline, width=width
    )
    return ours, theirs


def crossing(r, where):
    """A box of radius r (odd or even diameters alike) placed so its circle meets the image at `where`."""
    k = round(r / 2**0.5)  # an offset that puts the image on the curve at 45 degrees
    cx, cy = {
        "left-edge": (-r + 20, 24),
        "right-edge": (63 + r - 20, 24),
        "top-edge": (32, -r + 15),
        "bottom-edge": (32, 47 + r - 15),
        "top-left-corner": (-k + 10, -k + 10),
        "bottom-right-corner": (63 + k - 10, 47 + k - 10),
        "top-right-corner": (63 + k - 30, -k + 30),
        "tangent-left": (-r, 24),
        "tangent-top": (32, -r),
        "one-row-in": (32, 47 + r),
        "just-outside": (-r - 1, 24),
        "wholly-outside": (-r - 40, -r - 40),
        # The image on the circle's bottom, off its axis, where rows are long.
        "flat-part-across": (32 + r // 10, 20 - round((r * r - (r // 10) ** 2) ** 0.5)),
    }[where]
    return [cx - r // 2, cy - r // 2, r, r]


PLACES = [
    "left-edge",
    "right-edge",
    "top-edge",
    "bottom-edge",
    "top-left-corner",
    "bottom-right-corner",
    "top-right-corner",
    "tangent-left",
    "tangent-top",
    "one-row-in",
    "just-outside",
    "wholly-outside",
    "flat-part-across",
]
# Radii for diameters from 10**3 to 10**6, odd sums w + h included.
RADII = [500, 1_001, 12_345, 99_999, 500_000]


@pytest.mark.parametrize("r", RADII, ids=lambda r: f"r{r}")
@pytest.mark.parametrize("where", PLACES)
@pytest.mark.parametrize("width", [1, 2, 7, 64, 400], ids=lambda w: f"width{w}")
def test_circle_across_the_image_is_pillows_own(renderer, r, where, width):
    box = crossing(r, where)
    for fill, outline in COLOURS:
        ours, theirs = ours_and_pillows(renderer, box, fill, outline, width)
        assert ours.tobytes() == theirs.tobytes(), (fill, outline)


@pytest.mark.parametrize("seed", range(4))
def test_random_circles_are_pillows_own(renderer, seed):
    rng = np.random.default_rng(seed)
    for _ in range(60):
        r = int(10 ** rng.uniform(2.6, 5.7))
        angle, reach = rng.uniform(0, 2 * np.pi), r + int(rng.integers(-70, 70))
        cx, cy = int(32 + reach * np.cos(angle)), int(24 + reach * np.sin(angle))
        width = int(rng.choice([1, 3, 30, r // 2, r, 2 * r + 3]))
        w = int(rng.integers(0, 2 * r + 1))  # any split of 2r into w + h (or 2r + 1)
        h = 2 * r - w + int(rng.integers(0, 2))
        box = [cx - w // 2, cy - h // 2, w, h]
        fill, outline = COLOURS[int(rng.integers(len(COLOURS)))]
        ours, theirs = ours_and_pillows(renderer, box, fill, outline, max(width, 1))
        assert ours.tobytes() == theirs.tobytes(), (box, fill, outline, width)


def test_float_boxes_are_pillows_own(renderer):
    # Pillow cuts float coordinates to ints; the box stays a float one all the way.
    for box in ([-999.5, 10.25, 2000.0, 0.0], [30.7, -4000.2, 1.0, 8000.9]):
        ours, theirs = background(), background()
        renderer.represent_circle(ImageDraw.Draw(ours, "RGBA"), box, outline_color=OPAQUE, thickness=3)
        x, y, w, h = box
        r = (w + h) // 2
        ImageDraw.Draw(theirs, "RGBA").ellipse(
            (x + w // 2 - r, y + h // 2 - r, x + w // 2 + r, y + h // 2 + r), outline=OPAQUE, width=3
        )
        assert ours.tobytes() == theirs.tobytes(), box


@pytest.mark.parametrize("r", [4_000_000, 8_000_000], ids=lambda r: f"r{r}")
@pytest.mark.parametrize("where", ["left-edge", "top-left-corner", "flat-part-across"])
def test_circles_past_pillows_arithmetic_follow_the_true_curve(renderer, r, where):
    # A one-pixel outline: every pixel painted lies on the grid point nearest
    # the curve along its row or its column, and every row the curve crosses
    # has one. Pillow's own walk overflows at this size.
    x, y, w, h = crossing(r, where)
    image = Image.new("L", (W, H))
    renderer.represent_circle(ImageDraw.Draw(image), [x, y, w, h], outline_color=255, thickness=1)
    cx, cy = x + w // 2, y + h // 2
    a = 2 * r
    painted = np.argwhere(np.asarray(image) == 255)
    assert len(painted) > 0
    for py, px in painted:
        gx, gy = 2 * (int(px) - cx), 2 * (int(py) - cy)  # doubled, about the centre
        miss = abs(gx * gx + gy * gy - a * a)
        assert miss <= 4 * max(abs(gx), abs(gy)) + 4, (px, py)
    for py in range(H):
        gy = 2 * (py - cy)
        if abs(gy) <= a:
            half = (a * a - gy * gy) ** 0.5 / 2  # where the curve crosses the row, about cx
            if any(1 <= c <= W - 2 for c in (cx - half, cx + half)):
                assert (np.asarray(image)[py] == 255).any(), py


LIMIT_CIRCLES = """
    import numpy as np
    from PIL import Image, ImageDraw
    from lumra_sdk.visualize.viz_object import VizObjectDraw, KEY

    renderer = VizObjectDraw((255, 0, 0, 255), 1, 12)
    frame = np.zeros((48, 64, 3), np.uint8)
    limit = 16_000_000
    for tlwh in ([0, 0, 10, limit], [0, 20, 10, limit], [-limit, 24, limit, 10]):
        for _ in range(20):
            renderer.draw_objects(ImageDraw.Draw(Image.new("RGBA", (64, 48)), "RGBA"), [{KEY.TLWH: tlwh}],
                                  border_type="circle", show_label=False)
    print("done")
"""


def test_circles_at_the_command_lines_limit_finish():
    # Sixty circles whose edges cross the image, 3.2 * 10**7 pixels wide:
    # Pillow's walk would take over a minute for them.
    run_snippet_in_time(LIMIT_CIRCLES, "drawing circles as tall as the command line's limit", timeout=20)
