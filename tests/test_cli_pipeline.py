"""The render loop's threads: order, bounded memory, errors from any stage; the progress line."""

from __future__ import annotations

import random
import signal
import threading
import time

import pytest
from cli_files import interrupted_after

from lumra_sdk.visualize.cli.errors import InputError, OutputError
from lumra_sdk.visualize.cli.pipeline.stages import Pipeline
from lumra_sdk.visualize.cli.progress import Progress


def jittery_draw(frame):
    time.sleep(random.Random(frame).uniform(0, 0.003))  # drawers finish out of turn
    return frame * 10, 1


@pytest.mark.parametrize("drawers", [1, 3, 8])
def test_frames_are_written_in_order_whatever_the_drawers(drawers):
    written, finished = [], []
    pipeline = Pipeline(
        iter(range(200)),
        jittery_draw,
        lambda frame, image: written.append((frame, image)),
        lambda: finished.append(len(written)),
        prepare=lambda image: image + 1,
        drawers=drawers,
    )
    assert pipeline.run() == (200, 200)
    assert written == [(f, f * 10 + 1) for f in range(200)]
    assert finished == [200]  # finish() once, after the last frame


def test_reading_stays_a_bounded_distance_ahead_of_writing():
    read, gap = [], []
    lock = threading.Lock()

    def frames():
        for n in range(300):
            with lock:
                read.append(n)
            yield n

    def write(frame, image):
        time.sleep(0.0005)  # a slow encoder
        with lock:
            gap.append(len(read) - frame)

    def draw(frame):
        time.sleep(0.05 if frame % 50 == 0 else 0)  # now and then one drawer lags behind the others
        return frame, 0

    pipeline = Pipeline(frames(), draw, write, lambda: None, drawers=3)
    pipeline.run()
    assert max(gap) <= pipeline.depth  # a few frames, not the length of the video


class Boom(Exception):
    pass


def failing_at(stage: str, error: BaseException):
    def frames():
        for n in range(1000):
            if stage == "read" and n == 50:
                raise error
            yield n

    def draw(frame):
        if stage == "draw" and frame == 50:
            raise error
        return frame, 0

    def write(frame, image):
        if stage == "write" and frame == 50:
            raise error

    def finish():
        if stage == "finish":
            raise error

    return Pipeline(frames(), draw, write, finish, drawers=3)


@pytest.mark.parametrize("stage", ["read", "draw", "write", "finish"])
@pytest.mark.parametrize("error", [InputError("clip.mp4 frame 51: cannot be read"), OutputError("x"), Boom()])
def test_an_error_in_any_stage_is_raised_as_it_is_and_stops_every_thread(stage, error):
    before = threading.active_count()
    pipeline = failing_at(stage, error)
    with pytest.raises(type(error)) as caught:
        pipeline.run()
    assert caught.value is error
    assert pipeline.written <= (1000 if stage == "finish" else 50)
    deadline = time.monotonic() + 5
    while threading.active_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert threading.active_count() == before


def test_a_source_that_is_left_early_is_closed():
    closed = []

    def frames():
        try:
            yield from range(1000)
        finally:
            closed.append(True)

    def write(frame, image):
        if frame == 5:
            raise Boom

    with pytest.raises(Boom):
        Pipeline(frames(), lambda f: (f, 0), write, lambda: None).run()
    deadline = time.monotonic() + 5
    while not closed and time.monotonic() < deadline:
        time.sleep(0.01)
    assert closed == [True]  # its file is released


def test_a_stage_stuck_in_a_call_cannot_hold_the_run():
    """A signal ends the run even while a worker is inside a call that never returns."""
    stuck = threading.Event()

    def write(frame, image):
        stuck.wait()  # an encoder that hangs

    pipeline = Pipeline(iter(range(100)), lambda f: (f, 0), write, lambda: None, drawers=2)
    timer = threading.Timer(0.3, lambda: signal.raise_signal(signal.SIGINT))
    # As from a terminal: started in the background by a shell, the interpreter inherits SIGINT
    # ignored and the signal would never come (the run would wait on the stuck worker for good).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            pipeline.run()
    finally:
        stuck.set()
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - start < 5  # the stuck worker is left behind, not waited for


def test_a_signal_waits_for_a_worker_busy_in_a_call_before_the_run_ends():
    """The run ends only once every worker has: none is left running into the process's exit."""
    returned = []

    def write(frame, image):
        if frame == 3:
            time.sleep(0.5)  # an encoder busy with a frame when the signal comes
            returned.append(frame)

    pipeline = Pipeline(iter(range(100)), lambda f: (f, 0), write, lambda: None, drawers=2)
    # It lands while the main thread waits for the writer.
    with interrupted_after(0.2), pytest.raises(KeyboardInterrupt):
        pipeline.run()
    assert returned == [3]


@pytest.mark.parametrize(
    "total, done, elapsed, shown",
    [
        (100, 40, 2.0, "40/100 frames  20.0 fps  0:03 left"),
        (9000, 25, 1.0, "25/9000 frames  25.0 fps  5:59 left"),
        (200000, 25, 1.0, "25/200000 frames  25.0 fps  2:13:19 left"),
        (100, 100, 4.0, "100/100 frames  25.0 fps"),
        (None, 40, 2.0, "40 frames  20.0 fps"),
    ],
)
def test_progress_shows_the_rate_and_time_left(total, done, elapsed, shown):
    line = Progress(total, enabled=False).line(done, elapsed)
    assert line.rstrip().endswith(shown)


@pytest.mark.parametrize("fault", [ValueError("bad record"), MemoryError()])
def test_a_fault_in_the_warm_up_is_left_to_the_frames(fault):
    warmed_on = []

    def warm_up():
        warmed_on.append(threading.current_thread())
        raise fault

    written = []
    pipeline = Pipeline(iter(range(20)), lambda f: (f, 1), lambda f, image: written.append(f), lambda: None)
    assert pipeline.run(warm_up=warm_up) == (20, 20)
    assert written == list(range(20))
    assert warmed_on == [threading.main_thread()]  # the caller's thread, not a worker's


def test_an_interrupt_in_the_warm_up_stops_the_run():
    before = threading.active_count()

    def warm_up():
        raise KeyboardInterrupt

    def frames():
        while True:
            yield 0

    pipeline = Pipeline(frames(), lambda f: (f, 0), lambda f, image: time.sleep(0.001), lambda: None)
    with pytest.raises(KeyboardInterrupt):
        pipeline.run(warm_up=warm_up)
    deadline = time.monotonic() + 5
    while threading.active_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert threading.active_count() == before
