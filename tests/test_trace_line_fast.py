"""Trace polylines drawn without the mapped points' list.

While `trace_to_pts` is the module's own function, `draw_trace_line` maps a
plain trace itself, slices the points as the list would be sliced and hands
them to Pillow's core straight from C (a wide line as a buffer of float
pairs). That must be invisible: the same pixels, the same calls to a
surface's replaced methods and the same errors as when `trace_to_pts` is
any other function, which here is a plain wrapper around the module's own.
"""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image, ImageDraw

from lumra_sdk.constants import KEY

W, H = 160, 120


@pytest.fixture
def general(monkeypatch, vo):
    """Puts a stand-in for trace_to_pts in the module: the general path, same points."""
    own = vo.trace_to_pts

    def mapped(trace, img_sz, ref_pos=(0.5, 0.5)):
        return own(trace, img_sz, ref_pos)

    def use():
        monkeypatch.setattr(vo, "trace_to_pts", mapped)

    return use


def random_trace(rng, kind):
    n = int(rng.integers(0, 9))
    if kind == "pixels":
        return [
            (float(rng.uniform(-30, W + 30)), float(rng.uniform(-30, H + 30)), float(rng.uniform(1, 20)), 6.0)
            for _ in range(n)
        ]
    if kind == "ints":
        return [tuple(int(v) for v in rng.integers(-40, 200, 4)) for _ in range(n)]
    if kind == "normalised":
        return [[float(v) for v in rng.uniform(-0.2, 0.9, 4)] for _ in range(n)]
    if kind == "still":  # equal consecutive points: zero-length segments
        return [(50.0, 40.0, 10.0, 10.0)] * n
    # far: points past what a C float holds exactly
    far = [(2**24 + 3, 10, 4, 4), (-(2**25) - 1, 7, 4, 4), (5, 2**29 + 9, 2, 2), (30, 40, 4, 4)]
    return [far[int(i)] for i in rng.integers(0, len(far), n)]


def surface_for(mode):
    image = Image.new(mode, (W, H), (255, 255, 255, 0) if mode == "RGBA" else (9, 9, 9))
    return image, ImageDraw.Draw(image, "RGBA")


def drawn(renderer, mode, trace, colour, width, limit, ref_pos):
    """The image's bytes after the trace, or the error."""
    image, draw = surface_for(mode)
    try:
        renderer.draw_trace_line(draw, trace, colour, width, ref_pos, limit)
    except Exception as error:  # noqa: BLE001 (the error itself is compared)
        return type(error), str(error), image.tobytes()
    return image.tobytes()


KINDS = ["pixels", "ints", "normalised", "still", "far"]


@pytest.mark.parametrize("mode", ["RGBA", "RGB"])
@pytest.mark.parametrize("kind", KINDS)
def test_random_traces_give_the_same_pixels_on_both_paths(vo, renderer, general, kind, mode):
    rng = np.random.default_rng(KINDS.index(kind) * 7 + len(mode))
    cases = []
    for _ in range(60):
        trace = random_trace(rng, kind)
        colour = tuple(int(v) for v in rng.integers(0, 256, 4))
        width = int(rng.choice([0, 1, 2, 3, 5, 8, 13]))
        limit = int(rng.integers(-3, 12))
        ref_pos = (float(rng.uniform(0, 1)), 1.0) if rng.random() < 0.5 else (0.5, 0.5)
        cases.append((trace, colour, width, limit, ref_pos))
    fast = [drawn(renderer, mode, *case) for case in cases]
    general()
    slow = [drawn(renderer, mode, *case) for case in cases]
    for case, a, b in zip(cases, fast, slow):
        assert a == b, case
    assert any(type(a) is bytes and a != fast[0] for a in fast), "the cases draw something"


# (trace, line_color, thickness, limit): each fails or draws the same on both paths
ODD_CASES = {
    "limit-none": ([(1, 2, 3, 4), (5, 6, 7, 8)], (1, 2, 3, 255), 2, None),
    "limit-float": ([(1, 2, 3, 4), (5, 6, 7, 8)], (1, 2, 3, 255), 2, 2.0),
    "limit-bool": ([(1, 2, 3, 4), (5, 6, 7, 8), (9, 9, 2, 2)], (1, 2, 3, 255), 2, True),
    "limit-huge": ([(1, 2, 3, 4), (50, 60, 7, 8)], (1, 2, 3, 255), 3, 2**70),
    "limit-minus-huge": ([(1, 2, 3, 4), (50, 60, 7, 8)], (1, 2, 3, 255), 3, -(2**70)),
    "bad-box-dropped-by-limit": ([(1, 2, 3), (5, 6, 7, 8), (9, 9, 2, 2)], (1, 2, 3, 255), 2, 2),
    "nan-box": ([(float("nan"), 2, 3, 4), (5, 6, 7, 8)], (1, 2, 3, 255), 2, 5),
    "colour-name": ([(1, 2, 30, 40), (50, 60, 7, 8)], "red", 2, 5),
    "colour-list-rejected": ([(1, 2, 30, 40), (50, 60, 7, 8)], [1, 2, 3], 2, 5),
    "width-float": ([(1, 2, 30, 40), (50, 60, 7, 8)], (1, 2, 3, 255), 2.0, 5),
    "width-negative": ([(1, 2, 30, 40), (50, 60, 7, 8), (90, 10, 2, 2)], (1, 2, 3, 255), -3, 5),
    "colour-none": ([(1, 2, 30, 40), (50, 60, 7, 8)], None, 4, 5),
    "trace-tuple": (((1, 2, 30, 40), (50, 60, 7, 8)), (1, 2, 3, 255), 4, 5),
    "point-past-c-int": ([(1, 2, 30, 40), (5, 2**31 + 9, 2, 2), (50, 60, 7, 8)], (1, 2, 3, 255), 3, 5),
}


@pytest.mark.parametrize("case", ODD_CASES, ids=list(ODD_CASES))
def test_odd_arguments_fail_or_draw_as_on_the_general_path(renderer, general, case):
    args = ODD_CASES[case]
    fast = drawn(renderer, "RGBA", *args, (0.5, 0.5))
    general()
    assert fast == drawn(renderer, "RGBA", *args, (0.5, 0.5))


class Recorded:
    """Records the calls that reach a stand-in for one of the surface's methods."""

    def __init__(self, inner):
        self.inner = inner
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.inner(*args, **kwargs)


@pytest.mark.parametrize("width", [1, 3])
@pytest.mark.parametrize("replaced", ["line", "_getink"])
def test_replaced_surface_methods_see_the_same_calls_on_both_paths(renderer, general, replaced, width):
    trace = [(10.5, 20.0, 8.0, 6.0), (40.0, 60.2, 8.0, 6.0), (90.0, 30.0, 8.0, 6.0), (120.0, 90.0, 2.0, 2.0)]

    def run():
        image, draw = surface_for("RGBA")
        stand_in = Recorded(getattr(draw, replaced))
        setattr(draw, replaced, stand_in)
        renderer.draw_trace_line(draw, trace, (200, 10, 10, 255), width, (0.5, 0.5), 3)
        return stand_in.calls, image.tobytes()

    fast = run()
    general()
    assert fast == run()
    assert fast[0], "the stand-in was called"


def test_tracks_on_a_frame_give_the_same_frame_on_both_paths(vo, general):
    rng = np.random.default_rng(5)
    frame = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    renderer = vo.VizObjectDraw(None, 2, 12)
    tracks = [
        {
            KEY.TLWH: (float(x), float(y), 20.0, 30.0),
            KEY.TID: i,
            KEY.TRACE: [(float(x) + 3 * k, float(y) - 2 * k, 20.0, 30.0) for k in range(12)],
        }
        for i, (x, y) in enumerate(rng.uniform(0, 120, (6, 2)))
    ]
    fast = renderer.draw_tracks(frame, tracks, random_color=True, show_track_id=True, trace_len_limit=8)
    general()
    assert np.array_equal(
        fast, renderer.draw_tracks(frame, tracks, random_color=True, show_track_id=True, trace_len_limit=8)
    )
