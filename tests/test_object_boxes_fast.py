"""Boxes and dict records of the object layer, computed without NumPy and method calls.

A plain box (a list or tuple of four ints and floats) is turned into its pixel
box directly when `np.array` is the function bound at import, and an exact
dict record is read with the dict's own lookup. Both must be invisible: the
same pixel boxes (values and types), the same errors and warnings, and the
same lookups and calls to anything a caller has bound in NumPy's place.
"""

from __future__ import annotations

import math
import tracemalloc
import types
import warnings

import numpy as np
import pytest
from recording import RecordingDraw

from lumra_sdk.constants import KEY


@pytest.fixture
def r(vo):
    return vo.VizObjectDraw((255, 0, 0, 255), 1, 12)


class NumpyStandIn(types.ModuleType):
    """NumPy under another name: records every attribute read and every np.array call.

    With `genuine`, its `array` is NumPy's own function (so the fast path may
    still run); otherwise a wrapper around it (so it may not).
    """

    def __init__(self, genuine):
        super().__init__("numpy_stand_in")
        self.reads: list[str] = []
        self.calls: list[tuple] = []
        real = np.array

        def array(*args, **kwargs):
            self.calls.append((args, kwargs))
            return real(*args, **kwargs)

        self.genuine_array = real if genuine else array

    def __getattr__(self, name):
        self.reads.append(name)
        return self.genuine_array if name == "array" else getattr(np, name)


def draw_boxes(r, boxes, size=(640, 480)):
    """What draw_objects makes of each box: the marker boxes, or the error and warnings."""
    surface = RecordingDraw(size)
    records = [{KEY.TLWH: box} for box in boxes]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            r.draw_objects(surface, records, show_label=False)
            outcome = [tuple(call[2]["xy"]) for call in surface.ops("rectangle")]
            outcome = [tuple((v, type(v)) for point in xy for v in point) for xy in outcome]
        except Exception as error:
            outcome = (type(error), str(error), len(surface.ops("rectangle")))
    return outcome, [(w.category, str(w.message)) for w in caught]


EDGE_BOXES = [
    [10.7, 20.2, 100.9, 50.5],
    (10.7, 20.2, 100.9, 50.5),
    [0.25, 0.5, 0.5, 0.25],
    [0.0, 0.0, 1.0, 1.0],
    [3, 2, 0, 4],  # ints scaled as ints
    [3, 2, 0.5, 4],
    [-0.5, -10.99, 1, 2],
    [1.5, 2, 3, 4],
    [2**31 - 1, -(2**31) + 1, 5, 5],
    [2**31, 0, 5, 5],
    [2**40, 0, 5, 5],
    [2**70, 0, 5, 5],
    [2147483647.9, -2147483647.9, 5.0, 5.0],
    [2147483648.0, 0.0, 5.0, 5.0],
    [1e300, 0.0, 5.0, 5.0],
    [float("nan"), 0.0, 5.0, 5.0],
    [0.0, float("inf"), 5.0, 5.0],
    [0.0, -math.inf, 5.0, 5.0],
    [float("nan"), 0.0, 0.5, 5.0],  # normalised
    [math.inf, 0.0, 0.5, 0.0],  # normalised: inf * 640 is inf, 0 * 480 ...
    [0.1, 0.2, -math.inf, 0.3],
    [1e300, 1e300, 0.5, 1e300],  # normalised: the product overflows
    [1e6, 0.0, 0.5, 0.0],  # normalised: far outside the image
    [True, 2, 3, 4],
    [1, 2, np.float64(3.5), 4],
    [1, 2, 3],
    [0.1, 0.2, 0.3],
    [1, 2, 3, 4, 5],
    [0.1, 0.2, 0.3, 0.4, 0.5],
]


def random_boxes(rng, count):
    boxes = []
    for _ in range(count):
        kind = rng.integers(0, 4)
        if kind == 0:  # pixels as floats
            box = [float(v) for v in rng.normal(0, 800, 4)]
            box[2] = abs(box[2]) + 1
        elif kind == 1:  # normalised
            box = [float(v) for v in rng.uniform(-1.5, 1.5, 4)]
            box[2] = float(rng.uniform(-1, 0.999))
        elif kind == 2:  # pixels as ints
            box = [int(v) for v in rng.integers(-(2**33), 2**33, 4)]
            box[2] = abs(box[2]) + 1
        else:  # a mix
            box = [int(rng.integers(-5000, 5000)), float(rng.normal(0, 300)), float(rng.uniform(0, 3)), 7]
        boxes.append(tuple(box) if rng.random() < 0.3 else box)
    return boxes


SIZES = [(640, 480), (1, 1), (0, 0), (2**31, 7), (640.0, 480), (np.int64(64), 48)]


@pytest.mark.parametrize("size", SIZES, ids=[repr(s) for s in SIZES])
def test_every_box_gives_what_numpy_gives(r, vo, monkeypatch, size):
    boxes = EDGE_BOXES + random_boxes(np.random.default_rng(len(repr(size))), 200)
    for box in boxes:
        fast = draw_boxes(r, [box], size)
        with monkeypatch.context() as m:
            m.setattr(vo, "np", NumpyStandIn(genuine=False))
            general = draw_boxes(r, [box], size)
        assert fast == general, box


@pytest.mark.parametrize("genuine", [True, False], ids=["numpy's own array", "another array"])
def test_numpy_bound_elsewhere_sees_the_same_lookups_and_calls(r, vo, monkeypatch, genuine):
    boxes = [[10.5, 20, 30, 40], [0.1, 0.2, 0.3, 0.4], (1, 2, 3, 4), [3, 2, 0, 4]]
    stand_in = NumpyStandIn(genuine)
    monkeypatch.setattr(vo, "np", stand_in)
    draw_boxes(r, boxes)
    # one np.array lookup for a box in pixels, two for a normalised one
    assert stand_in.reads == ["array", "array", "array", "array", "array", "array"]
    if genuine:
        assert stand_in.calls == []
    else:
        assert [call[0] for call in stand_in.calls] == [
            ([10.5, 20, 30, 40],),
            ([0.1, 0.2, 0.3, 0.4],),
            ([640, 480, 640, 480],),
            ((1, 2, 3, 4),),
            ([3, 2, 0, 4],),
            ([640, 480, 640, 480],),
        ]


class ListBox(list):
    """A box NumPy reads like a list, but not a plain one."""


def box_peak(r, vo, monkeypatch, box):
    """Most bytes allocated at once while the object layer turns `box` into a pixel box.

    The window ends at the palette call, the next thing the layer does for a record. The least of
    a few runs, so that what a first call sets up once is not counted.
    """
    return min(one_box_peak(r, vo, monkeypatch, box) for _ in range(3))


def one_box_peak(r, vo, monkeypatch, box):
    peaks = []

    def palette(palette_id):
        peaks.append(tracemalloc.get_traced_memory()[1] - start)
        return (1, 2, 3, 255)

    monkeypatch.setattr(vo, "get_rgba_color_with_palette_id", palette)
    surface = RecordingDraw()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        r.draw_objects(surface, [{KEY.TLWH: box}], border_type="none", random_color=True)
    finally:
        tracemalloc.stop()
    return peaks[0]


@pytest.mark.parametrize(
    "box",
    [[10.5, 20.25, 100.0, 50.0], [0.25, 0.5, 0.5, 0.25], [10, 20, 30, 40], (1.5, 2, 3, 4)],
    ids=["floats", "normalised", "ints", "tuple"],
)
def test_plain_boxes_make_no_arrays(r, vo, monkeypatch, box):
    plain = box_peak(r, vo, monkeypatch, box)
    through_numpy = box_peak(r, vo, monkeypatch, ListBox(box))
    assert plain * 2 < through_numpy, (plain, through_numpy)


class CountingKey(str):
    """A record key that counts how often it is hashed and compared."""

    counts: dict[str, int]

    def __hash__(self):
        self.counts["hash"] += 1
        return str.__hash__(self)

    def __eq__(self, other):
        self.counts["eq"] += 1
        return str.__eq__(self, other)


class DictRecord(dict):
    """A dict subclass: read through its (inherited) keys() and get."""


def test_dict_records_hash_and_compare_keys_as_their_methods_do(r, vo, monkeypatch, put_text_calls):
    counts = {"hash": 0, "eq": 0}
    names = ["TLWH", "TID", "CLASS_ID", "LABEL", "SCORE", "TRACE"]
    keys = types.SimpleNamespace(**{n: CountingKey(getattr(KEY, n)) for n in names})
    for k in vars(keys).values():
        k.counts = counts
    monkeypatch.setattr(vo, "KEY", keys)

    def record(kind, i):
        values = {KEY.TLWH: [i, 2, 30, 40], KEY.TID: i, KEY.LABEL: "car", KEY.SCORE: 0.5 + i / 100}
        if i % 2:
            values[KEY.TRACE] = [[1, 1, 2, 2], [3, 3, 2, 2]]
        if i % 3:
            values[KEY.CLASS_ID] = i
        return kind(values)

    outcomes = []
    for kind in (dict, DictRecord):
        counts.update(hash=0, eq=0)
        put_text_calls.clear()
        surface = RecordingDraw()
        r.draw_objects(
            surface,
            [record(kind, i) for i in range(6)],
            random_color=True,
            show_tid=True,
            show_class_id=True,
            show_trace=True,
        )
        labels = [{k: v for k, v in kwargs.items() if k != "draw"} for _, kwargs in put_text_calls]
        outcomes.append((dict(counts), surface.calls, labels))
    assert outcomes[0] == outcomes[1]
    assert len(outcomes[0][2]) == 6
    assert outcomes[0][0]["hash"] > 0


@pytest.mark.parametrize(
    "bad_key, error", [([1], TypeError), (float("nan"), None)], ids=["unhashable", "nan"]
)
def test_dict_record_lookup_errors_pass_through(r, bad_key, error):
    outcomes = []
    for kind in (dict, DictRecord):
        surface = RecordingDraw()
        try:
            r.draw_objects(
                surface, [kind({KEY.TLWH: [1, 2, 3, 4]})], random_color=True, random_color_key=bad_key
            )
            outcomes.append(("ok", surface.calls))
        except Exception as e:
            outcomes.append((type(e), str(e)))
    assert outcomes[0] == outcomes[1]
    if error is not None:
        assert outcomes[0][0] is error
