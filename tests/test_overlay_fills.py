"""Trace lines and box outlines written straight into the module's own overlay.

On the overlay that draw_detections / draw_tracks make for themselves, the
module writes a trace's line, a box's outline and a filled rectangle into
the overlay's buffer itself instead of calling Pillow's core. That must be
invisible: the fills are held against Pillow's own draw.line and
draw.rectangle on RGBA images case by case (every width, segments inside,
across and far outside the image, level, upright, diagonal and zero-length
ones), and whole frames against the general path.
"""

from __future__ import annotations

import sys

import numpy as np
import pytest
from PIL import Image, ImageDraw
from recording import general_path_cv2

from lumra_sdk.constants import KEY

try:
    from lumra_sdk.visualize._pixel_kernels import fill_lines, fill_rectangle
except ImportError:  # built only on request: cmake.define.VIZ_TEST_KERNELS=ON (see the README)
    fill_lines = fill_rectangle = None

TEST_BUILD = fill_lines is not None
needs_kernels = pytest.mark.skipif(
    not TEST_BUILD,
    reason="lumra_sdk.visualize._pixel_kernels is not built: install with "
    "--config-settings=cmake.define.VIZ_TEST_KERNELS=ON to test the fills directly",
)

SIZES = {"1x1": (1, 1), "13x7": (13, 7), "64x48": (64, 48), "1080p": (1920, 1080)}
# Far enough that a line's own pixels would dwarf the image, within the
# fills' limits (2**28). Pillow walks every pixel of a one-pixel line and of
# an outline's columns, so those stay shorter here to keep the test quick.
FAR = 2**27
FAR_STEPPED = 60_000


def point_in(rng, kind, w, h, width):
    if kind == "inside":
        return int(rng.integers(0, w)), int(rng.integers(0, h))
    if kind == "crossing":
        return int(rng.integers(-w // 2 - 15, w + w // 2 + 15)), int(
            rng.integers(-h // 2 - 15, h + h // 2 + 15)
        )
    reach = FAR_STEPPED if width == 1 else FAR
    return int(rng.integers(-reach, reach)), int(rng.integers(-reach, reach))


def polyline(rng, kind, w, h, width):
    """Two to five points of one kind of segment."""
    n = int(rng.integers(2, 6))
    if kind in ("inside", "crossing", "far"):
        return [point_in(rng, kind, w, h, width) for _ in range(n)]
    x, y = point_in(rng, "crossing", w, h, width)
    points = [(x, y)]
    for _ in range(n - 1):
        step = int(rng.integers(-3 * w - 20, 3 * w + 20))
        if kind == "level":
            x += step
        elif kind == "upright":
            y += step
        elif kind == "diagonal":
            x, y = x + step, y + step * int(rng.choice([-1, 1]))
        points.append((x, y))  # still: the same point again
    return points


def background(rng, w, h):
    return rng.integers(0, 256, (h, w, 4), dtype=np.uint8)


def first_difference(got, expected):
    y, x = np.argwhere((got != expected).any(axis=2))[0]
    return f"pixel ({x}, {y}): fill {got[y, x].tolist()}, Pillow {expected[y, x].tolist()}"


LINE_KINDS = ["inside", "crossing", "far", "level", "upright", "diagonal", "still"]


@needs_kernels
@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("kind", LINE_KINDS)
def test_line_fill_writes_what_pillow_draws(kind, size):
    w, h = SIZES[size]
    rng = np.random.default_rng(LINE_KINDS.index(kind) * 31 + w)
    count = 12 if size == "1080p" else 120
    for case in range(count):
        width = case % 14  # 0-13
        points = polyline(rng, kind, w, h, width)
        colour = tuple(int(v) for v in rng.integers(0, 256, 4))
        base = background(rng, w, h)
        image = Image.fromarray(base.copy(), "RGBA")
        draw = ImageDraw.Draw(image, "RGBA")
        ink = draw.draw.draw_ink(colour)
        if width == 0:  # ImageDraw.line draws nothing at width 0; its core draws a wide line
            draw.draw.draw_lines(points, ink, 0)
        else:
            draw.line(points, fill=colour, width=width)
        expected = np.asarray(image)
        got = base.copy()
        fill_lines(got, points, ink, width)
        if not np.array_equal(got, expected):
            pytest.fail(f"{points} width {width} on {size}: {first_difference(got, expected)}")


def box_in(rng, kind, w, h, width):
    if kind == "thin":  # one column or one row
        x0, y0 = point_in(rng, "crossing", w, h, width)
        if rng.integers(0, 2):
            return x0, y0, x0, y0 + int(rng.integers(0, 2 * h + 2))
        return x0, y0, x0 + int(rng.integers(0, 2 * w + 2)), y0
    if kind == "narrow":  # outlines wider than half the box
        x0, y0 = point_in(rng, "crossing", w, h, width)
        return x0, y0, x0 + int(rng.integers(0, 2 * width + 1)), y0 + int(rng.integers(0, 2 * width + 1))
    points = [point_in(rng, kind, w, h, 1) for _ in range(2)]  # far boxes kept walkable for Pillow
    (x0, x1), (y0, y1) = sorted(p[0] for p in points), sorted(p[1] for p in points)
    return x0, y0, x1, y1


BOX_KINDS = ["inside", "crossing", "far", "thin", "narrow"]


@needs_kernels
@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("kind", BOX_KINDS)
def test_rectangle_fill_writes_what_pillow_draws(kind, size):
    w, h = SIZES[size]
    rng = np.random.default_rng(BOX_KINDS.index(kind) * 17 + w)
    count = 12 if size == "1080p" else 120
    for case in range(count):
        width = case % 14  # 0: filled, 1-13: outlines
        x0, y0, x1, y1 = box_in(rng, kind, w, h, width)
        colour = tuple(int(v) for v in rng.integers(0, 256, 4))
        base = background(rng, w, h)
        image = Image.fromarray(base.copy(), "RGBA")
        draw = ImageDraw.Draw(image, "RGBA")
        if width == 0:
            draw.rectangle([(x0, y0), (x1, y1)], fill=colour)
        else:
            draw.rectangle([(x0, y0), (x1, y1)], outline=colour, width=width)
        expected = np.asarray(image)
        got = base.copy()
        fill_rectangle(got, x0, y0, x1, y1, draw.draw.draw_ink(colour), width)
        if not np.array_equal(got, expected):
            pytest.fail(f"box {(x0, y0, x1, y1)} width {width} on {size}: {first_difference(got, expected)}")


# --- whole frames -----------------------------------------------------------


def own_fills():
    return getattr(sys, "_viz_own_fills", 0)


def jittering_tracks(rng, frame_h, frame_w, count):
    """Tracks whose boxes and 30-point traces wander across and out of the frame."""
    tracks = []
    for i in range(count):
        x, y = float(rng.uniform(-60, frame_w)), float(rng.uniform(-60, frame_h))
        bw, bh = float(rng.uniform(1, frame_w / 4)), float(rng.uniform(1, frame_h / 4))
        trace = []
        for _ in range(30):
            x += float(rng.normal(0, frame_w / 40))
            y += float(rng.normal(0, frame_h / 40))
            trace.append([x, y, bw, bh])
        if i % 7 == 3:  # standing still: zero-length segments
            trace[5:12] = [trace[5]] * 7
        box = [x, y, bw, bh] if i % 3 else [int(x), int(y), int(bw), int(bh)]
        tracks.append({KEY.TLWH: box, KEY.TID: i, KEY.SCORE: float(rng.uniform()), KEY.TRACE: trace})
    # Points far outside, within the fills' limits and past them (Pillow draws those).
    tracks[0][KEY.TRACE][10] = [2.0e8, -1.5e8, 4.0, 4.0]
    tracks[1][KEY.TRACE][20] = [-6.0e8, 3.0e8, 4.0, 4.0]
    tracks[2][KEY.TLWH] = [-3.0e8, 5.0, 6.0e8, 40.0]
    return tracks


COLOURS = {"palette": None, "rgba": (255, 0, 0, 200), "name": "orange"}


@pytest.mark.parametrize("thickness", [1, 2, 3, 8])
@pytest.mark.parametrize("colour", list(COLOURS))
@pytest.mark.parametrize("size", [(1080, 1920), (120, 160)], ids=["1080p", "160x120"])
def test_tracks_frames_equal_the_general_path(vo, monkeypatch, size, colour, thickness):
    rng = np.random.default_rng(thickness * 5 + size[0])
    frame = rng.integers(0, 256, (*size, 3), dtype=np.uint8)
    renderer = vo.VizObjectDraw(COLOURS[colour], thickness, 12)
    tracks = jittering_tracks(rng, *size, count=30)
    kwargs = dict(show_track_id=True, trace_len_limit=30)
    with monkeypatch.context() as m:
        m.setattr(vo, "cv2", general_path_cv2(vo.cv2))
        expected = renderer.draw_tracks(frame, tracks, **kwargs)
        expected_detections = renderer.draw_detections(frame, tracks)
    fills = own_fills()
    assert np.array_equal(renderer.draw_tracks(frame, tracks, **kwargs), expected)
    assert np.array_equal(renderer.draw_detections(frame, tracks), expected_detections)
    if TEST_BUILD:  # the scene took the fills (test builds count them)
        assert own_fills() > fills
