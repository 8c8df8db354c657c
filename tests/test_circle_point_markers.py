"""The circle marker and the point marker, drawn onto a recording surface.

The circle marker hands the surface a bounding square around the box centre
whose half-size is the mean of the box's sides; the point marker builds a
small square box beside its anchor point and draws it through the circle
marker. Both do their arithmetic on the caller's own numbers.
"""

import math

import numpy as np
import pytest
from recording import MARKER_KEYWORDS, Recorder, RecordingDraw

PUT_TEXT_KEYWORDS = ["font", "draw", "pos", "text", "text_color", "show_bg", "bg_thickness", "bg_color"]


def assert_same_numbers(got, expected):
    """Equal values of exactly the same types, item by item."""
    assert type(got) is type(expected)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert type(g) is type(e), (got, expected)
        assert g == e, (got, expected)


def only_ellipse(surface):
    (call,) = surface.ops()
    name, args, kwargs = call
    assert name == "ellipse"
    assert args == ()
    return kwargs


# --------------------------------------------------------------------------
# Circle marker
# --------------------------------------------------------------------------

i64 = np.int64
f64 = np.float64

# tlwh, ellipse xy (left, top, right, bottom), label position with the
# circle drawn, label position without it (the box centre).
CIRCLE_GEOMETRY = [
    pytest.param((10, 20, 30, 40), (-10, 5, 60, 75), (25, 20), (25, 40), id="tall-box"),
    pytest.param((0, 0, 5, 7), (-4, -3, 8, 9), (2, 0), (2, 3), id="odd-sides"),
    pytest.param((0.0, 0.0, 5.0, 7.0), (-4.0, -3.0, 8.0, 9.0), (2.0, 0.0), (2.0, 3.0), id="odd-sides-floats"),
    pytest.param((7, 9, 10, 10), (2, 4, 22, 24), (12, 9), (12, 14), id="square-even"),
    pytest.param((3, 4, 5, 5), (0, 1, 10, 11), (5, 4), (5, 6), id="square-odd"),
    pytest.param((0, 0, 4, 7), (-3, -2, 7, 8), (2, 0), (2, 3), id="odd-sum-floors-radius"),
    # halving floors: -5 // 2 is -3, (-5 + 3) // 2 is -1
    pytest.param((0, 0, -5, 3), (-2, 2, -4, 0), (-3, 0), (-3, 1), id="negative-width-floors"),
    pytest.param(
        (1.5, 2.5, 5.5, 2.5), (-0.5, -0.5, 7.5, 7.5), (3.5, 2.5), (3.5, 3.5), id="fractional-floats"
    ),
    pytest.param(
        (i64(10), i64(20), i64(30), i64(40)),
        (i64(-10), i64(5), i64(60), i64(75)),
        (i64(25), i64(20)),
        (i64(25), i64(40)),
        id="numpy-int64",
    ),
    pytest.param(
        (f64(0), f64(0), f64(5), f64(7)),
        (f64(-4), f64(-3), f64(8), f64(9)),
        (f64(2), f64(0)),
        (f64(2), f64(3)),
        id="numpy-float64",
    ),
    pytest.param((10, 20.0, 30, 40), (-10, 5.0, 60, 75.0), (25, 20.0), (25, 40.0), id="mixed-int-float"),
]


@pytest.mark.parametrize("tlwh, xy, pos_with_border, centre", CIRCLE_GEOMETRY)
def test_circle_draws_bounding_square_and_labels_top_middle(
    vo, renderer, surface, put_text_calls, tlwh, xy, pos_with_border, centre
):
    result = renderer.represent_circle(surface, tlwh, label="car")

    assert result is None
    kwargs = only_ellipse(surface)
    assert list(kwargs) == ["xy", "fill", "outline", "width"]
    assert_same_numbers(kwargs["xy"], xy)
    assert kwargs["fill"] is None
    assert kwargs["outline"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR
    assert kwargs["width"] == 1

    ((args, text_kwargs),) = put_text_calls
    assert args == ()
    assert list(text_kwargs) == PUT_TEXT_KEYWORDS
    assert_same_numbers(text_kwargs["pos"], pos_with_border)
    assert text_kwargs["font"] is renderer.default_font
    assert text_kwargs["draw"] is surface
    assert text_kwargs["text"] == "car"
    assert text_kwargs["text_color"] is vo.utils.DEFAULT_LABEL_COLOR
    assert text_kwargs["show_bg"] is True
    assert text_kwargs["bg_thickness"] == -1
    assert text_kwargs["bg_color"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR


@pytest.mark.parametrize("tlwh, xy, pos_with_border, centre", CIRCLE_GEOMETRY)
def test_circle_without_border_labels_box_centre(
    renderer, surface, put_text_calls, tlwh, xy, pos_with_border, centre
):
    renderer.represent_circle(surface, tlwh, show_border=False, label="car")

    assert surface.ops() == []
    ((args, text_kwargs),) = put_text_calls
    assert_same_numbers(text_kwargs["pos"], centre)


@pytest.mark.parametrize(
    "show_border, drawn",
    [
        (True, True),
        (1, True),
        ("no", True),
        ([0], True),
        (False, False),
        (0, False),
        ("", False),
        ([], False),
        (None, False),
    ],
)
def test_circle_border_switch_is_a_truth_test(renderer, surface, put_text_calls, show_border, drawn):
    renderer.represent_circle(surface, (10, 20, 30, 40), show_border)
    assert bool(surface.ops("ellipse")) is drawn


def test_circle_hands_style_objects_through_unchanged(renderer, surface, put_text_calls):
    outline, fill, width, text_color, bg = object(), object(), object(), object(), object()
    label = "person 0.93"
    # every argument positionally, in the documented order
    renderer.represent_circle(
        surface, [10, 20, 30, 40], True, outline, width, fill, True, label, text_color, bg
    )

    kwargs = only_ellipse(surface)
    assert kwargs["outline"] is outline
    assert kwargs["fill"] is fill
    assert kwargs["width"] is width
    ((_, text_kwargs),) = put_text_calls
    assert text_kwargs["text"] is label
    assert text_kwargs["text_color"] is text_color
    assert text_kwargs["bg_color"] is bg


def test_circle_reads_font_and_put_text_at_call_time(vo, renderer, surface, monkeypatch):
    font = object()
    renderer.default_font = font
    first, second = Recorder(), Recorder()
    monkeypatch.setattr(vo.utils, "put_text", first)
    renderer.represent_circle(surface, (0, 0, 4, 4), label="a")
    monkeypatch.setattr(vo.utils, "put_text", second)
    renderer.represent_circle(surface, (0, 0, 4, 4), label="b")

    assert [k["text"] for _, k in first.calls] == ["a"]
    assert [k["text"] for _, k in second.calls] == ["b"]
    assert second.calls[0][1]["font"] is font


class Falsy:
    """A label switch whose truth test fails loudly."""

    def __bool__(self):
        raise ZeroDivisionError("truth tested")


@pytest.mark.parametrize(
    "label, show_label, labelled",
    [
        ("car", True, True),
        ("car", "yes", True),
        ("car", False, False),
        ("car", 0, False),
        ("car", [], False),
        ("", True, False),
        # the label's length is taken first: an empty label never tests the switch
        ("", Falsy(), False),
        ((), Falsy(), False),
        (["a"], True, True),
    ],
)
def test_circle_label_needs_text_and_switch(renderer, surface, put_text_calls, label, show_label, labelled):
    renderer.represent_circle(surface, (10, 20, 30, 40), show_label=show_label, label=label)
    assert len(put_text_calls) == int(labelled)
    assert len(surface.ops("ellipse")) == 1


def test_circle_label_switch_errors_after_the_circle(renderer, surface, put_text_calls):
    with pytest.raises(ZeroDivisionError):
        renderer.represent_circle(surface, (10, 20, 30, 40), show_label=Falsy(), label="car")
    assert len(surface.ops("ellipse")) == 1
    assert put_text_calls == []


def test_circle_label_without_length_fails_after_the_circle(renderer, surface, put_text_calls):
    with pytest.raises(TypeError):
        renderer.represent_circle(surface, (10, 20, 30, 40), label=7)
    assert len(surface.ops("ellipse")) == 1
    assert put_text_calls == []


@pytest.mark.parametrize(
    "tlwh",
    [
        pytest.param(("a", "b", "c", "d"), id="strings"),
        pytest.param((1, 2, "3", 4), id="str-width"),
        pytest.param((None, 2, 3, 4), id="none-left"),
        pytest.param((1, 2, 3, None), id="none-height"),
    ],
)
@pytest.mark.parametrize("show_border", [True, False])
def test_circle_computes_geometry_before_border_test(renderer, surface, put_text_calls, tlwh, show_border):
    with pytest.raises(TypeError):
        renderer.represent_circle(surface, tlwh, show_border=show_border, label="car")
    assert surface.ops() == []
    assert put_text_calls == []


# The box each marker accepts and refuses: test_rect_marker.py, for all three markers.


@pytest.mark.parametrize("method, max_positional", [("represent_circle", 10), ("represent_point", 11)])
def test_markers_take_a_bounded_number_of_positionals(
    renderer, surface, put_text_calls, method, max_positional
):
    tail = [True, (1, 2, 3, 255), 1, None, False, "", (1, 1, 1, 255), (2, 2, 2, 255), (0.5, 0.5)]
    args = [surface, (0, 0, 4, 4), *tail][:max_positional]
    assert getattr(renderer, method)(*args) is None
    with pytest.raises(TypeError):
        getattr(renderer, method)(*args, "extra")
    assert len(surface.ops()) == 1


class SurfaceFailure(Exception):
    pass


def test_circle_passes_surface_and_text_errors_through(vo, renderer, monkeypatch):
    class Broken(RecordingDraw):
        def ellipse(self, *args, **kwargs):
            raise SurfaceFailure

    with pytest.raises(SurfaceFailure):
        renderer.represent_circle(Broken(), (0, 0, 4, 4), label="a")

    def failing_put_text(**kwargs):
        raise SurfaceFailure

    monkeypatch.setattr(vo.utils, "put_text", failing_put_text)
    surface = RecordingDraw()
    with pytest.raises(SurfaceFailure):
        renderer.represent_circle(surface, (0, 0, 4, 4), label="a")
    assert len(surface.ops("ellipse")) == 1


# --------------------------------------------------------------------------
# Point marker
# --------------------------------------------------------------------------


class CircleSpy:
    """Builds a renderer subclass whose circle marker only records its calls."""

    def __init__(self, vo):
        calls = self.calls = []

        class Spy(vo.VizObjectDraw):
            def represent_circle(self, *args, **kwargs):
                calls.append((args, kwargs))
                return "ignored"

        self.renderer = Spy((255, 0, 0, 255), 1, 15)


@pytest.fixture
def spy(vo):
    return CircleSpy(vo)


# tlwh, thickness, ref_pos, the anchor point
POINT_ANCHORS = [
    pytest.param((10, 20, 30, 40), 3, (0.5, 0.5), (25, 40), id="centre"),
    pytest.param((10, 20, 30, 40), 3, (0.5, 1.0), (25, 60), id="bottom-middle"),
    pytest.param((10, 20, 30, 40), 3, (0, 0), (10, 20), id="top-left"),
    pytest.param((10, 20, 30, 40), 3, (1, 1), (40, 60), id="bottom-right"),
    pytest.param((10, 20, 30, 40), 3, (-1, 2), (-20, 100), id="outside-box"),
    pytest.param((0, 0, 51.8, 10), 1, (0.5, 0.5), (25, 5), id="truncates-25.9"),
    # -2.5 truncates toward zero to -2, not down to -3
    pytest.param((-5, -5, 5, 5), 1, (0.5, 0.5), (-2, -2), id="truncates-toward-zero"),
    pytest.param((-5.0, 3.0, 0.0, 0.0), 2, (0.5, 0.5), (-5, 3), id="float-box"),
    pytest.param((i64(10), i64(20), i64(30), i64(40)), 3, (f64(0.5), f64(0.5)), (25, 40), id="numpy-scalars"),
    pytest.param((10**17 + 1, 0, 4, 4), 1, (0, 1), (10**17 + 1, 4), id="exact-big-int"),
]


@pytest.mark.parametrize("tlwh, thickness, ref_pos, anchor", POINT_ANCHORS)
def test_point_builds_square_box_beside_anchor(spy, surface, tlwh, thickness, ref_pos, anchor):
    result = spy.renderer.represent_point(surface, tlwh, thickness=thickness, ref_pos=ref_pos)

    assert result is None
    ((args, kwargs),) = spy.calls
    assert args == ()
    cx, cy = anchor
    r = thickness
    assert_same_numbers(kwargs["tlwh"], [cx - r, cy - r, r, r])


@pytest.mark.parametrize("tlwh, thickness, ref_pos, anchor", POINT_ANCHORS)
def test_point_draws_disc_through_circle_marker(renderer, surface, tlwh, thickness, ref_pos, anchor):
    outline = (0, 0, 255, 255)
    renderer.represent_point(surface, tlwh, outline_color=outline, thickness=thickness, ref_pos=ref_pos)

    kwargs = only_ellipse(surface)
    cx, cy = anchor
    r = thickness
    assert_same_numbers(kwargs["xy"], (cx - 2 * r + r // 2, cy - 2 * r + r // 2, cx + r // 2, cy + r // 2))
    assert kwargs["fill"] is outline
    assert kwargs["outline"] is outline
    assert kwargs["width"] is thickness


def test_point_with_unit_thickness_sits_one_pixel_up_left(renderer, surface):
    renderer.represent_point(surface, (10, 20, 30, 40))  # anchor (25, 40), thickness 1
    xy = only_ellipse(surface)["xy"]
    # a radius-1 disc centred at (24, 39)
    assert xy == (23, 38, 25, 40)
    assert ((xy[0] + xy[2]) / 2, (xy[1] + xy[3]) / 2) == (24, 39)


def test_point_hands_every_argument_on_by_keyword(spy, surface):
    outline, fill, show_border, show_label = object(), object(), object(), object()
    label, text_color, bg = object(), object(), object()
    spy.renderer.represent_point(
        surface,
        (10, 20, 30, 40),
        show_border,
        outline,
        3,
        fill,
        show_label,
        label,
        text_color,
        bg,
        (0.5, 0.5),
    )

    ((args, kwargs),) = spy.calls
    assert args == ()
    assert list(kwargs) == MARKER_KEYWORDS
    assert kwargs["draw"] is surface
    assert kwargs["show_border"] is show_border
    assert kwargs["outline_color"] is outline
    assert kwargs["thickness"] == 3
    # the dot is filled with its outline colour; fill_color is ignored
    assert kwargs["fill_color"] is outline
    assert kwargs["show_label"] is show_label
    assert kwargs["label"] is label
    assert kwargs["label_color"] is text_color
    assert kwargs["label_bg_color"] is bg


def test_point_uses_thickness_object_itself_as_radius(spy, surface):
    thickness = 2.5
    spy.renderer.represent_point(surface, (10, 20, 30, 40), thickness=thickness)
    ((_, kwargs),) = spy.calls
    assert kwargs["tlwh"] == [22.5, 37.5, 2.5, 2.5]
    assert kwargs["tlwh"][2] is thickness and kwargs["tlwh"][3] is thickness
    assert kwargs["thickness"] is thickness


def test_point_defaults(vo, spy, surface):
    spy.renderer.represent_point(surface, (10, 20, 30, 40))
    ((_, kwargs),) = spy.calls
    assert kwargs["tlwh"] == [24, 39, 1, 1]
    assert kwargs["show_border"] is True
    assert kwargs["outline_color"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR
    assert kwargs["fill_color"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR
    assert kwargs["thickness"] == 1
    assert kwargs["show_label"] is False
    assert kwargs["label"] == ""
    assert kwargs["label_color"] is vo.utils.DEFAULT_LABEL_COLOR
    assert kwargs["label_bg_color"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR


def test_subclass_circle_marker_receives_every_dot(spy, surface):
    boxes = [(0, 0, 10, 10), (100, 50, 20, 20), (300, 200, 4, 8)]
    for box in boxes:
        spy.renderer.represent_point(surface, box, thickness=2)
    assert [kwargs["tlwh"] for _, kwargs in spy.calls] == [[3, 3, 2, 2], [108, 58, 2, 2], [300, 202, 2, 2]]
    assert surface.ops() == []


class Subscriptable:
    """Two fractions readable only by subscription; records the indices read."""

    def __init__(self, fx, fy):
        self.values = {0: fx, 1: fy}
        self.reads = []

    def __getitem__(self, index):
        self.reads.append(index)
        return self.values[index]


@pytest.mark.parametrize(
    "ref_pos",
    [
        pytest.param((0.5, 1.0), id="tuple"),
        pytest.param([0.5, 1.0], id="list"),
        pytest.param(np.array([0.5, 1.0]), id="ndarray"),
        pytest.param({0: 0.5, 1: 1.0}, id="mapping"),
        pytest.param((0.5, 1.0, "ignored"), id="longer-tuple"),
    ],
)
def test_point_reads_ref_pos_by_subscription(spy, surface, ref_pos):
    spy.renderer.represent_point(surface, (10, 20, 30, 40), thickness=3, ref_pos=ref_pos)
    ((_, kwargs),) = spy.calls
    assert kwargs["tlwh"] == [22, 57, 3, 3]


def test_point_reads_ref_pos_x_then_y_once_each(spy, surface):
    ref = Subscriptable(0.5, 0.5)
    spy.renderer.represent_point(surface, (10, 20, 30, 40), ref_pos=ref)
    assert ref.reads == [0, 1]


@pytest.mark.parametrize(
    "tlwh, ref_pos, error",
    [
        pytest.param((10, 20, 30, 40), (0.5,), IndexError, id="one-fraction"),
        pytest.param((10, 20, 30, 40), (), IndexError, id="no-fraction"),
        pytest.param((10, 20, 30, 40), None, TypeError, id="ref-none"),
        pytest.param((10, 20, 30, 40), 0.5, TypeError, id="ref-scalar"),
        pytest.param((10, 20, 30, 40), ("a", 0.5), TypeError, id="ref-string"),
        pytest.param((math.nan, 20, 30, 40), (0.5, 0.5), ValueError, id="nan-left"),
        pytest.param((10, 20, 30, math.nan), (0.5, 0.5), ValueError, id="nan-height"),
        pytest.param((10, 20, 30, 40), (0.5, math.nan), ValueError, id="nan-fraction"),
        pytest.param((math.inf, 20, 30, 40), (0.5, 0.5), OverflowError, id="inf-left"),
        pytest.param((10, 20, 30, -math.inf), (0.5, 0.5), OverflowError, id="minus-inf-height"),
        pytest.param((10, 20, 30, 40), (math.inf, 0.5), OverflowError, id="inf-fraction"),
        pytest.param(("10", 20, 30, 40), (0.5, 0.5), TypeError, id="string-left"),
    ],
)
def test_point_rejects_anchor_it_cannot_compute(renderer, surface, put_text_calls, tlwh, ref_pos, error):
    with pytest.raises(error):
        renderer.represent_point(surface, tlwh, show_label=True, label="car", ref_pos=ref_pos)
    assert surface.ops() == []
    assert put_text_calls == []


def test_point_rejects_thickness_without_arithmetic(renderer, surface):
    with pytest.raises(TypeError):
        renderer.represent_point(surface, (10, 20, 30, 40), thickness="3")
    assert surface.ops() == []


@pytest.mark.parametrize("thickness", [1, 2, 3, 4])
@pytest.mark.parametrize("show_border", [True, False])
def test_point_label_position(renderer, surface, put_text_calls, thickness, show_border):
    cx, cy = 25, 40
    r = thickness
    renderer.represent_point(
        surface, (10, 20, 30, 40), show_border=show_border, thickness=r, show_label=True, label="7"
    )

    ((_, text_kwargs),) = put_text_calls
    top = cy - r if show_border else cy - r + r // 2
    assert text_kwargs["pos"] == (cx - r + r // 2, top)
    assert text_kwargs["text"] == "7"
    assert text_kwargs["font"] is renderer.default_font
    assert len(surface.ops("ellipse")) == int(show_border)


@pytest.mark.parametrize("kwargs", [{}, {"show_label": False}, {"show_label": True, "label": ""}])
def test_point_label_off_by_default(renderer, surface, put_text_calls, kwargs):
    renderer.represent_point(surface, (10, 20, 30, 40), **{"label": "car", **kwargs})
    assert put_text_calls == []
    assert len(surface.ops("ellipse")) == 1
