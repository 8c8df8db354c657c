"""Drawing in child processes: the same frames as drawing threads, errors and warnings carried back."""

from __future__ import annotations

import os
import signal
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from cli_files import interrupted_after, make_video, read_video, write_text

from lumra_sdk.visualize import utils
from lumra_sdk.visualize.cli import main
from lumra_sdk.visualize.cli.errors import InputError
from lumra_sdk.visualize.cli.frames import Frame
from lumra_sdk.visualize.cli.pipeline import stages as pipeline_module
from lumra_sdk.visualize.cli.pipeline.drawing_processes import DrawingFailed, DrawingProcesses
from lumra_sdk.visualize.cli.pipeline.stages import Pipeline
from lumra_sdk.visualize.cli.write.video import prepared_420

# The pipeline forks its drawing processes only from a process with no other thread.
pytestmark = pytest.mark.serial

SIZE = (64, 48)


@pytest.fixture(autouse=True)
def single_threaded():
    """The pipeline forks only a process with no other thread; one left by an earlier test would hide the children.

    OpenCV's idle pool, started by an earlier test's conversions, is let go
    for the test, as the command lets it go for a run.
    """
    import cv2

    opencv_threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    names = [Path(f"/proc/self/task/{t}/comm").read_text().strip() for t in os.listdir("/proc/self/task")]
    assert len(names) == 1, f"threads still running in the test process: {names}"
    yield
    cv2.setNumThreads(opencv_threads)


def frames(n: int, size=SIZE, odd_one: int | None = None):
    """Frames whose pixels say their number; frame ``odd_one`` is 8 pixels wider than the rest."""
    for number in range(1, n + 1):
        width, height = size
        if number == odd_one:
            width += 8
        image = np.full((height, width, 3), number, np.uint8)
        yield Frame(number, None, image, f"clip.mp4 frame {number}", pts=number)


def draw(frame):
    frame.image[:4, :4] = (0, 0, 255)  # in place, as the renderer draws
    return frame.image, 1


def prepare(image, out=None):
    return prepared_420(image, "yuv420p", out)


def run_in_processes(draw_, n=30, drawers=3, drawn_size=None, **frame_options):
    written = []

    def write(frame, prepared):
        written.append((frame.number, prepared.width, prepared.height, prepared.data.copy()))
        borrowed.append(prepared.borrowed)

    borrowed: list[bool] = []  # whether each frame's planes came in its slot, not through the pipe
    pipeline = Pipeline(
        frames(n, **frame_options),
        draw_,
        write,
        lambda: None,
        prepare,
        drawers=drawers,
        shared_size=SIZE,
        processes=True,
        drawn_size=drawn_size,
    )
    pipeline.borrowed = borrowed
    return pipeline, written


def expected(n, odd_one=None, draw_=draw):
    out = []
    for frame in frames(n, odd_one=odd_one):
        image, _ = draw_(frame)
        p = prepare(image)
        out.append((frame.number, p.width, p.height, p.data))
    return out


def assert_children_gone(pipeline):
    for pid in pipeline.processes._pids:
        assert pid == -1  # reaped


@pytest.mark.parametrize("drawers", [1, 3])
@pytest.mark.parametrize("odd_one", [None, 7])
def test_frames_drawn_in_processes_come_out_as_drawn_in_threads_and_in_order(drawers, odd_one):
    pipeline, written = run_in_processes(draw, drawers=drawers, odd_one=odd_one)
    assert pipeline.run() == (30, 30)
    assert pipeline.processes is not None
    want = expected(30, odd_one)
    assert [w[:3] for w in written] == [w[:3] for w in want]
    for got, made in zip(written, want):
        np.testing.assert_array_equal(got[3], made[3])
    assert_children_gone(pipeline)


@pytest.mark.parametrize("rows", [6, 5], ids=["even", "odd"])
def test_a_drawing_taller_than_its_frame_comes_out_in_its_slot(rows):
    """A drawing that adds rows below the frame (the error view's strip) gives its size: its planes
    are made in the slot, not sent whole through the pipe, and come out as drawn in threads."""

    def draw_taller(frame):
        image, drawn = draw(frame)
        strip = np.full((rows, image.shape[1], 3), 200 + frame.number, np.uint8)
        return np.vstack([image, strip]), drawn

    width, height = SIZE
    pipeline, written = run_in_processes(draw_taller, drawn_size=(width, height + rows))
    assert pipeline.run() == (30, 30)
    assert pipeline.processes is not None
    assert pipeline.borrowed == [True] * 30
    want = expected(30, draw_=draw_taller)
    assert (
        [w[:3] for w in written] == [w[:3] for w in want] == [(n, width, height + rows) for n in range(1, 31)]
    )
    for got, made in zip(written, want):
        np.testing.assert_array_equal(got[3], made[3])
    assert_children_gone(pipeline)


def draw_failing(frame):
    if frame.number == 9:
        raise InputError(f"{frame.where}: record 3: a box with no width")
    return draw(frame)


def draw_failing_oddly(frame):
    class Odd(Exception):  # a class of its own, that pickling cannot name
        pass

    if frame.number == 9:
        raise Odd(f"{frame.where}: odd")
    return draw(frame)


def draw_dying(frame):
    if frame.number == 9:
        os.kill(os.getpid(), signal.SIGKILL)
    return draw(frame)


@pytest.mark.parametrize(
    "draw_, error, message",
    [
        (draw_failing, InputError, "clip.mp4 frame 9: record 3: a box with no width"),
        (draw_failing_oddly, RuntimeError, "Odd: clip.mp4 frame 9: odd"),
        (
            draw_dying,
            DrawingFailed,
            "clip.mp4 frame 9: the drawing process was killed by SIGKILL while drawing it",
        ),
    ],
)
def test_a_drawing_that_fails_or_dies_in_its_process_ends_the_run_naming_the_frame(draw_, error, message):
    pipeline, written = run_in_processes(draw_)
    with pytest.raises(error) as caught:
        pipeline.run()
    assert str(caught.value) == message
    assert len(written) < 9
    assert_children_gone(pipeline)


def draw_warning(frame):
    utils.report_missing_glyphs(["\u4e00", "\u4e8c"][: 1 + frame.number % 2])
    warnings.warn("a note from the drawing", UserWarning, stacklevel=1)
    return draw(frame)


def test_warnings_in_the_children_reach_the_parent_and_missing_glyphs_are_told_once(monkeypatch):
    monkeypatch.setattr(utils, "_reported_missing", set())
    pipeline, _ = run_in_processes(draw_warning, drawers=3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        pipeline.run()
    missing = [w.message.chars for w in caught if issubclass(w.category, utils.MissingGlyphWarning)]
    assert sorted(c for chars in missing for c in chars) == ["\u4e00", "\u4e8c"]  # each once
    assert [str(w.message) for w in caught if w.category is UserWarning] == ["a note from the drawing"]


def test_with_another_thread_running_the_frames_are_drawn_in_threads():
    release = threading.Event()
    other = threading.Thread(target=release.wait)
    other.start()
    try:
        pipeline, written = run_in_processes(draw, n=5)
        assert pipeline.run() == (5, 5)
    finally:
        release.set()
        other.join()
    assert pipeline.processes is None  # a fork would have copied a process in the middle of things
    assert [w[0] for w in written] == [1, 2, 3, 4, 5]


def test_an_interrupt_ends_the_children_too():
    def slow(frame):
        time.sleep(0.05)
        return draw(frame)

    pipeline, _ = run_in_processes(slow, n=500)
    with interrupted_after(0.3), pytest.raises(KeyboardInterrupt):
        pipeline.run()
    assert_children_gone(pipeline)


def test_slots_are_shared_only_by_frames_in_flight():
    processes = DrawingProcesses(2, 4, SIZE, draw, prepare)
    taken = [processes.take_slot(lambda: None) for _ in range(4)]
    assert sorted(taken) == [0, 1, 2, 3]
    frame_views = [processes._slots.frame(s) for s in taken]
    plane_views = [processes._slots.planes(s) for s in taken]
    spans = sorted(
        (v.ctypes.data, v.ctypes.data + v.nbytes) for v in frame_views + plane_views
    )  # no two views overlap
    assert all(a_end <= b_start for (_, a_end), (b_start, _) in zip(spans, spans[1:]))


# -- the command ---------------------------------------------------------------------

TRACKS = "".join(
    f"{n},{t},{5 + 3 * n + 20 * t},{8 + t},{14 + t},{20},{0.5 + 0.01 * n:.2f},-1,-1,-1\n"
    for n in range(1, 25)
    for t in (1, 2)
)


@pytest.mark.parametrize(
    "out, size, codec",
    [("out.mp4", (64, 48), "libx264"), ("out.webm", (64, 48), "libx264"), ("out.avi", (65, 49), "ffv1")],
)
def test_the_command_writes_the_same_video_drawing_in_processes_or_threads(
    tmp_path, monkeypatch, out, size, codec
):
    monkeypatch.chdir(tmp_path)
    make_video(tmp_path / "clip.mkv", 24, size=size, codec=codec)
    write_text(tmp_path / "t.txt", TRACKS)
    started = []
    real_start = DrawingProcesses.start
    monkeypatch.setattr(DrawingProcesses, "start", lambda self: started.append(1) or real_start(self))
    videos = {}
    for drawing in ("threads", "processes"):
        monkeypatch.setenv(pipeline_module.DRAWING_CHOICE, drawing)
        target = f"{drawing}-{out}"
        quality = ["--quality", "2" if out.endswith(".avi") else "0"]
        assert main(["tracks", "clip.mkv", "t.txt", "-o", target, "-q", *quality]) == 0
        videos[drawing], _ = read_video(tmp_path / target)
    assert started == [1]  # the second run, and only it, drew in processes
    assert len(videos["processes"]) == 24
    for drawn_in_threads, drawn_in_processes in zip(videos["threads"], videos["processes"]):
        np.testing.assert_array_equal(drawn_in_threads, drawn_in_processes)


@pytest.mark.parametrize(
    "cores, choice, want", [(2, "", False), (15, "", True), (15, "threads", False), (2, "processes", True)]
)
def test_drawing_goes_to_processes_on_machines_with_cores_to_spare(monkeypatch, cores, choice, want):
    monkeypatch.setattr(pipeline_module, "cores", lambda: cores)
    monkeypatch.setenv(pipeline_module.DRAWING_CHOICE, choice)
    assert pipeline_module.drawing_in_processes() is want


ERRORS_GT = "".join(
    f"{n},{g},{4 + 2 * n + 24 * (g - 1)},{6 + g},16,22,1,1,1\n" for n in range(1, 25) for g in (1, 2)
)
# A switch at frame 9, misses at frames 13-15, a false positive at frame 20.
ERRORS_RESULTS = (
    "".join(
        f"{n},{(7 if n >= 9 else 1) if g == 1 else 2},{4 + 2 * n + 24 * (g - 1)},{6 + g},16,22,0.9,-1,-1,-1\n"
        for n in range(1, 25)
        for g in (1, 2)
        if not (g == 2 and 13 <= n <= 15)
    )
    + "20,30,2,30,10,10,0.8,-1,-1,-1\n"
)


@pytest.mark.parametrize("size", [(64, 48), (65, 49)], ids=["even", "odd"])
@pytest.mark.parametrize("compare", [False, True], ids=["one", "compare"])
def test_the_error_view_is_drawn_in_processes_with_its_strip_in_the_slots(
    tmp_path, monkeypatch, size, compare
):
    """The error view's frames are taller than the source's (the strip below): drawn in processes,
    their planes still come in the slots, and the video is the one threads draw."""
    monkeypatch.chdir(tmp_path)
    make_video(tmp_path / "clip.mkv", 24, size=size, codec="libx264" if size[0] % 2 == 0 else "ffv1")
    write_text(tmp_path / "gt.txt", ERRORS_GT)
    write_text(tmp_path / "res.txt", ERRORS_RESULTS)
    write_text(tmp_path / "res_b.txt", ERRORS_RESULTS.replace(",7,", ",1,"))
    borrowed: list[bool] = []
    real_draw = DrawingProcesses.draw

    def recording_draw(self, *args):
        prepared, objects = real_draw(self, *args)
        borrowed.append(prepared.borrowed)
        return prepared, objects

    monkeypatch.setattr(DrawingProcesses, "draw", recording_draw)
    videos = {}
    for drawing in ("threads", "processes"):
        monkeypatch.setenv(pipeline_module.DRAWING_CHOICE, drawing)
        target = f"{drawing}.mp4"
        extra = ["--compare", "res_b.txt"] if compare else []
        assert main(["errors", "clip.mkv", "gt.txt", "res.txt", "-o", target, "-q", *extra]) == 0
        videos[drawing], _ = read_video(tmp_path / target)
    assert borrowed == [True] * 24  # the second run drew in processes, every frame in its slot
    assert len(videos["processes"]) == 24
    assert videos["processes"][0].shape[0] > size[1]  # the strip is there
    for drawn_in_threads, drawn_in_processes in zip(videos["threads"], videos["processes"]):
        np.testing.assert_array_equal(drawn_in_threads, drawn_in_processes)
