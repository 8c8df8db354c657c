"""Trace mapping (trace_to_pts) and the trace polyline (draw_trace_line).

A trace is a track's list of recent tlwh boxes. Each box becomes one integer
pixel point at the reference position inside it; a box both narrower and lower
than one unit is taken as a fraction of the image and scaled. The polyline joins
the last few points with one straight segment per pair.
"""

import collections
import math

import numpy as np
import pytest
from recording import Recorder, RecordingDraw

IMG = (640, 480)


def assert_points(got, expected):
    assert type(got) is list
    assert got == expected
    for point in got:
        assert type(point) is tuple and len(point) == 2
        assert all(type(c) is int for c in point), point


# --------------------------------------------------------------------------
# trace_to_pts
# --------------------------------------------------------------------------

WORKED_EXAMPLES = [
    pytest.param((0.5, 0.5, 0.25, 0.5), (0.5, 0.5), (400, 360), id="normalised-centre"),
    pytest.param((0.1, 0.2, 0.3, 0.4), (0.5, 0.5), (160, 192), id="normalised-small"),
    pytest.param((100, 50, 40, 20), (0.5, 1.0), (120, 70), id="pixels-bottom-middle"),
    pytest.param((10, 10, 5, 5), (0.5, 0.5), (12, 12), id="pixels-truncated"),
    pytest.param((0.25, 0.25, 0.5, 0.5), (1, 1), (480, 360), id="normalised-bottom-right"),
    pytest.param((10, 20, 30, 40), (0, 0), (10, 20), id="top-left"),
    pytest.param((10, 20, 30, 40), (1, 1), (40, 60), id="bottom-right"),
    # exactly 1.0 is a pixel size: only sizes strictly below one are fractions
    pytest.param((0, 0, 1.0, 0.5), (0.5, 0.5), (0, 0), id="width-one-is-pixels"),
    pytest.param((0.5, 0.5, 1.0, 0.5), (0.5, 0.5), (1, 0), id="width-one-not-scaled"),
    pytest.param((0.5, 0.5, 0.5, 1.0), (0.5, 0.5), (0, 1), id="height-one-not-scaled"),
    pytest.param((0.5, 0.5, 0.5, 2), (0.5, 0.5), (0, 1), id="tall-fraction-is-pixels"),
    # the rule looks at width and height only: this box lies far outside the image
    pytest.param(
        (300, 200, 0.5, 0.5), (0.5, 0.5), (int(300.25 * 640), int(200.25 * 480)), id="tiny-pixel-box-scaled"
    ),
    pytest.param((-10, 0, 5, 4), (0.5, 0.5), (-7, 2), id="negative-truncates-toward-zero"),
    pytest.param((-0.01, 0.0, 0.0, 0.0), (0.5, 0.5), (-6, 0), id="normalised-negative-toward-zero"),
    pytest.param((0, 0, 0.0, 0.0), (0.5, 0.5), (0, 0), id="zero-size"),
    pytest.param((0.5, 0.5, 0, 0), (0.5, 0.5), (320, 240), id="normalised-int-size"),
    pytest.param((0.5, 0.5, 0.5, 0.5), (-1, 3), (0, 960), id="ref-outside-box"),
]


@pytest.mark.parametrize("box, ref_pos, point", WORKED_EXAMPLES)
def test_box_maps_to_reference_point(vo, box, ref_pos, point):
    assert_points(vo.trace_to_pts([box], IMG, ref_pos), [point])


def test_default_reference_is_box_centre(vo):
    assert_points(vo.trace_to_pts([(10, 10, 5, 5), (0.1, 0.2, 0.3, 0.4)], IMG), [(12, 12), (160, 192)])


def test_normalised_point_is_placed_before_it_is_scaled(vo):
    # placed then scaled: (0.375 + 0.125) * 4 = 2.  Scaling the corner and
    # size first and truncating would give int(1.5) + 1.0 * 0.5 -> 1.
    assert_points(vo.trace_to_pts([(0.375, 0.375, 0.25, 0.25)], (4, 4)), [(2, 2)])


def test_mixed_units_in_one_trace(vo):
    trace = [(0.5, 0.5, 0.25, 0.5), (100, 50, 40, 20), (0.1, 0.2, 0.3, 0.4), (300, 200, 0.5, 0.5)]
    assert_points(vo.trace_to_pts(trace, IMG), [(400, 360), (120, 60), (160, 192), (192160, 96120)])


@pytest.mark.parametrize(
    "box, ref_pos, point",
    [
        pytest.param((3, 4, 10, 20), (0, 1), (3, 24), id="small"),
        # a float step would lose the trailing 1
        pytest.param(
            (10**17 + 1, 10**18 + 1, 2, 2), (0, 1), (10**17 + 1, 10**18 + 3), id="beyond-float-precision"
        ),
        pytest.param((-(10**17) - 1, 0, 3, 3), (1, 0), (-(10**17) + 2, 0), id="negative-big"),
    ],
)
def test_integer_only_input_stays_exact(vo, box, ref_pos, point):
    assert_points(vo.trace_to_pts([box], IMG, ref_pos), [point])


def gen_box(values):
    yield from values


BOX_FORMS = [
    pytest.param(tuple, id="tuples"),
    pytest.param(list, id="lists"),
    pytest.param(gen_box, id="generators"),
    pytest.param(lambda v: np.array(v, dtype=np.float64), id="float64-rows"),
    pytest.param(lambda v: np.array(v, dtype=np.float32), id="float32-rows"),
    pytest.param(lambda v: collections.deque(v), id="deques"),
]


@pytest.mark.parametrize("make_box", BOX_FORMS)
def test_box_forms_give_same_points(vo, make_box):
    boxes = [(0.5, 0.5, 0.25, 0.5), (100, 50, 40, 20), (-10, 0, 5, 4)]
    trace = [make_box(b) for b in boxes]
    assert_points(vo.trace_to_pts(trace, IMG), [(400, 360), (120, 60), (-7, 2)])


@pytest.mark.parametrize(
    "make_trace",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(iter, id="iterator"),
        pytest.param(lambda boxes: (b for b in boxes), id="generator"),
        pytest.param(lambda boxes: np.array(boxes), id="2d-array"),
        pytest.param(lambda boxes: np.array(boxes, dtype=np.int64), id="int-2d-array"),
    ],
)
def test_trace_containers_give_same_points(vo, make_trace):
    boxes = [(100, 50, 40, 20), (10, 10, 5, 5), (-10, 0, 5, 4)]
    assert_points(vo.trace_to_pts(make_trace(boxes), IMG), [(120, 60), (12, 12), (-7, 2)])


class Pair:
    """Two values that can only be iterated."""

    def __init__(self, *values):
        self.values = values

    def __iter__(self):
        return iter(self.values)


@pytest.mark.parametrize(
    "img_sz, ref_pos",
    [
        pytest.param((640, 480), (0.5, 0.5), id="tuples"),
        pytest.param([640, 480], [0.5, 0.5], id="lists"),
        pytest.param(np.array([640, 480]), np.array([0.5, 0.5]), id="arrays"),
        pytest.param(
            (np.int32(640), np.float64(480)), (np.float32(0.5), np.float64(0.5)), id="numpy-scalars"
        ),
        pytest.param(Pair(640, 480), {0: 0.5, 1: 0.5}, id="iterable-and-mapping"),
    ],
)
def test_size_and_reference_forms_give_same_points(vo, img_sz, ref_pos):
    trace = [(0.5, 0.5, 0.25, 0.5), (100, 50, 40, 20)]
    assert_points(vo.trace_to_pts(trace, img_sz, ref_pos), [(400, 360), (120, 60)])


def test_arguments_by_keyword(vo):
    got = vo.trace_to_pts(ref_pos=(0, 0), img_sz=[640, 480], trace=[(0.5, 0.25, 0.1, 0.1)])
    assert_points(got, [(320, 120)])


class CountingRef:
    """A reference position that records each index read."""

    def __init__(self, fx=0.5, fy=0.5):
        self.values = (fx, fy)
        self.reads = []

    def __getitem__(self, index):
        self.reads.append(index)
        return self.values[index]


def test_reference_position_read_afresh_for_every_box(vo):
    ref = CountingRef()
    vo.trace_to_pts([(0, 0, 2, 2)] * 3, IMG, ref)
    assert ref.reads == [0, 1, 0, 1, 0, 1]


@pytest.mark.parametrize("ref_pos", [None, (), (0.5,), 0.5, CountingRef()])
def test_empty_trace_never_reads_reference_position(vo, ref_pos):
    result = vo.trace_to_pts([], IMG, ref_pos)
    assert result == [] and type(result) is list
    if isinstance(ref_pos, CountingRef):
        assert ref_pos.reads == []


def test_each_call_returns_a_new_list(vo):
    first = vo.trace_to_pts([], IMG)
    first.append("x")
    assert vo.trace_to_pts([], IMG) == []


@pytest.mark.parametrize(
    "img_sz, error",
    [
        pytest.param((640,), ValueError, id="one-value"),
        pytest.param((640, 480, 3), ValueError, id="three-values"),
        pytest.param([], ValueError, id="empty"),
        pytest.param(640, TypeError, id="scalar"),
        pytest.param(None, TypeError, id="none"),
    ],
)
@pytest.mark.parametrize("trace", [[], [(0, 0, 2, 2)]], ids=["empty-trace", "one-box"])
def test_bad_image_size_fails_before_any_box(vo, img_sz, error, trace):
    with pytest.raises(error):
        vo.trace_to_pts(trace, img_sz)


@pytest.mark.parametrize(
    "trace, error",
    [
        pytest.param([(1, 2, 3)], ValueError, id="three-values"),
        pytest.param([(1, 2, 3, 4, 5)], ValueError, id="five-values"),
        pytest.param([(0, 0, 2, 2), (1, 2)], ValueError, id="short-after-good"),
        pytest.param([gen_box((1, 2, 3, 4, 5))], ValueError, id="long-generator"),
        pytest.param([np.zeros(3)], ValueError, id="short-row"),
        pytest.param([(0, 0, 2, 2), 7], TypeError, id="scalar-box"),
        pytest.param([None], TypeError, id="none-box"),
        pytest.param(None, TypeError, id="none-trace"),
        pytest.param(7, TypeError, id="scalar-trace"),
        pytest.param([("a", 0, 2, 2)], TypeError, id="string-coordinate"),
        pytest.param([(0, 0, "2", 2)], TypeError, id="string-size"),
    ],
)
def test_malformed_trace_fails(vo, trace, error):
    with pytest.raises(error):
        vo.trace_to_pts(trace, IMG)


@pytest.mark.parametrize(
    "ref_pos, error",
    [
        (None, TypeError),
        (0.5, TypeError),
        ((), IndexError),
        ((0.5,), IndexError),
    ],
)
def test_bad_reference_position_fails_at_first_box(vo, ref_pos, error):
    with pytest.raises(error):
        vo.trace_to_pts([(0, 0, 2, 2)], IMG, ref_pos)


@pytest.mark.parametrize(
    "box, error",
    [
        pytest.param((math.nan, 0, 5, 5), ValueError, id="nan-pixel-x"),
        pytest.param((0.1, math.nan, 0.5, 0.5), ValueError, id="nan-normalised-y"),
        # NaN is not below 1.0, so the box counts as pixels; the point is still NaN
        pytest.param((0, 0, math.nan, 0.5), ValueError, id="nan-width"),
        pytest.param((math.inf, 0, 5, 5), OverflowError, id="inf-pixel-x"),
        pytest.param((0, -math.inf, 5, 5), OverflowError, id="minus-inf-y"),
        pytest.param((math.inf, 0, 0.5, 0.5), OverflowError, id="inf-normalised"),
    ],
)
def test_non_finite_coordinates_fail(vo, box, error):
    with pytest.raises(error):
        vo.trace_to_pts([(0, 0, 2, 2), box], IMG)


def test_infinite_image_size_overflows_normalised_box(vo):
    with pytest.raises(OverflowError):
        vo.trace_to_pts([(0.5, 0.5, 0.1, 0.1)], (math.inf, 480))
    # a pixel box never multiplies by the image size
    assert_points(vo.trace_to_pts([(10, 10, 5, 5)], (math.inf, math.nan)), [(12, 12)])


# --------------------------------------------------------------------------
# draw_trace_line
# --------------------------------------------------------------------------


def segments(surface):
    """The xy of every line call, checking each call's shape on the way."""
    out = []
    for name, args, kwargs in surface.ops():
        assert name == "line"
        assert args == ()
        assert list(kwargs) == ["xy", "fill", "width"]
        xy = kwargs["xy"]
        assert type(xy) is list and len(xy) == 2
        for point in xy:
            assert type(point) is tuple and len(point) == 2
            assert all(type(c) is int for c in point)
        out.append(xy)
    return out


def row_trace(n):
    """n pixel boxes whose centres are (10 * i + 1, 1), i = 0 .. n - 1."""
    return [(10 * i, 0, 2, 2) for i in range(n)]


def joined(points):
    return [[a, b] for a, b in zip(points, points[1:])]


def test_draws_one_segment_per_consecutive_pair(renderer, surface):
    colour, width = object(), object()
    trace = [(0, 0, 10, 10), (10, 10, 10, 10), (0.5, 0.5, 0.25, 0.5)]
    result = renderer.draw_trace_line(surface, trace, colour, width)

    assert result is None
    assert segments(surface) == [[(5, 5), (15, 15)], [(15, 15), (400, 360)]]
    for _, _, kwargs in surface.ops():
        assert kwargs["fill"] is colour
        assert kwargs["width"] is width


CENTRES = [(10 * i + 1, 1) for i in range(12)]


@pytest.mark.parametrize(
    "limit, kept",
    [
        pytest.param(10, CENTRES[2:], id="last-ten-of-twelve"),
        pytest.param(12, CENTRES, id="exactly-all"),
        pytest.param(50, CENTRES, id="more-than-trace"),
        pytest.param(2, CENTRES[-2:], id="last-two"),
        pytest.param(1, CENTRES[-1:], id="one-point-no-segment"),
        pytest.param(0, CENTRES, id="zero-keeps-all"),
        pytest.param(-2, CENTRES[2:], id="minus-two-drops-first-two"),
        pytest.param(-5, CENTRES[5:], id="minus-five"),
        pytest.param(np.int64(3), CENTRES[-3:], id="numpy-int"),
        pytest.param(True, CENTRES[-1:], id="bool-is-one"),
    ],
)
def test_limit_keeps_the_tail_of_the_trace(renderer, surface, limit, kept):
    renderer.draw_trace_line(surface, row_trace(12), (1, 2, 3, 255), 1, limit=limit)
    assert segments(surface) == joined(kept)


def test_default_limit_is_ten(renderer, surface):
    renderer.draw_trace_line(surface, row_trace(12), (1, 2, 3, 255), 1)
    got = segments(surface)
    assert len(got) == 9
    assert got == joined(CENTRES[2:])


@pytest.mark.parametrize("limit", [None, 2.0, "3", (1,)])
def test_limit_that_is_no_slice_start_fails(renderer, surface, limit):
    with pytest.raises(TypeError):
        renderer.draw_trace_line(surface, row_trace(4), (1, 2, 3, 255), 1, limit=limit)
    assert surface.ops() == []


@pytest.mark.parametrize(
    "trace, error",
    [
        pytest.param([(1, 2, 3)] + row_trace(12), ValueError, id="short-box-first"),
        pytest.param([(math.nan, 0, 5, 5)] + row_trace(12), ValueError, id="nan-box-first"),
        pytest.param([None] + row_trace(12), TypeError, id="none-box-first"),
    ],
)
def test_whole_trace_is_mapped_before_the_limit(renderer, surface, trace, error):
    with pytest.raises(error):
        renderer.draw_trace_line(surface, trace, (1, 2, 3, 255), 1, limit=2)
    assert surface.ops() == []


@pytest.mark.parametrize("trace", [pytest.param([], id="empty"), pytest.param(row_trace(1), id="one-box")])
def test_fewer_than_two_points_draw_nothing(renderer, surface, trace):
    assert renderer.draw_trace_line(surface, trace, (1, 2, 3, 255), 1) is None
    assert surface.ops() == []


def test_trace_none_fails_before_drawing(renderer, surface):
    with pytest.raises(TypeError):
        renderer.draw_trace_line(surface, None, (1, 2, 3, 255), 1)
    assert surface.ops() == []


def test_equal_consecutive_points_still_drawn(renderer, surface):
    renderer.draw_trace_line(surface, [(0, 0, 2, 2), (0, 0, 2, 3), (4, 4, 2, 2)], (1, 2, 3, 255), 1)
    assert segments(surface) == [[(1, 1), (1, 1)], [(1, 1), (5, 5)]]


def test_line_colour_none_uses_border_colour_read_at_call_time(renderer, surface):
    renderer.border_color = colour = (9, 8, 7, 255)
    renderer.draw_trace_line(surface, row_trace(2), None, 3)
    ((_, _, kwargs),) = surface.ops()
    assert kwargs["fill"] is colour
    assert kwargs["width"] == 3


@pytest.mark.parametrize("colour", [0, "", (), False, "red"])
def test_line_colour_given_is_used_even_when_falsy(renderer, surface, colour):
    del renderer.border_color  # must not be needed
    renderer.draw_trace_line(surface, row_trace(2), colour, 1)
    ((_, _, kwargs),) = surface.ops()
    assert kwargs["fill"] is colour


def test_border_colour_is_read_only_after_mapping(renderer, surface):
    del renderer.border_color
    with pytest.raises(ValueError):
        renderer.draw_trace_line(surface, [(1, 2, 3)], None, 1)
    with pytest.raises(AttributeError):
        renderer.draw_trace_line(surface, row_trace(2), None, 1)
    assert surface.ops() == []


def test_trace_to_pts_looked_up_at_each_call(vo, renderer, surface, monkeypatch):
    trace, ref = object(), object()
    renderer.draw_trace_line(surface, row_trace(2), (1, 2, 3, 255), 1)
    assert segments(surface) == [[(1, 1), (11, 1)]]

    stand_in = Recorder(result=[(1.9, 2.2), [-3.7, 4], (np.int64(5), np.float64(6.5))])
    monkeypatch.setattr(vo, "trace_to_pts", stand_in)
    surface = RecordingDraw(size=(320, 200, 4))
    renderer.draw_trace_line(surface, trace, (1, 2, 3, 255), 1, ref, 5)

    ((args, kwargs),) = stand_in.calls
    assert args == ()
    assert list(kwargs) == ["trace", "img_sz", "ref_pos"]
    assert kwargs["trace"] is trace
    assert kwargs["ref_pos"] is ref
    assert type(kwargs["img_sz"]) is list and kwargs["img_sz"] == [320, 200]
    # each coordinate goes through int(): truncation toward zero
    assert segments(surface) == [[(1, 2), (-3, 4)], [(-3, 4), (5, 6)]]


def test_default_reference_position_is_handed_on(vo, renderer, surface, monkeypatch):
    stand_in = Recorder(result=[])
    monkeypatch.setattr(vo, "trace_to_pts", stand_in)
    renderer.draw_trace_line(surface, [], None, 1)
    ref_pos = stand_in.calls[0][1]["ref_pos"]
    assert ref_pos == (0.5, 0.5)
    assert ref_pos is vo.VizObjectDraw.draw_trace_line.__defaults__[0]


class SharedTail(list):
    """Mapped points whose tail is one list shared with whoever holds it."""

    def __getitem__(self, index):
        return self.shared if isinstance(index, slice) else super().__getitem__(index)


class Shrinking(RecordingDraw):
    """Removes the last point of `points` at every line it records."""

    def line(self, *args, **kwargs):
        super().line(*args, **kwargs)
        self.points.pop()


def test_points_removed_while_drawing_end_the_trace_as_indexing_does(vo, renderer, monkeypatch):
    mapped = SharedTail()
    mapped.shared = [(0, 0), (True, 1), (2, 2), (3, 3)]
    monkeypatch.setattr(vo, "trace_to_pts", Recorder(result=mapped))
    surface = Shrinking()
    surface.points = mapped.shared
    with pytest.raises(IndexError, match="list index out of range"):
        renderer.draw_trace_line(surface, [], None, 1, limit=4)
    # int(True) is the int 1; the second segment's end was removed by the first line
    assert segments(surface) == [[(0, 0), (1, 1)], [(1, 1), (2, 2)]]


@pytest.mark.parametrize(
    "result, expected",
    [
        pytest.param(((0, 0), (1, 1), (2, 2)), [[(1, 1), (2, 2)]], id="tuple-of-points"),
        pytest.param([(0, 0)], [], id="one-point"),
    ],
)
def test_mapped_points_are_sliced_then_joined(vo, renderer, surface, monkeypatch, result, expected):
    monkeypatch.setattr(vo, "trace_to_pts", Recorder(result=result))
    renderer.draw_trace_line(surface, [], None, 1, limit=2)
    assert segments(surface) == expected


@pytest.mark.parametrize(
    "size, points",
    [
        pytest.param((640, 480), [(320, 240), (64, 48)], id="pair"),
        pytest.param([200, 100], [(100, 50), (20, 10)], id="list"),
        pytest.param((200, 100, 3), [(100, 50), (20, 10)], id="extra-entries-ignored"),
    ],
)
def test_normalised_trace_scaled_by_surface_size(renderer, size, points):
    surface = RecordingDraw(size=size)
    renderer.draw_trace_line(surface, [(0.5, 0.5, 0.0, 0.0), (0.1, 0.1, 0.0, 0.0)], None, 1)
    assert segments(surface) == [points]


class NoSize:
    pass


@pytest.mark.parametrize(
    "im, error",
    [
        pytest.param(None, AttributeError, id="im-without-size"),
        pytest.param(NoSize(), AttributeError, id="object-without-size"),
    ],
)
def test_surface_size_is_read_even_for_an_empty_trace(renderer, im, error):
    surface = RecordingDraw()
    surface.im = im
    with pytest.raises(error):
        renderer.draw_trace_line(surface, [], None, 1)


@pytest.mark.parametrize(
    "size, error",
    [
        pytest.param((640,), ValueError, id="one-entry"),
        pytest.param((), ValueError, id="no-entries"),
        pytest.param(640, TypeError, id="not-sliceable"),
    ],
)
def test_bad_surface_size_fails_even_for_an_empty_trace(renderer, size, error):
    with pytest.raises(error):
        renderer.draw_trace_line(RecordingDraw(size=size), [], None, 1)


def test_surface_without_im_fails(renderer):
    class Bare:
        def line(self, **kwargs):
            raise AssertionError("drew without a size")

    with pytest.raises(AttributeError):
        renderer.draw_trace_line(Bare(), [], None, 1)


class LineFailure(Exception):
    pass


def test_line_failure_keeps_earlier_segments(renderer):
    class FailsOnSecond(RecordingDraw):
        def line(self, *args, **kwargs):
            if self.calls:
                raise LineFailure
            super().line(*args, **kwargs)

    surface = FailsOnSecond()
    with pytest.raises(LineFailure):
        renderer.draw_trace_line(surface, row_trace(4), None, 1)
    assert segments(surface) == [[(1, 1), (11, 1)]]


def test_all_arguments_by_keyword(renderer, surface):
    renderer.draw_trace_line(
        limit=3, ref_pos=(0, 0), thickness=2, line_color=None, trace=row_trace(5), draw=surface
    )
    assert segments(surface) == joined([(20, 0), (30, 0), (40, 0)])
