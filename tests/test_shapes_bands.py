"""The shapes engine on frames big enough to be cut into bands of rows and shared out over helper threads.

An oriented box's outline is cut into spans band by band as the bands are
blended, on whichever thread takes the band; the helper threads are kept
between draws and end when left idle.
"""

from __future__ import annotations

import os
import time

import numpy as np
import pytest

from lumra_sdk.visualize import _shapes

H, W = 1080, 1920  # bands of 45 rows


def frame(seed=0):
    return np.random.default_rng(seed).integers(0, 256, (H, W, 3), dtype=np.uint8)


def boxes(n, seed):
    """n oriented boxes across the frame (corners, colour as RGBA, thickness), some past its edges."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        cx, cy = rng.uniform(-100, W + 100), rng.uniform(-100, H + 100)
        w, h, angle = rng.uniform(5, 900), rng.uniform(5, 700), np.radians(rng.uniform(0, 180))
        u, v = np.array([np.cos(angle), np.sin(angle)]), np.array([-np.sin(angle), np.cos(angle)])
        corners = np.array(
            [[cx, cy] + sx * w / 2 * u + sy * h / 2 * v for sx, sy in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
        )
        color = tuple(int(c) for c in rng.integers(0, 256, 3)) + (int(rng.choice([255, 255, 90])),)
        out.append((corners, color, float(rng.choice([1, 2, 3, 4.5, 7]))))
    return out


def drawn(shapes, add, seed=0):
    canvas = _shapes.Canvas(H, W)
    for corners, color, thickness in shapes:
        add(canvas, corners, color, thickness)
    out = frame(seed)
    canvas.draw(out)
    return out


def as_box(canvas, corners, color, thickness):
    canvas.oriented_box(corners, color, thickness=thickness)


def as_closed_line(canvas, corners, color, thickness):
    # Five points, the first again at the end: too many pieces to be cut band by band.
    canvas.polyline(np.vstack([corners, corners[:1]]), color, thickness=thickness)


@pytest.mark.parametrize("seed", range(3))
def test_outline_cut_band_by_band_covers_what_the_whole_line_covers(seed):
    shapes = [(c, color[:3] + (255,), t) for c, color, t in boxes(30, seed)]
    np.testing.assert_array_equal(drawn(shapes, as_box), drawn(shapes, as_closed_line))


@pytest.mark.parametrize("seed", range(3))
def test_translucent_outline_cut_band_by_band_blends_each_pixel_once(seed):
    # A pixel where two pieces of the outline meet (its corners, the two sides
    # of a thin box) is blended once, as the whole line blends it.
    shapes = [(c, color[:3] + (90,), t) for c, color, t in boxes(30, seed)]
    np.testing.assert_array_equal(drawn(shapes, as_box), drawn(shapes, as_closed_line))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.parametrize("seed", range(3))
def test_outlines_on_one_core_and_on_several_come_out_the_same(seed):
    shapes = boxes(40, seed)
    cores = os.sched_getaffinity(0)
    if len(cores) < 2:
        pytest.skip("needs two cores")
    try:
        os.sched_setaffinity(0, {min(cores)})
        alone = drawn(shapes, as_box)
    finally:
        os.sched_setaffinity(0, cores)
    np.testing.assert_array_equal(drawn(shapes, as_box), alone)


def helpers():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names.count("viz-pixels")


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_helper_threads_end_when_left_idle():
    drawn(boxes(40, 0), as_box)
    deadline = time.monotonic() + 5
    while helpers() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert helpers() == 0


@pytest.mark.skipif(
    not hasattr(os, "fork") or not os.path.isdir("/proc/self/task"), reason="needs fork and /proc"
)
def test_a_forked_child_draws_with_helpers_of_its_own():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores")
    shapes = boxes(40, 1)
    expected = drawn(shapes, as_box)  # the helpers are alive as the process forks
    pid = os.fork()
    if pid == 0:  # the child: its parent's helpers are gone
        code = 1
        try:
            if all(np.array_equal(drawn(shapes, as_box), expected) for _ in range(3)):
                code = 0 if helpers() > 0 else 2  # and it has started its own
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung drawing")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0
