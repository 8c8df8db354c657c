"""The command's traces: which boxes of a track a frame's trace holds, and those boxes in pixels."""

from __future__ import annotations

import random

import pytest

from lumra_sdk.constants import KEY
from lumra_sdk.visualize.cli.draw import painter as render
from lumra_sdk.visualize.cli.draw.painter import Painter, Style, trace_box
from lumra_sdk.visualize.cli.draw.traces import TraceKeeper
from lumra_sdk.visualize.cli.records.results import Obj


def tracks_with_gaps() -> dict[int, list[Obj]]:
    """Three tracks over 40 frames: one in pixels, one normalised (some boxes taller than the frame), one with gaps."""
    rng = random.Random(3)
    by_frame: dict[int, list[Obj]] = {}
    for frame in range(1, 41):
        objs = [Obj((rng.uniform(0, 600), rng.uniform(0, 400), 30.0, 60.0), False, 1)]
        objs.append(Obj((rng.random() * 0.5, rng.random() * 0.5, 0.1, rng.choice([0.2, 1.5])), True, 2))
        if frame % 7 not in (3, 4):  # track 3 is missing now and then
            objs.append(Obj((frame * 5.0, 100.0, 0.5, 20.0), False, 3))
        by_frame[frame] = objs
    return by_frame


@pytest.mark.parametrize("cache_size", [render.TRACE_CACHE_SIZE, 7])  # 7: the lists start again mid-run
@pytest.mark.parametrize("order", ["in order", "out of order"])  # drawing threads take frames out of turn
def test_trace_records_hold_the_trace_boxes_in_pixels(monkeypatch, cache_size, order):
    monkeypatch.setattr(render, "TRACE_CACHE_SIZE", cache_size)
    by_frame = tracks_with_gaps()
    keeper = TraceKeeper(by_frame, 10)
    painter = Painter(Style())
    frames = list(by_frame)
    if order == "out of order":
        random.Random(5).shuffle(frames)
    for width, height in [(640, 480), (1920, 1080)]:  # the same tracks drawn at two sizes
        for frame in frames:
            for obj in by_frame[frame]:
                trace = keeper.trace(obj, frame)
                boxes = list(trace)
                assert boxes == [
                    o
                    for f, objs in by_frame.items()
                    if frame - 10 < f <= frame
                    for o in objs
                    if o.track_id == obj.track_id
                ]
                record = painter.track_record(obj, trace, width, height)
                assert record[KEY.TRACE] == [trace_box(o, width, height) for o in boxes]


def test_an_object_without_a_track_or_a_trace_length_has_no_trace():
    obj = Obj((1.0, 2.0, 3.0, 4.0), False, None)
    tracked = Obj((1.0, 2.0, 3.0, 4.0), False, 1)
    assert list(TraceKeeper({1: [obj, tracked]}, 10).trace(obj, 1)) == []
    assert list(TraceKeeper({1: [obj, tracked]}, 0).trace(tracked, 1)) == []
    assert KEY.TRACE not in Painter(Style()).track_record(tracked, [], 640, 480)
