"""The rectangle marker: what it hands to the drawing surface and to put_text.

The box every marker takes (rectangle, circle, point) is tested here for all three.
"""

import itertools
import types

import numpy as np
import pytest
from recording import Recorder, RecordingDraw

SHAPE_KEYS = ["xy", "fill", "outline", "width"]
LABEL_KEYS = ["font", "draw", "pos", "text", "text_color", "show_bg", "bg_thickness", "bg_color"]


def typed(value):
    """A value with the types of all its parts, so 2 and 2.0 compare unequal."""
    if isinstance(value, (list, tuple)):
        return type(value), [typed(v) for v in value]
    return type(value), value


@pytest.fixture
def timeline(monkeypatch, vo, surface):
    """Labels recorded on the surface's own list, so shapes and labels share one order."""

    def put_text(*args, **kwargs):
        surface.calls.append(("put_text", args, kwargs))
        return (0, 0, 1, 1)

    monkeypatch.setattr(vo.utils, "put_text", put_text)
    return surface.calls


# --- what is drawn -----------------------------------------------------------


@pytest.mark.parametrize(
    "tlwh, show_border, xy, pos",
    [
        ((10, 20, 30, 40), True, [(10, 20), (40, 60)], (10, 20)),
        ((10, 20, 30, 40), False, None, (25, 40)),
        ((0, 0, 5, 7), False, None, (2, 3)),
        ((0.0, 0.0, 5.0, 7.0), False, None, (2.0, 3.0)),
        ((0, 0, -5, 7), False, None, (-3, 3)),
        ((1.5, 2.5, 3.0, 4.0), True, [(1.5, 2.5), (4.5, 6.5)], (1.5, 2.5)),
        ((1, 2.5, 3, 4), False, None, (2, 4.5)),
        ((-10, -20, 4, 6), True, [(-10, -20), (-6, -14)], (-10, -20)),
        (
            (np.int64(4), np.int64(6), np.int64(8), np.int64(10)),
            True,
            [(np.int64(4), np.int64(6)), (np.int64(12), np.int64(16))],
            (np.int64(4), np.int64(6)),
        ),
        (
            (np.float32(1), np.float32(2), np.float32(5), np.float32(7)),
            False,
            None,
            (np.float32(3), np.float32(5)),
        ),
    ],
    ids=[
        "box",
        "no-border",
        "odd-size",
        "floats",
        "negative-width",
        "float-border",
        "mixed",
        "off-image",
        "numpy-int",
        "numpy-float",
    ],
)
def test_shape_and_label_position(renderer, surface, timeline, tlwh, show_border, xy, pos):
    result = renderer.represent_rect(surface, list(tlwh), show_border=show_border, label="car")

    assert result is None
    shapes = [c for c in timeline if c[0] == "rectangle"]
    if xy is None:
        assert shapes == []
    else:
        assert len(shapes) == 1
        assert typed(shapes[0][2]["xy"]) == typed(xy)
    labels = [c for c in timeline if c[0] == "put_text"]
    assert len(labels) == 1
    assert typed(labels[0][2]["pos"]) == typed(pos)


def test_defaults_reach_the_surface_and_put_text_exactly(vo, renderer, surface, put_text_calls):
    label = "person 0.91"
    renderer.represent_rect(surface, [10, 20, 30, 40], label=label)

    [(op, args, kwargs)] = surface.calls
    assert (op, args) == ("rectangle", ())
    assert list(kwargs) == SHAPE_KEYS
    assert kwargs["xy"] == [(10, 20), (40, 60)]
    assert kwargs["fill"] is None
    assert kwargs["outline"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR
    assert kwargs["width"] == 1

    [(args, kwargs)] = put_text_calls
    assert args == ()
    assert list(kwargs) == LABEL_KEYS
    assert kwargs["font"] is renderer.default_font
    assert kwargs["draw"] is surface
    assert kwargs["pos"] == (10, 20)
    assert kwargs["text"] is label
    assert kwargs["text_color"] is vo.utils.DEFAULT_LABEL_COLOR
    assert kwargs["show_bg"] is True
    assert kwargs["bg_thickness"] == -1 and type(kwargs["bg_thickness"]) is int
    assert kwargs["bg_color"] is vo.utils.DEFAULT_ROI_OUTLINE_COLOR


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_caller_values_are_handed_on_untouched(renderer, surface, put_text_calls, by_keyword):
    outline, fill, text_colour, bg = object(), object(), object(), object()
    thickness, label = object(), "tid 7"
    values = dict(
        show_border=1,
        outline_color=outline,
        thickness=thickness,
        fill_color=fill,
        show_label="yes",
        label=label,
        label_color=text_colour,
        label_bg_color=bg,
    )
    if by_keyword:
        renderer.represent_rect(draw=surface, tlwh=[1, 2, 3, 4], **values)
    else:
        renderer.represent_rect(surface, [1, 2, 3, 4], *values.values())

    kwargs = surface.calls[0][2]
    assert kwargs["fill"] is fill and kwargs["outline"] is outline and kwargs["width"] is thickness
    kwargs = put_text_calls[0][1]
    assert kwargs["text"] is label and kwargs["text_color"] is text_colour and kwargs["bg_color"] is bg


def test_font_is_read_from_the_renderer_at_each_call(renderer, surface, put_text_calls):
    renderer.default_font = font = object()
    renderer.represent_rect(surface, [1, 2, 3, 4], label="a")
    assert put_text_calls[0][1]["font"] is font


def test_shape_comes_before_label(renderer, surface, timeline):
    renderer.represent_rect(surface, [1, 2, 3, 4], label="a")
    assert [c[0] for c in timeline] == ["rectangle", "put_text"]


# --- the box -----------------------------------------------------------------


class Box:
    """An iterable that is not a sequence."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


# Every marker unpacks its box the same way: these hold for all three.
MARKERS = ["represent_rect", "represent_circle", "represent_point"]


@pytest.mark.parametrize(
    "make",
    [list, tuple, lambda v: (x for x in v), iter, lambda v: Box(*v), np.array],
    ids=["list", "tuple", "generator", "iterator", "iterable", "ndarray"],
)
@pytest.mark.parametrize("method", MARKERS)
def test_any_four_item_iterable_is_a_box(renderer, method, make):
    given, listed = RecordingDraw(), RecordingDraw()
    getattr(renderer, method)(given, make([10, 20, 30, 40]), show_label=False)
    getattr(renderer, method)(listed, [10, 20, 30, 40], show_label=False)
    assert len(given.calls) == 1
    assert given.calls == listed.calls


@pytest.mark.parametrize(
    "make_box, error",
    [
        pytest.param(lambda: [1, 2, 3], ValueError, id="list-3"),
        pytest.param(lambda: (1, 2, 3, 4, 5), ValueError, id="tuple-5"),
        pytest.param(lambda: (x for x in range(3)), ValueError, id="generator-3"),
        pytest.param(lambda: (x for x in range(5)), ValueError, id="generator-5"),
        pytest.param(lambda: np.zeros(5), ValueError, id="ndarray-5"),
        pytest.param(itertools.count, ValueError, id="endless"),
        pytest.param(Box, ValueError, id="empty-iterable"),
        pytest.param(list, ValueError, id="empty-list"),
        pytest.param(tuple, ValueError, id="empty-tuple"),
        pytest.param(lambda: None, TypeError, id="none"),
        pytest.param(lambda: 5, TypeError, id="int"),
        pytest.param(lambda: 1.5, TypeError, id="float"),
    ],
)
@pytest.mark.parametrize("method", MARKERS)
def test_box_that_does_not_unpack_to_four_raises_and_draws_nothing(
    renderer, surface, put_text_calls, method, make_box, error
):
    match = "values to unpack" if error is ValueError else None
    with pytest.raises(error, match=match):
        getattr(renderer, method)(surface, make_box(), show_label=True, label="a")
    assert surface.calls == [] and put_text_calls == []


@pytest.mark.parametrize("show_border", [True, False], ids=["border", "no-border"])
def test_box_items_without_arithmetic_raise_type_error(renderer, surface, put_text_calls, show_border):
    with pytest.raises(TypeError):
        renderer.represent_rect(surface, ["a", "b", None, None], show_border=show_border, label="a")
    assert surface.calls == [] and put_text_calls == []


# --- switches and the label rule --------------------------------------------


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value

    def __repr__(self):  # the test's id: the same in every process
        return f"Truth({self.value})"


@pytest.mark.parametrize(
    "show_border, drawn",
    [
        (True, True),
        (1, True),
        ("x", True),
        ([0], True),
        (np.bool_(True), True),
        (Truth(True), True),
        (False, False),
        (0, False),
        ("", False),
        (None, False),
        ([], False),
        (np.bool_(False), False),
        (Truth(False), False),
    ],
    ids=repr,
)
def test_show_border_by_truth(renderer, surface, put_text_calls, show_border, drawn):
    renderer.represent_rect(surface, [10, 20, 30, 40], show_border=show_border, label="a")
    assert bool(surface.calls) is drawn
    assert put_text_calls[0][1]["pos"] == ((10, 20) if drawn else (25, 40))


class Untestable:
    """A switch whose truth test fails: shows whether it was tested."""

    def __bool__(self):
        raise LookupError("tested")


@pytest.mark.parametrize(
    "label, show_label, outcome",
    [
        ("", True, "no label"),
        ("", False, "no label"),
        ("", Untestable(), "no label"),
        ("a", True, "label"),
        ("a", "on", "label"),
        ("a", False, "no label"),
        ("a", 0, "no label"),
        ("a", Untestable(), LookupError),
        ([1, 2], True, "label"),
        ([], Untestable(), "no label"),
        (None, True, TypeError),
        (None, False, TypeError),
        (7, False, TypeError),
    ],
    ids=lambda v: repr(v) if not isinstance(v, Untestable) else "untestable",
)
def test_label_length_is_taken_before_show_label(
    renderer, surface, put_text_calls, label, show_label, outcome
):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            renderer.represent_rect(surface, [1, 2, 3, 4], show_label=show_label, label=label)
    else:
        renderer.represent_rect(surface, [1, 2, 3, 4], show_label=show_label, label=label)
    # The shape is always drawn first, whatever happens to the label.
    assert [c[0] for c in surface.calls] == ["rectangle"]
    assert len(put_text_calls) == (outcome == "label")
    if outcome == "label":
        assert put_text_calls[0][1]["text"] is label


def test_put_text_is_looked_up_at_each_call(vo, monkeypatch, renderer, surface):
    first, second = Recorder(), Recorder()
    monkeypatch.setattr(vo.utils, "put_text", first)
    renderer.represent_rect(surface, [1, 2, 3, 4], label="a")
    monkeypatch.setattr(vo.utils, "put_text", second)
    renderer.represent_rect(surface, [1, 2, 3, 4], label="b")
    replacement = Recorder()
    monkeypatch.setattr(vo, "utils", types.SimpleNamespace(put_text=replacement))
    renderer.represent_rect(surface, [1, 2, 3, 4], label="c")

    assert [kw["text"] for _, kw in first.calls] == ["a"]
    assert [kw["text"] for _, kw in second.calls] == ["b"]
    assert [kw["text"] for _, kw in replacement.calls] == ["c"]


def test_result_of_put_text_is_ignored(vo, monkeypatch, renderer, surface):
    monkeypatch.setattr(vo.utils, "put_text", Recorder(result=(1, 2, 3, 4)))
    assert renderer.represent_rect(surface, [1, 2, 3, 4], label="a") is None


# --- errors ------------------------------------------------------------------


class Failure(Exception):
    pass


class FailingDraw(RecordingDraw):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def rectangle(self, *args, **kwargs):
        super().rectangle(*args, **kwargs)
        raise self.error


def test_surface_error_passes_unchanged(renderer, put_text_calls):
    error = Failure("surface")
    surface = FailingDraw(error)
    with pytest.raises(Failure) as caught:
        renderer.represent_rect(surface, [1, 2, 3, 4], label="a")
    assert caught.value is error
    assert put_text_calls == []


def test_surface_without_rectangle_raises_attribute_error(renderer, put_text_calls):
    with pytest.raises(AttributeError):
        renderer.represent_rect(object(), [1, 2, 3, 4], label="a")
    # With the border off the surface is only handed on.
    renderer.represent_rect(marker := object(), [1, 2, 3, 4], show_border=False, label="a")
    assert put_text_calls[0][1]["draw"] is marker


def test_put_text_error_passes_unchanged_after_the_shape(vo, monkeypatch, renderer, surface):
    error = Failure("label")

    def put_text(**kwargs):
        raise error

    monkeypatch.setattr(vo.utils, "put_text", put_text)
    with pytest.raises(Failure) as caught:
        renderer.represent_rect(surface, [1, 2, 3, 4], label="a")
    assert caught.value is error
    assert [c[0] for c in surface.calls] == ["rectangle"]


def test_renderer_without_font_fails_after_the_shape(vo, put_text_calls, surface):
    bare = object.__new__(vo.VizObjectDraw)
    with pytest.raises(AttributeError, match="default_font"):
        bare.represent_rect(surface, [1, 2, 3, 4], label="a")
    assert [c[0] for c in surface.calls] == ["rectangle"]
    assert put_text_calls == []
    # Without a label the font is never needed.
    bare.represent_rect(surface, [1, 2, 3, 4])
