"""Circles and dots far larger than the image they are drawn on.

Pillow's ellipse costs the rows of the whole ellipse, however few of them
reach the image: a dot 10**6 pixels wide takes half a minute. On Pillow's own
surface the module first checks where the image lies against the curves the
call would paint: wholly inside the painted region, the image is painted as
one filled rectangle in that ink; wholly outside it (or inside the hole of an
outline), nothing is painted; where a curve crosses the image Pillow draws it
as before. The pixels must be Pillow's, byte for byte, for every colour, fill
and blend; every other surface still sees its one `ellipse` call.
"""

import numpy as np
import pytest
from child_process import run_snippet_in_time
from PIL import Image, ImageDraw
from recording import RecordingDraw

SIZE = (64, 48)
OPAQUE, TRANSLUCENT, OTHER = (255, 0, 0, 255), (10, 200, 30, 128), (0, 90, 200, 120)
# (fill, outline): outline only, opaque or not; one colour for both (a single
# filled call, as a dot draws); a fill and another outline (two calls, the
# ring painted twice); a fill only.
COLOURS = [(None, OPAQUE), (None, TRANSLUCENT), (TRANSLUCENT, TRANSLUCENT), (OTHER, OPAQUE), (OPAQUE, None)]
# (image mode, surface mode): drawing overwrites, blends onto RGB, or the image's own mode.
MODES = [("RGBA", "RGBA"), ("RGB", "RGBA"), ("RGBA", None)]


def background(mode):
    rng = np.random.default_rng(11)
    return Image.fromarray(rng.integers(0, 256, (SIZE[1], SIZE[0], 4), dtype=np.uint8), "RGBA").convert(mode)


def placements(r):
    """Centres that put the image inside, across, just beside or far from the circle of radius r."""
    k = int(r * 0.69)
    return {
        "centre-in-image": (30, 20),
        "image-7px-inside-edge": (70 - r, 20),
        "edge-across-image": (40 - r, 20),
        "image-3px-outside": (-r - 3, 20),
        "image-12px-outside": (-r - 12, 20),
        "diagonal-outside": (-r, -r),
        "diagonal-inside": (64 + k, 48 + k),
    }


def widths(r):
    # Thin rings; a ring the image fits in; a hole of about 21 px about the
    # centre (crossing the image when the centre is in it); a hole of 201 px;
    # an outline wider than the circle (no hole).
    return [1, 2, 90, r - 20, r - 200, 3 * r]


CASES = [
    (r, name, centre, width)
    for r in (3000, 40000)
    for name, centre in placements(r).items()
    for width in widths(r)
]


def draw_both(renderer, image_mode, mode, centre, r, fill, outline, width):
    """The module's circle and Pillow's own ellipse for the same box, on twin images."""
    cx, cy = centre
    ours, theirs = background(image_mode), background(image_mode)
    # The module's circle: radius (w + h) // 2 about (x + w // 2, y + h // 2).
    renderer.represent_circle(
        ImageDraw.Draw(ours, mode),
        [cx - r // 2, cy - r // 2, r, r],
        outline_color=outline,
        thickness=width,
        fill_color=fill,
    )
    ImageDraw.Draw(theirs, mode).ellipse(
        (cx - r, cy - r, cx + r, cy + r), fill=fill, outline=outline, width=width
    )
    return ours, theirs


@pytest.mark.parametrize("image_mode, mode", MODES, ids=str)
@pytest.mark.parametrize("r, name, centre, width", CASES, ids=lambda v: str(v))
def test_huge_circle_is_pillows_own(renderer, image_mode, mode, r, name, centre, width):
    for fill, outline in COLOURS:
        ours, theirs = draw_both(renderer, image_mode, mode, centre, r, fill, outline, width)
        assert ours.tobytes() == theirs.tobytes(), (name, fill, outline)


@pytest.mark.parametrize(
    "centre, r",
    [((20, 30), 300_000), ((-300_000 + 60, 5), 300_000), ((10, 10), 100_001), ((-100_001 - 6, 50), 100_001)],
)
@pytest.mark.parametrize("width", [3, 150, 10**5])
def test_circles_pillow_still_draws_quickly_match_too(renderer, centre, r, width):
    for fill, outline in COLOURS:
        ours, theirs = draw_both(renderer, "RGB", "RGBA", centre, r, fill, outline, width)
        assert ours.tobytes() == theirs.tobytes(), (fill, outline)


def test_an_image_with_no_pixels_stays_empty(renderer):
    image = Image.new("RGBA", (0, 0))
    renderer.represent_point(ImageDraw.Draw(image), [10, 10, 20, 20], thickness=5000)
    assert image.size == (0, 0)


class CountingDraw(ImageDraw.ImageDraw):
    """A subclass of Pillow's surface: its own method runs, once per call."""

    def __init__(self, image):
        super().__init__(image)
        self.ellipses = []

    def ellipse(self, xy, fill=None, outline=None, width=1):
        self.ellipses.append((xy, fill, outline, width))
        super().ellipse(xy, fill, outline, width)


def test_other_surfaces_see_the_one_call_as_given(renderer):
    recording = RecordingDraw(size=SIZE)
    renderer.represent_point(recording, [10, 10, 20, 20], outline_color=OPAQUE, thickness=10**6)
    assert [(name, kwargs["xy"], kwargs["width"]) for name, _, kwargs in recording.calls] == [
        ("ellipse", (20 - 500_000 - 10**6,) * 2 + (20 - 500_000 + 10**6,) * 2, 10**6)
    ]

    counting, theirs = background("RGBA"), background("RGBA")
    surface = CountingDraw(counting)
    renderer.represent_point(surface, [10, 10, 20, 20], outline_color=TRANSLUCENT, thickness=5000)
    cx = cy = 20 - 5000 + 5000 // 2  # the dot: thickness wide about the reference point
    box = (cx - 5000, cy - 5000, cx + 5000, cy + 5000)
    assert surface.ellipses == [(box, TRANSLUCENT, TRANSLUCENT, 5000)]
    ImageDraw.Draw(theirs).ellipse(box, fill=TRANSLUCENT, outline=TRANSLUCENT, width=5000)
    assert counting.tobytes() == theirs.tobytes()


HUGE = """
    import numpy as np
    from PIL import Image, ImageDraw
    from lumra_sdk.visualize.viz_object import VizObjectDraw

    red, blue = (255, 0, 0, 255), (0, 0, 255, 120)
    r = VizObjectDraw((0, 0, 255, 255), 2, 12)

    def drawn(call, mode="RGBA"):
        image = Image.new(mode, (64, 48), (9, 9, 9, 0) if mode == "RGBA" else (9, 9, 9))
        call(ImageDraw.Draw(image, "RGBA"))
        return np.asarray(image)

    # A dot that wide covers the image in its colour, painted once.
    for thickness in (10**6, 10**8):
        assert (drawn(lambda d: r.represent_point(d, [10, 10, 20, 20], outline_color=red, thickness=thickness)) == red).all()
        blended = drawn(lambda d: r.represent_point(d, [10, 10, 20, 20], outline_color=blue, thickness=thickness), "RGB")
        once = drawn(lambda d: d.rectangle((0, 0, 63, 47), fill=blue), "RGB")
        assert (blended == once).all()
    # Boxes past what Pillow's ellipse can hold: as Pillow itself draws them.
    pillow = drawn(lambda d: d.ellipse((20 - 500_000_000 - 10**9,) * 2 + (20 - 500_000_000 + 10**9,) * 2, fill=red, outline=red, width=10**9))
    assert (drawn(lambda d: r.represent_point(d, [10, 10, 20, 20], outline_color=red, thickness=10**9)) == pillow).all()

    # Circles about the image, their boxes +-2 * 10**6: the image sits in the hole.
    around = [-(10**6), -(10**6), 2 * 10**6, 2 * 10**6]
    assert (drawn(lambda d: r.represent_circle(d, around, outline_color=red, thickness=1)) == (9, 9, 9, 0)).all()
    assert (drawn(lambda d: r.represent_circle(d, around, outline_color=red, thickness=2 * 10**6 - 100)) == (9, 9, 9, 0)).all()
    assert (drawn(lambda d: r.represent_circle(d, around, outline_color=red, fill_color=blue)) == blue).all()
    # Wholly inside a ring 10**5 wide, and wholly outside one.
    assert (drawn(lambda d: r.represent_circle(d, [-950_000 - 500_000, 24 - 500_000, 10**6, 10**6], outline_color=red, thickness=10**5)) == red).all()
    assert (drawn(lambda d: r.represent_circle(d, [10**6, 10**6, 10**6, 10**6], outline_color=red, thickness=10**5)) == (9, 9, 9, 0)).all()
    print("done")
"""


def test_huge_dots_and_circles_finish():
    run_snippet_in_time(HUGE, "drawing dots and circles 10**6 to 10**9 pixels wide")
