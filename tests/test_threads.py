"""One renderer shared by several threads.

Threads that each draw their own frames through one renderer get, frame for
frame, the bytes a serial run gives: on the native fast path (whose overlay
buffers are shared through a pool and composited without the interpreter
lock), on the general path, and when the object layer keeps its drawing
surface so that compositing works from a snapshot. The interpreter lock is
released while the fast path composites: a pure-Python thread makes progress
during that step.
"""

import sys
import threading
import time

import numpy as np
import pytest

from lumra_sdk.constants import KEY

THREADS = 4
FRAMES_PER_THREAD = 12


def frame(h, w, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


def records(seed, n=6):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        x, y = (int(v) for v in rng.integers(0, 60, 2))
        w, h = (int(v) for v in rng.integers(5, 80, 2))
        out.append(
            {
                KEY.TLWH: [x, y, w, h] if i % 2 else [x / 100, y / 100, w / 200, h / 200],
                KEY.TID: int(rng.integers(0, 50)),
                KEY.CLASS_ID: i % 3,
                KEY.LABEL: f"obj{i}",
                KEY.SCORE: float(rng.random()),
                KEY.TRACE: [[x + 3 * j, y + 2 * j, w, h] for j in range(int(rng.integers(0, 9)))],
            }
        )
    return out


# Sizes shared between threads (so pooled buffers change hands) and sizes of one thread only.
SIZES = [(48, 64), (120, 160), (48, 64), (97, 131), (240, 320)]


def workload(thread):
    jobs = []
    for k in range(FRAMES_PER_THREAD):
        h, w = SIZES[(thread + k) % len(SIZES)]
        seed = 1000 * thread + k
        entry = "draw_tracks" if k % 2 else "draw_detections"
        kwargs = (
            {"show_track_id": True, "random_color": True}
            if entry == "draw_tracks"
            else {"random_color": k % 3 == 0}
        )
        jobs.append((entry, frame(h, w, seed), records(seed), kwargs))
    return jobs


def draw_all(renderer, jobs):
    return [getattr(renderer, entry)(img, recs, **kwargs) for entry, img, recs, kwargs in jobs]


@pytest.fixture
def fine_switching():
    """Switch threads as often as the interpreter allows, so that calls interleave."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


@pytest.fixture(params=["plain", "keeps-surface"])
def shared_renderer(request, vo):
    if request.param == "plain":
        return vo.VizObjectDraw((255, 0, 0, 200), 2, 12)

    class KeepsSurface(vo.VizObjectDraw):
        """Keeps each thread's last drawing surface: the overlay outlives the call."""

        kept = threading.local()

        def draw_objects(self, draw, objs, **kwargs):
            self.kept.draw = draw
            return super().draw_objects(draw, objs, **kwargs)

    return KeepsSurface((255, 0, 0, 200), 2, 12)


@pytest.mark.parametrize("path", ["fast", "general"])
def test_threads_match_a_serial_run(request, shared_renderer, fine_switching, path):
    if path == "general":
        request.getfixturevalue("general_path")
    jobs = [workload(t) for t in range(THREADS)]
    expected = [draw_all(shared_renderer, j) for j in jobs]
    inputs = [[img.copy() for _, img, _, _ in j] for j in jobs]

    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def worker(t):
        try:
            start.wait()
            for _ in range(3):
                results[t] = draw_all(shared_renderer, jobs[t])
                assert all(a.tobytes() == b.tobytes() for a, b in zip(results[t], expected[t]))
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append((t, exc))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert not errors, errors
    for t in range(THREADS):
        for k, (got, want) in enumerate(zip(results[t], expected[t])):
            assert got.shape == want.shape and got.tobytes() == want.tobytes(), f"thread {t}, frame {k}"
        for (_, img, _, _), before in zip(jobs[t], inputs[t]):
            assert np.array_equal(img, before), f"thread {t} changed an input frame"


def test_threads_sharing_one_frame(renderer, fine_switching):
    """The same input frame, read by every thread at once, gives every thread the serial result."""
    img = frame(300, 400, 7)
    recs = records(7, 12)
    expected = renderer.draw_tracks(img, recs)
    results, errors = [], []

    def worker():
        try:
            for _ in range(10):
                results.append(renderer.draw_tracks(img, recs))
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert not errors, errors
    assert len(results) == 10 * THREADS
    assert all(r.tobytes() == expected.tobytes() for r in results)


def test_compositing_releases_the_interpreter_lock(vo):
    """A pure-Python thread advances while a large frame is composited.

    The object layer is replaced by one translucent rectangle over the whole
    frame, so compositing blends every pixel. The counter thread gives up the
    lock after each step; with the switch interval raised to a second it can
    only run while the drawing thread has let go of the lock. The counter is
    read at the end of the object layer and again when the call returns:
    between the two lies only the native end of the pipeline. (Work that
    keeps the lock, such as a Python loop or Pillow's alpha_composite of the
    same frame, leaves the counter where it was.)
    """
    counter, marks, stop = [0], [], threading.Event()

    class FullFrame(vo.VizObjectDraw):
        def draw_objects(self, draw, objs, **kwargs):
            w, h = draw.im.size
            draw.rectangle([0, 0, w, h], fill=(255, 0, 0, 128))
            marks.append(counter[0])
            return draw

    renderer = FullFrame((255, 0, 0, 255))
    img = frame(2160, 3840, 1)
    renderer.draw_detections(img, [])  # the overlay buffer for this size is now pooled

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(1e-6)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    thread = threading.Thread(target=count)
    thread.start()
    try:
        progress = []
        for _ in range(5):
            renderer.draw_detections(img, [])
            progress.append(counter[0] - marks[-1])
            if progress[-1] > 0:
                break
    finally:
        stop.set()
        sys.setswitchinterval(previous)
        thread.join()
    assert max(progress) > 0, f"the counter thread never ran while frames were composited: {progress}"
