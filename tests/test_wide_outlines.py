"""Outlines wider than half their box, and values a pixel box cannot hold.

Pillow's outline of width W costs about W * W whatever the image, and past
half the box it paints well beyond it; the module draws such outlines on
Pillow's own RGBA surfaces from a few filled rectangles instead. The pixels
must be Pillow's, byte for byte, and any other surface must still see the
one `rectangle` call with the width as given. Box values that cannot become
integers raise before the record is drawn, and integers Pillow cannot take
raise OverflowError instead of Pillow's SystemError.
"""

import math

import numpy as np
import pytest
from child_process import run_snippet_in_time
from PIL import Image, ImageDraw
from recording import RecordingDraw

SIZE = (40, 30)
COLOURS = [(255, 0, 0, 255), (10, 200, 30, 128), "#00ff00"]


def background():
    rng = np.random.default_rng(7)
    return Image.fromarray(rng.integers(0, 256, (SIZE[1], SIZE[0], 4), dtype=np.uint8), "RGBA")


BOXES = [
    (5, 5, 20, 15),  # inside
    (0, 0, 40, 30),  # the whole image
    (-10, -5, 25, 17),  # over the top-left corner
    (30, 20, 25, 25),  # over the bottom-right corner
    (50, 5, 10, 10),  # right of the image
    (5, -40, 10, 10),  # above it
    (10, 10, 0, 12),  # no width
    (10, 10, 12, 0),  # no height
    (-20, -20, 100, 80),  # around the image
]
WIDTHS = [33, 34, 41, 60, 97, 250, 1200]


@pytest.mark.parametrize("tlwh", BOXES, ids=str)
@pytest.mark.parametrize("width", WIDTHS)
def test_wide_outline_is_pillows_own(renderer, tlwh, width):
    x, y, w, h = tlwh
    for colour in COLOURS:
        ours, theirs = background(), background()
        renderer.represent_rect(
            ImageDraw.Draw(ours, "RGBA"), list(tlwh), outline_color=colour, thickness=width
        )
        ImageDraw.Draw(theirs, "RGBA").rectangle(
            xy=[(x, y), (x + w, y + h)], fill=None, outline=colour, width=width
        )
        assert ours.tobytes() == theirs.tobytes(), (tlwh, width, colour)


@pytest.mark.parametrize(
    "fill, mode, image_mode",
    [((0, 0, 255, 255), "RGBA", "RGBA"), (None, "RGBA", "RGB"), (None, None, "RGBA"), (None, "RGB", "RGB")],
)
def test_other_wide_outlines_are_pillows_too(renderer, fill, mode, image_mode):
    """A fill, blending onto RGB, or another mode: Pillow draws the outline as it is."""
    images = [background().convert(image_mode) for _ in range(2)]
    renderer.represent_rect(ImageDraw.Draw(images[0], mode), [5, 5, 20, 15], thickness=70, fill_color=fill)
    ImageDraw.Draw(images[1], mode).rectangle(
        xy=[(5, 5), (25, 20)], fill=fill, outline=renderer.represent_rect.__defaults__[1], width=70
    )
    assert images[0].tobytes() == images[1].tobytes()


def test_a_bad_outline_colour_still_raises_pillows_error(renderer):
    for tlwh in ([5, 5, 20, 15], [500, 500, 5, 5]):
        with pytest.raises(ValueError) as ours:
            renderer.represent_rect(
                ImageDraw.Draw(background(), "RGBA"), tlwh, outline_color="nocolour", thickness=99
            )
        with pytest.raises(ValueError) as theirs:
            ImageDraw.Draw(background(), "RGBA").rectangle(xy=[(5, 5), (9, 9)], outline="nocolour", width=99)
        assert str(ours.value) == str(theirs.value)


def test_other_surfaces_see_the_one_rectangle_call(renderer, put_text_calls):
    surface = RecordingDraw()
    renderer.represent_rect(surface, [1, 2, 3, 4], thickness=10**9)
    assert surface.calls == [
        (
            "rectangle",
            (),
            {"xy": [(1, 2), (4, 6)], "fill": None, "outline": surface.calls[0][2]["outline"], "width": 10**9},
        )
    ]


HUGE = """
    import numpy as np
    from lumra_sdk.visualize.viz_object import VizObjectDraw
    from lumra_sdk.constants import KEY

    img = np.zeros((48, 64, 3), np.uint8)
    for thickness in (10**4, 10**6, 10**9):
        out = VizObjectDraw((0, 0, 255, 255), thickness).draw_detections(img, [{KEY.TLWH: [10, 10, 20, 15]}])
        # Frames that wide cover the whole image, in the outline's colour (BGR).
        assert (out == (255, 0, 0)).all(), thickness
    print("done")
"""


def test_huge_outlines_finish():
    run_snippet_in_time(HUGE, "drawing outlines 10**4 to 10**9 pixels wide")


# --- values a pixel box cannot hold -------------------------------------------------------------

NAN_ERROR = (ValueError, "cannot convert float NaN to integer")
INF_ERROR = (OverflowError, "cannot convert float infinity to integer")


def range_error(value):
    return OverflowError, f"cannot convert float {value!r} to integer: out of range"


PIXELS, FRACTIONS = [10.0, 20.0, 30.0, 40.0], [0.1, 0.1, 0.2, 0.2]
BAD_BOXES = [
    (PIXELS, 0, math.nan, NAN_ERROR),
    (PIXELS, 0, math.inf, INF_ERROR),
    (PIXELS, 1, -1e308, range_error(-1e308)),
    (PIXELS, 2, math.nan, NAN_ERROR),  # NaN is not below one: a pixel width
    (PIXELS, 2, math.inf, INF_ERROR),
    (PIXELS, 2, 1e308, range_error(1e308)),
    (PIXELS, 3, -math.inf, INF_ERROR),
    (FRACTIONS, 0, math.nan, NAN_ERROR),
    (FRACTIONS, 1, math.inf, INF_ERROR),
    (FRACTIONS, 2, -math.inf, INF_ERROR),  # below one: scaled, and still infinite
    (FRACTIONS, 3, 1e300, range_error(1e300 * 480)),
]


@pytest.mark.parametrize("box, index, value, expected", BAD_BOXES)
def test_box_value_that_is_no_integer_raises_before_its_record_is_drawn(
    vo, renderer, put_text_calls, box, index, value, expected
):
    box = list(box)
    box[index] = value
    good = {vo.KEY.TLWH: [1, 2, 3, 4], vo.KEY.LABEL: "ok"}
    surface = RecordingDraw()
    error, message = expected

    with pytest.raises(Exception) as caught:
        renderer.draw_objects(surface, [good, {vo.KEY.TLWH: box, vo.KEY.LABEL: "bad"}])

    assert caught.type is error
    assert str(caught.value) == f"{message} (box of record 1)"
    assert [c[0] for c in surface.calls] == ["rectangle"]  # the first record only
    assert [c[1]["text"] for c in put_text_calls] == ["ok"]


@pytest.mark.parametrize(
    "box",
    [
        np.array([1, 2, np.inf, 4], np.float32),
        np.array([1, 2, 1e30, 4], np.float32),
        np.array([np.nan, 2, 3, 4], np.float16),
        np.array([1, 2, 1e300, 4], ">f8"),
    ],
    ids=["float32-inf", "float32-huge", "float16-nan", "big-endian-huge"],
)
def test_box_arrays_of_any_float_type_are_checked(vo, renderer, box):
    with pytest.raises((ValueError, OverflowError), match="box of record 0"):
        renderer.draw_objects(RecordingDraw(), [{vo.KEY.TLWH: box}])


def test_integer_range_ends_still_draw(vo, renderer):
    surface = RecordingDraw()
    renderer.draw_objects(
        surface, [{vo.KEY.TLWH: [-(2.0**63), 0.0, 5.0, 5.0]}, {vo.KEY.TLWH: [2**63 - 1, 0, 5, 5]}]
    )
    assert [c[2]["xy"][0][0] for c in surface.calls] == [-(2**63), 2**63 - 1]


def pillow_surface():
    return ImageDraw.Draw(Image.new("RGBA", (64, 48)), "RGBA")


@pytest.mark.parametrize(
    "call",
    [
        lambda r, vo: r.represent_point(pillow_surface(), [10, 10, 5, 5], thickness=2**70),
        lambda r, vo: r.represent_point(pillow_surface(), [10, 10, 5, 5], ref_pos=(2**70, 0)),
        lambda r, vo: r.represent_circle(pillow_surface(), [2**63, 1, 2, 3]),
        lambda r, vo: r.represent_rect(pillow_surface(), [2**63, 1, 2, 3]),
        lambda r, vo: r.draw_objects(
            pillow_surface(), [{vo.KEY.TLWH: [1, 2, 3, 4]}], border_type="point", ref_pos=(2**70, 0)
        ),
        lambda r, vo: r.draw_tracks(
            np.zeros((48, 64, 3), np.uint8),
            [{vo.KEY.TLWH: [1, 2, 3, 4], vo.KEY.TRACE: [[1, 2, 3, 4], [5, 6, 7, 8]]}],
            ref_pos=(2**70, 0),
        ),
    ],
    ids=["point-thickness", "point-ref_pos", "circle-x", "rect-x", "objects-point-ref_pos", "tracks-ref_pos"],
)
def test_integers_pillow_cannot_take_raise_overflow_error(vo, renderer, call):
    with pytest.raises(OverflowError, match="too large"):
        call(renderer, vo)


def test_other_surfaces_still_get_huge_integers(renderer):
    surface = RecordingDraw()
    renderer.represent_point(surface, [10, 10, 5, 5], ref_pos=(2**70, 0))
    assert surface.calls[0][2]["xy"][0] > 2**70


@pytest.mark.parametrize("thickness", [np.array([2, 3]), np.array([2])], ids=["two-values", "one-value"])
@pytest.mark.parametrize(
    "call",
    [
        lambda r, vo, t: r.represent_point(pillow_surface(), [10, 10, 5, 5], thickness=t),
        lambda r, vo, t: r.draw_objects(pillow_surface(), [{vo.KEY.TLWH: [1, 2, 3, 4]}], border_type="point"),
    ],
    ids=["point", "objects-point"],
)
def test_an_array_as_thickness_says_what_it_must_be(vo, renderer, call, thickness):
    """The dot's box is made from the thickness; Pillow's float() of it fails unchecked (SystemError)."""
    renderer.border_thickness = thickness
    try:
        float(thickness)
    except TypeError:
        with pytest.raises(TypeError, match="must be single numbers, not numpy.ndarray"):
            call(renderer, vo, thickness)
    except Exception as refused:
        # NumPy before 2.3 converts a one-value array with a DeprecationWarning, which this suite
        # turns into an error: the module passes that error on as it is.
        with pytest.raises(type(refused)):
            call(renderer, vo, thickness)
    else:
        pytest.fail(f"float() took {thickness!r}")


@pytest.mark.parametrize("method", ["represent_rect", "represent_circle"])
def test_an_array_as_outline_width_raises_pillows_own_error(renderer, method):
    for thickness, error in [(np.array([2, 3]), ValueError), (np.array([2]), TypeError)]:
        with pytest.raises(error) as ours:
            getattr(renderer, method)(pillow_surface(), [10, 10, 5, 5], thickness=thickness)
        with pytest.raises(error) as theirs:
            ImageDraw.Draw(Image.new("RGBA", (64, 48)), "RGBA").rectangle(
                [(10, 10), (15, 15)], outline=(255, 0, 0, 255), width=thickness
            )
        assert str(ours.value) == str(theirs.value)
