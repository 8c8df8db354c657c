"""draw_objects: records in, marker and trace calls out.

A renderer subclass keeps every marker and draw_trace_line call instead of
drawing, so each test sees exactly what the object layer hands on: the pixel
box, the record colour, the marker chosen by border type and the trace call.
"""

import collections.abc
import copy
import inspect
import types

import numpy as np
import pytest
from recording import MARKER_KEYWORDS, Recorder, RecordingDraw

from lumra_sdk.constants import KEY

RED = (255, 0, 0, 255)
BOX = [10, 20, 30, 40]
TRACE = [[1, 2, 3, 4], [5, 6, 7, 8]]


@pytest.fixture(scope="module")
def CallLog(vo):
    class CallLog(vo.VizObjectDraw):
        """Records the marker and trace calls that draw_objects makes."""

        def represent_rect(self, *args, **kwargs):
            self.log.append(("rect", args, kwargs))

        def represent_circle(self, *args, **kwargs):
            self.log.append(("circle", args, kwargs))

        def represent_point(self, *args, **kwargs):
            self.log.append(("point", args, kwargs))

        def draw_trace_line(self, *args, **kwargs):
            self.log.append(("trace", args, kwargs))

        def calls(self, name):
            return [kw for op, _, kw in self.log if op == name]

    return CallLog


@pytest.fixture
def r(CallLog):
    renderer = CallLog(RED, 2, 15)
    renderer.log = []
    return renderer


@pytest.fixture
def palette(monkeypatch, vo):
    """Replaces the palette lookup with a recorder returning a marker colour."""
    recorder = Recorder(result=(1, 2, 3, 4))
    monkeypatch.setattr(vo, "get_rgba_color_with_palette_id", recorder)
    return recorder


# ---------------------------------------------------------------- pixel box

PIXEL_BOXES = [
    pytest.param((640, 480), [0.25, 0.5, 0.5, 0.25], [160, 240, 320, 120], id="normalised"),
    pytest.param((640, 480), (0.25, 0.5, 0.5, 0.25), [160, 240, 320, 120], id="normalised-tuple"),
    pytest.param((640, 480), np.array([0.25, 0.5, 0.5, 0.25]), [160, 240, 320, 120], id="normalised-ndarray"),
    pytest.param((640, 480), [0, 0, 1.0, 1.0], [0, 0, 1, 1], id="width-one-is-pixels"),
    pytest.param((640, 480), [0.1, 0.1, 0.999, 0.5], [64, 48, 639, 240], id="width-just-below-one"),
    pytest.param((640, 480), [10.7, 20.2, 100.9, 50.5], [10, 20, 100, 50], id="pixels-truncated"),
    pytest.param((640, 480), (-0.5, -10.9, 5, 5), [0, -10, 5, 5], id="truncated-toward-zero"),
    pytest.param((640, 480), [700, 900, 50, 60], [700, 900, 50, 60], id="outside-not-clipped"),
    pytest.param((100, 50), [3, 2, 0, 4], [300, 100, 0, 200], id="zero-width-scaled"),
    pytest.param((640, 480), [0.1, 0.2, 0.5, 3.0], [64, 96, 320, 1440], id="height-scaled-in-full"),
    pytest.param((640, 480, 4), [0.5, 0.5, 0.25, 0.25], [320, 240, 160, 120], id="size-with-extra-entries"),
]


@pytest.mark.parametrize("size, box, expected", PIXEL_BOXES)
def test_pixel_box(r, size, box, expected):
    r.draw_objects(RecordingDraw(size), [{KEY.TLWH: box}])
    (kw,) = r.calls("rect")
    assert kw["tlwh"] == expected
    assert type(kw["tlwh"]) is list and all(type(v) is int for v in kw["tlwh"])


def test_each_marker_gets_a_new_box_list(r, surface):
    box = [1, 2, 3, 4]
    r.draw_objects(surface, [{KEY.TLWH: box}], border_type="point")
    (kw,) = r.calls("point")
    assert kw["tlwh"] == box and kw["tlwh"] is not box


# ------------------------------------------------------------ record colour


def _with(**keys):
    return {KEY.TLWH: BOX, **keys}


COLOUR_KEYS = [
    pytest.param([_with(**{KEY.TID: 7, KEY.CLASS_ID: 2})], None, [7], id="tid-over-class"),
    pytest.param([_with(**{KEY.CLASS_ID: 2})], None, [2], id="class-id"),
    pytest.param([_with(), _with(), _with()], None, [0, 1, 2], id="position"),
    pytest.param(
        [_with(**{KEY.TID: 5}), _with(**{KEY.CLASS_ID: 4}), _with()],
        None,
        [5, 4, 2],
        id="position-counts-every-record",
    ),
    pytest.param([_with(**{KEY.TID: 7, KEY.CLASS_ID: 2, "team": "blue"})], "team", ["blue"], id="key-wins"),
    pytest.param([_with(**{KEY.TID: 7})], "team", [7], id="key-absent"),
    pytest.param([{KEY.TLWH: BOX, None: "n", KEY.TID: 7}], None, ["n"], id="none-key-held"),
    pytest.param([_with(**{KEY.TID: None, KEY.CLASS_ID: 2})], None, [None], id="stored-none-counts"),
    pytest.param(
        [_with(**{KEY.CLASS_ID: 3.5}), _with(**{KEY.TID: (1, 2)})], None, [3.5, (1, 2)], id="any-type"
    ),
]


@pytest.mark.parametrize("records, key, palette_ids", COLOUR_KEYS)
def test_random_colour_palette_id(r, surface, palette, records, key, palette_ids):
    for record in records:
        record[KEY.TRACE] = TRACE
    r.draw_objects(surface, records, random_color=True, random_color_key=key, show_trace=True)
    assert palette.calls == [((), {"palette_id": p}) for p in palette_ids]
    for kw in r.calls("rect"):
        assert kw["outline_color"] is palette.result and kw["label_bg_color"] is palette.result
    assert all(kw["line_color"] is palette.result for kw in r.calls("trace"))
    assert len(r.calls("trace")) == len(records)


FIXED_COLOURS = [
    pytest.param((9, 8, 7, 6), id="renderer-colour"),
    pytest.param(0, id="falsy-but-not-none"),
    pytest.param(None, id="none-uses-utils-default"),
]


@pytest.mark.parametrize("border_color", FIXED_COLOURS)
def test_fixed_record_colour(r, surface, palette, monkeypatch, vo, border_color):
    default = (11, 22, 33, 44)
    monkeypatch.setattr(vo.utils, "DEFAULT_ROI_OUTLINE_COLOR", default)  # read while drawing
    r.border_color = border_color
    r.draw_objects(surface, [_with(**{KEY.TID: 3, KEY.TRACE: TRACE})], show_trace=True)
    expected = default if border_color is None else border_color
    (marker,) = r.calls("rect")
    (trace,) = r.calls("trace")
    assert marker["outline_color"] is expected and marker["label_bg_color"] is expected
    assert trace["line_color"] is expected
    assert palette.calls == []


# ---------------------------------------------------------- marker dispatch


class EqualTo:
    """Equal to one string only, as a caller's own border-type value may be."""

    __hash__ = None

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return other == self.value


DISPATCH = [
    ("rectangle", "rect"),
    ("bbox", "rect"),
    ("circle", "circle"),
    ("point", "point"),
    (EqualTo("circle"), "circle"),
    (EqualTo("bbox"), "rect"),
    ("rect", None),
    ("RECTANGLE", None),
    (None, None),
    (0, None),
]


@pytest.mark.parametrize("border_type, marker", DISPATCH)
def test_marker_dispatch(r, surface, border_type, marker):
    record = _with(**{KEY.LABEL: "car", KEY.TRACE: TRACE})
    r.draw_objects(surface, [record, record], border_type=border_type, show_trace=True)
    expected = [marker, "trace"] * 2 if marker else ["trace", "trace"]
    assert [op for op, _, _ in r.log] == expected


@pytest.mark.parametrize(
    "name, marker", [("CIRCLE", "circle"), ("RECT", "rect"), ("BBOX", "rect"), ("POINT", "point")]
)
def test_border_type_constants(r, surface, vo, name, marker):
    r.draw_objects(surface, [_with()], border_type=getattr(vo.BorderType, name))
    assert [op for op, _, _ in r.log] == [marker]


def test_unknown_border_type_still_builds_the_label(r, surface):
    with pytest.raises(TypeError):
        r.draw_objects(surface, [_with(**{KEY.SCORE: None})], border_type="hexagon")


@pytest.mark.parametrize("border_type", ["rectangle", "circle", "point"])
def test_marker_keywords(r, surface, border_type):
    show_border, show_label, ref_pos = object(), object(), (0.25, 0.75)
    r.border_thickness = 4  # read afresh by every call
    r.text_color = (5, 6, 7, 8)
    r.draw_objects(
        surface,
        [_with(**{KEY.LABEL: "bus"})],
        border_type=border_type,
        show_border=show_border,
        show_label=show_label,
        ref_pos=ref_pos,
    )
    ((op, args, kw),) = r.log
    point = border_type == "point"
    assert args == ()
    assert list(kw) == MARKER_KEYWORDS + (["ref_pos"] if point else [])
    assert kw["draw"] is surface
    assert kw["tlwh"] == BOX
    assert kw["show_border"] is show_border and kw["show_label"] is show_label
    assert kw["outline_color"] is r.border_color and kw["label_bg_color"] is r.border_color
    assert kw["label"] == "bus"
    assert kw["label_color"] is r.text_color
    if point:
        assert kw["thickness"] == 12 and type(kw["thickness"]) is int
        assert kw["fill_color"] is r.border_color
        assert kw["ref_pos"] is ref_pos
    else:
        assert kw["thickness"] == 4
        assert kw["fill_color"] is None


# -------------------------------------------------------------------- trace

TRACE_CASES = [
    # show_trace, record holds KEY.TRACE, trace_len_limit, drawn
    pytest.param(True, True, 10, True, id="shown"),
    pytest.param("yes", True, 1, True, id="truthy-switch-limit-one"),
    pytest.param(True, True, 2.5, True, id="float-limit"),
    pytest.param(False, True, 10, False, id="switch-off"),
    pytest.param([], True, 10, False, id="falsy-switch"),
    pytest.param(True, False, 10, False, id="no-trace-key"),
    pytest.param(True, True, 0, False, id="limit-zero"),
    pytest.param(True, True, -1, False, id="limit-negative"),
    pytest.param(False, True, None, False, id="none-limit-switch-off"),
    pytest.param(True, False, None, False, id="none-limit-no-trace"),
]


@pytest.mark.parametrize("show_trace, has_trace, limit, drawn", TRACE_CASES)
def test_trace_call_conditions(r, surface, show_trace, has_trace, limit, drawn):
    record = _with(**({KEY.TRACE: TRACE} if has_trace else {}))
    r.draw_objects(surface, [record], show_trace=show_trace, trace_len_limit=limit)
    assert [op for op, _, _ in r.log] == (["rect", "trace"] if drawn else ["rect"])
    if drawn:
        assert r.calls("trace")[0]["limit"] is limit


def test_none_limit_fails_only_where_a_trace_is_drawn(r, surface):
    records = [_with(), _with(**{KEY.TRACE: TRACE}), _with()]
    with pytest.raises(TypeError):
        r.draw_objects(surface, records, show_trace=True, trace_len_limit=None)
    assert [op for op, _, _ in r.log] == ["rect", "rect"]


@pytest.mark.parametrize("border_type", ["rectangle", "point"])
@pytest.mark.parametrize("trace", [TRACE, None, np.zeros((3, 4))], ids=["list", "none", "ndarray"])
def test_trace_call_arguments(r, surface, border_type, trace):
    ref_pos = (0.1, 0.9)
    r.draw_objects(
        surface,
        [_with(**{KEY.TRACE: trace})],
        border_type=border_type,
        show_trace=True,
        trace_len_limit=3,
        ref_pos=ref_pos,
    )
    ((op, args, kw),) = [c for c in r.log if c[0] == "trace"]
    assert args == (surface,) and args[0] is surface
    assert list(kw) == ["trace", "line_color", "thickness", "ref_pos", "limit"]
    assert kw["trace"] is trace
    assert kw["line_color"] is r.border_color
    assert kw["thickness"] == 2  # never the point marker's tripled width
    assert kw["ref_pos"] is ref_pos and kw["limit"] == 3


# ------------------------------------------------------------ objs, records


class OnceOnly:
    """An iterable that may be iterated one time."""

    def __init__(self, items):
        self.items = items
        self.iterations = 0

    def __iter__(self):
        self.iterations += 1
        assert self.iterations == 1, "objs iterated twice"
        return iter(self.items)


def test_objs_any_iterable_walked_once(r, surface):
    boxes = [[1, 1, 5, 5], [2, 2, 6, 6], [3, 3, 7, 7]]
    gen = ({KEY.TLWH: b} for b in boxes)
    r.draw_objects(surface, gen)
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CLOSED
    once = OnceOnly([{KEY.TLWH: b} for b in boxes])
    r.draw_objects(surface, once)
    assert [kw["tlwh"] for kw in r.calls("rect")] == boxes * 2


class Record(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Minimal:
    """Only what a record needs: subscription, keys() and get()."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def keys(self):
        return list(self._data)

    def get(self, key, default=None):
        return self._data.get(key, default)


@pytest.mark.parametrize("kind", [Record, Minimal, types.MappingProxyType])
def test_records_as_any_mapping(r, surface, palette, kind):
    data = {KEY.TLWH: [0.5, 0.5, 0.25, 0.25], KEY.TID: 4, KEY.LABEL: "cat", KEY.SCORE: 0.5, KEY.TRACE: TRACE}
    r.draw_objects(surface, [kind(data)], random_color=True, show_tid=True, show_trace=True)
    (marker,) = r.calls("rect")
    assert marker["tlwh"] == [320, 240, 160, 120]
    assert marker["label"] == "tid 4 cat 0.50"
    assert palette.calls == [((), {"palette_id": 4})]
    assert r.calls("trace")[0]["trace"] is TRACE


def test_records_not_written(renderer, surface, put_text_calls):
    records = [
        {
            KEY.TLWH: [0.1, 0.1, 0.5, 0.5],
            KEY.TID: 1,
            KEY.CLASS_ID: 2,
            KEY.LABEL: "x",
            KEY.SCORE: 0.3,
            KEY.TRACE: [[0.1, 0.1, 0.5, 0.5], [20, 20, 10, 10]],
        }
    ]
    before = copy.deepcopy(records)
    renderer.draw_objects(surface, records, random_color=True, show_tid=True, show_trace=True)
    assert records == before


class CountingDraw(RecordingDraw):
    """A surface that counts how often its image size is read."""

    def __init__(self, size=(640, 480)):
        super().__init__(size)
        self.reads = 0
        self._size = size

    @property
    def im(self):
        self.reads += 1
        return types.SimpleNamespace(size=self._size)

    @im.setter
    def im(self, value):
        pass


@pytest.mark.parametrize("count", [0, 3])
def test_size_read_once_and_draw_returned(r, count):
    draw = CountingDraw()
    result = r.draw_objects(draw, [_with()] * count)
    assert result is draw
    assert draw.reads == 1
    assert len(r.log) == count


def test_real_surface_returned_and_drawn(renderer):
    surface = RecordingDraw()
    assert renderer.draw_objects(surface, [_with()]) is surface
    assert surface.ops("rectangle")


# ----------------------------------------------------------------- failures


class NoSize:
    im = types.SimpleNamespace()


class NoIm:
    pass


BEFORE_ANY_RECORD = [
    pytest.param(NoIm(), AttributeError, id="no-im"),
    pytest.param(NoSize(), AttributeError, id="no-size"),
    pytest.param(RecordingDraw((640,)), ValueError, id="size-of-one"),
    pytest.param(RecordingDraw(()), ValueError, id="size-empty"),
]


@pytest.mark.parametrize("draw, error", BEFORE_ANY_RECORD)
def test_bad_surface_fails_before_any_record(r, draw, error):
    gen = (_with() for _ in range(2))
    with pytest.raises(error):
        r.draw_objects(draw, gen)
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CREATED
    assert r.log == []


BAD_RECORDS = [
    pytest.param({KEY.LABEL: "no box"}, {}, KeyError, id="missing-box"),
    pytest.param({KEY.TLWH: [1, 2]}, {}, IndexError, id="box-of-two"),
    pytest.param({KEY.TLWH: [0.1, 0.2, 0.5]}, {}, ValueError, id="three-normalised"),
    pytest.param({KEY.TLWH: [1, 2, 3]}, {}, ValueError, id="three-pixels"),
    pytest.param({KEY.TLWH: [0.1, 0.2, 0.5, 0.5, 0.5]}, {}, ValueError, id="five-normalised"),
    pytest.param({KEY.TLWH: [1, 2, 3, 4, 5]}, {}, ValueError, id="five-pixels"),
    pytest.param({KEY.TLWH: [1, 2, "wide", 4]}, {}, TypeError, id="width-not-a-number"),
    pytest.param(types.SimpleNamespace(), {}, TypeError, id="not-subscriptable"),
    pytest.param(
        type("BoxOnly", (), {"__getitem__": lambda s, k: BOX})(),
        dict(random_color=True),
        AttributeError,
        id="no-keys",
    ),
]


@pytest.mark.parametrize("bad, kwargs, error", BAD_RECORDS)
def test_bad_record_stops_the_walk(r, surface, bad, kwargs, error):
    records = iter([_with(**{KEY.TRACE: TRACE}), bad, _with()])
    with pytest.raises(error):
        r.draw_objects(surface, records, show_trace=True, **kwargs)
    # The first record stays drawn; the one after the failure is never read.
    assert [op for op, _, _ in r.log] == ["rect", "trace"]
    assert next(records)[KEY.TLWH] is BOX


def test_earlier_records_stay_on_the_surface(renderer, surface, put_text_calls):
    records = [_with(**{KEY.LABEL: "a"}), {KEY.TLWH: [1, 2]}]
    with pytest.raises(IndexError):
        renderer.draw_objects(surface, records)
    xy = [kw["xy"] for _, _, kw in surface.ops("rectangle") if kw.get("outline") is not None]
    assert xy == [[(10, 20), (40, 60)]]
    assert [kw["text"] for _, kw in put_text_calls] == ["a"]


def test_marker_error_passes_through(CallLog, surface):
    class Boom(CallLog):
        def represent_circle(self, **kwargs):
            raise self.error

    r = Boom(RED)
    r.log, r.error = [], LookupError("marker")
    with pytest.raises(LookupError) as info:
        r.draw_objects(surface, [_with(), _with()], border_type="circle")
    assert info.value is r.error
