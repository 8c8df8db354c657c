"""Many calls of every entry point leave the process's memory flat.

Each case is called a few hundred times to warm caches and free lists, then
thousands of times more, in rounds; in some round the interpreter may gain
no more allocated blocks (sys.getallocatedblocks: every object, tracked by
the collector or not), no more objects known to the collector, no more
references (sys.gettotalrefcount, on debug builds) and no more resident
memory than a small bound allows. One object kept per call would already be
thousands of blocks. Error paths are measured as well as successful calls:
a reference dropped on the way out of a failing call is the usual leak.
"""

import gc
import os
import sys

import numpy as np
import pytest
from renderer_reference import METHODS

psutil = pytest.importorskip("psutil")

# Under AddressSanitizer (freed memory is held in quarantine) or with CPython's
# small-object allocator switched off, these figures say nothing about leaks.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONMALLOC", "pymalloc") != "pymalloc",
    reason="memory figures are meaningless under AddressSanitizer or without pymalloc",
)

import types  # noqa: E402

WARMUP = 300
CALLS = int(os.environ.get("VIZ_LEAK_CALLS", "3000"))
MAX_BLOCKS = CALLS // 20  # under one allocation kept per 20 calls
MAX_GC_OBJECTS = CALLS // 100
MAX_REFS = CALLS // 20
# Memory comes and goes in steps (caches reaching their bound, the
# allocator's arenas, other threads and processes on a loaded machine), so
# one absolute step says little. The calls run in rounds instead: memory kept
# per call grows in every round, a cache filling up in one or two. Some round
# must grow by less than its share of the bounds above, and of this.
ROUNDS = 4
MAX_RSS_ROUND_GROWTH = 1 << 20

BOX = [10, 12, 30, 20]
DETECTIONS = [
    {"tlwh": BOX, "class_id": 2, "label": "car", "score": 0.9},
    {"tlwh": [0.5, 0.25, 0.25, 0.5], "tid": 7, "label": "person", "score": 0.5},
]
TRACKS = [
    dict(d, tid=i, trace=[[5 + 3 * j, 6 + 2 * j, 10, 10] for j in range(8)]) for i, d in enumerate(DETECTIONS)
]


class Failure(Exception):
    pass


class NullDraw:
    """A drawing surface that draws nothing and keeps nothing."""

    def __init__(self, size=(64, 48)):
        self.im = types.SimpleNamespace(size=size)

    def rectangle(self, *args, **kwargs):
        pass

    line = ellipse = bitmap = rectangle


class FailingDraw(NullDraw):
    """A surface whose shapes fail."""

    def rectangle(self, *args, **kwargs):
        raise Failure("rectangle")

    line = ellipse = rectangle


def failing_put_text(**kwargs):
    raise Failure("put_text")


def frame(h=48, w=64):
    return np.arange(h * w * 3, dtype=np.uint8).reshape(h, w, 3)


def measure(call):
    """Per round of CALLS // ROUNDS calls: the growth of allocated blocks, of objects known to the
    collector, of references (debug builds) and of resident memory."""
    for _ in range(WARMUP):
        call()
    gc.collect()
    process = psutil.Process()
    totalrefs = getattr(sys, "gettotalrefcount", lambda: 0)

    def sample():
        return sys.getallocatedblocks(), len(gc.get_objects()), totalrefs(), process.memory_info().rss

    samples = [sample()]
    for _ in range(ROUNDS):
        for _ in range(CALLS // ROUNDS):
            call()
        gc.collect()
        samples.append(sample())
    return [[b[i] - a[i] for a, b in zip(samples, samples[1:])] for i in range(4)]


def assert_flat(call):
    blocks, objects, refs, rss_growth = measure(call)
    per_round = CALLS // ROUNDS
    for name, growth, bound in (
        ("allocated blocks", blocks, MAX_BLOCKS),
        ("objects known to the collector", objects, MAX_GC_OBJECTS),
        ("references", refs, MAX_REFS),
    ):
        assert min(growth) < bound // ROUNDS, f"{name} grew in every round of {per_round} calls: {growth}"
    rounds = ", ".join(f"{g >> 10}" for g in rss_growth)
    assert min(rss_growth) < MAX_RSS_ROUND_GROWTH, (
        f"resident memory grew in every round of {per_round} calls (KiB: {rounds})"
    )


def raising(exc_type, fn, *args, **kwargs):
    """A call that must fail with exc_type every time (so the error path is the one measured)."""

    def call():
        try:
            fn(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError(f"{fn} did not raise {exc_type.__name__}")

    return call


@pytest.fixture
def cases(vo, renderer, monkeypatch, request):
    """Builds the call for a case id; setup that must not be undone mid-measurement happens here."""

    surface = NullDraw()
    img = frame()

    def fresh_surface(method, *args, **kwargs):
        def call():
            getattr(renderer, method)(NullDraw(), *args, **kwargs)

        return call

    table = {
        # successful calls
        "trace_to_pts": lambda: vo.trace_to_pts([[1, 2, 3, 4], (0.1, 0.2, 0.3, 0.4)] * 4, (640, 480)),
        "represent_rect": fresh_surface("represent_rect", BOX, label="car 0.90"),
        "represent_circle": fresh_surface("represent_circle", BOX, show_border=False, label="car"),
        "represent_point": fresh_surface("represent_point", BOX, thickness=3, show_label=True, label="x"),
        "draw_trace_line": fresh_surface("draw_trace_line", TRACKS[0]["trace"], None, 2, limit=5),
        "draw_objects": fresh_surface(
            "draw_objects", TRACKS, random_color=True, show_tid=True, show_trace=True, border_type="point"
        ),
        "draw_detections": lambda: renderer.draw_detections(img, DETECTIONS),
        "draw_tracks": lambda: renderer.draw_tracks(img, TRACKS, show_track_id=True),
        "construct": lambda: vo.VizObjectDraw("red", 2.5, 12, None),
        "signature": lambda: vo.VizObjectDraw.draw_objects.__signature__.parameters["ref_pos"].default,
        # argument binding
        "binding-missing": raising(TypeError, vo.trace_to_pts),
        "binding-missing-many": raising(TypeError, renderer.draw_objects),
        "binding-unknown-keyword": raising(TypeError, renderer.draw_objects, surface, [], bogus=1),
        "binding-duplicate": raising(TypeError, renderer.represent_rect, surface, BOX, draw=surface),
        "binding-too-many": raising(TypeError, renderer.draw_detections, *range(9)),
        # bad input
        "bad-box-length": raising(ValueError, renderer.represent_rect, surface, (1, 2, 3)),
        "bad-box-not-iterable": raising(TypeError, renderer.represent_circle, surface, 5),
        "bad-box-in-record": raising(IndexError, renderer.draw_objects, surface, [{"tlwh": [1, 2]}]),
        "bad-normalised-box": raising(
            ValueError, renderer.draw_objects, surface, [{"tlwh": [0.1, 0.2, 0.3]}]
        ),
        "bad-score": raising(ValueError, renderer.draw_objects, surface, [{"tlwh": BOX, "score": "high"}]),
        "bad-trace": raising(ValueError, vo.trace_to_pts, [[1, 2, 3, 4], [1, 2, 3]], (64, 48)),
        "bad-trace-point": raising(
            ValueError, renderer.represent_point, surface, [1.0, 2, 3, 4], ref_pos=(float("nan"), 0)
        ),
        "bad-limit": raising(
            TypeError, renderer.draw_trace_line, surface, [[1, 2, 3, 4]] * 3, None, 1, limit=None
        ),
        "bad-thickness": raising(ValueError, vo.VizObjectDraw, "red", "thick"),
        "bad-frame": raising(
            vo.cv2.error, renderer.draw_detections, np.zeros((0, 4, 3), np.uint8), DETECTIONS
        ),
        "bad-record-fast-path": raising(KeyError, renderer.draw_detections, img, [{"box": BOX}]),
        "bad-record-tracks": raising(
            ValueError, renderer.draw_tracks, img, [dict(TRACKS[0], trace=[[1, 2]])]
        ),
        # failures of what the module calls
        "failing-surface": raising(Failure, renderer.draw_objects, FailingDraw(), DETECTIONS),
        "failing-surface-trace": raising(
            Failure, renderer.draw_trace_line, FailingDraw(), [[1, 2, 3, 4]] * 3, None, 1
        ),
        "failing-put-text": raising(Failure, renderer.represent_rect, surface, BOX, label="x"),
        "failing-put-text-entry": raising(Failure, renderer.draw_detections, img, DETECTIONS),
        "deleted-utils": raising(NameError, renderer.represent_rect, surface, BOX, label="x"),
        "deleted-np": raising(NameError, renderer.draw_objects, surface, DETECTIONS),
        "deleted-cv2": raising(NameError, renderer.draw_detections, img, DETECTIONS),
        "deleted-trace-to-pts": raising(
            NameError, renderer.draw_trace_line, surface, [[1, 2, 3, 4]], None, 1
        ),
    }
    setup = {
        "failing-put-text": lambda: monkeypatch.setattr(vo.utils, "put_text", failing_put_text),
        "failing-put-text-entry": lambda: monkeypatch.setattr(vo.utils, "put_text", failing_put_text),
        "deleted-utils": lambda: monkeypatch.delattr(vo, "utils"),
        "deleted-np": lambda: monkeypatch.delattr(vo, "np"),
        "deleted-cv2": lambda: monkeypatch.delattr(vo, "cv2"),
        "deleted-trace-to-pts": lambda: monkeypatch.delattr(vo, "trace_to_pts"),
    }

    def make(case):
        if case in setup:
            setup[case]()
        return table[case]

    return make


CASES = [
    "trace_to_pts",
    *METHODS[1:],
    "construct",
    "signature",
    "binding-missing",
    "binding-missing-many",
    "binding-unknown-keyword",
    "binding-duplicate",
    "binding-too-many",
    "bad-box-length",
    "bad-box-not-iterable",
    "bad-box-in-record",
    "bad-normalised-box",
    "bad-score",
    "bad-trace",
    "bad-trace-point",
    "bad-limit",
    "bad-thickness",
    "bad-frame",
    "bad-record-fast-path",
    "bad-record-tracks",
    "failing-surface",
    "failing-surface-trace",
    "failing-put-text",
    "failing-put-text-entry",
    "deleted-utils",
    "deleted-np",
    "deleted-cv2",
    "deleted-trace-to-pts",
]


@pytest.mark.parametrize("case", CASES)
def test_calls_leave_memory_flat(cases, case):
    assert_flat(cases(case))


@pytest.mark.parametrize("entry", ["draw_detections", "draw_tracks"])
@pytest.mark.parametrize("path", ["fast", "general"])
def test_entry_points_leave_memory_flat(request, renderer, path, entry):
    if path == "general":
        request.getfixturevalue("general_path")
    img = frame(72, 100)
    records = TRACKS if entry == "draw_tracks" else DETECTIONS
    assert_flat(lambda: getattr(renderer, entry)(img, records))


@pytest.fixture
def keeping_renderer(vo):
    class Keeping(vo.VizObjectDraw):
        """Keeps the last drawing surface, so the overlay outlives the call that drew it."""

        kept = None

        def draw_objects(self, draw, objs, **kwargs):
            type(self).kept = draw
            return super().draw_objects(draw, objs, **kwargs)

    return Keeping((255, 0, 0, 255), 1, 15)


def test_kept_overlays_are_released(keeping_renderer):
    img = frame(72, 100)
    assert_flat(lambda: keeping_renderer.draw_detections(img, DETECTIONS))


@pytest.mark.parametrize("shape", [(480, 640), (30, 1000), (1000, 30)])
def test_frame_sizes_do_not_pile_up(renderer, shape):
    """Frames of changing sizes: the kept overlay buffers stay bounded."""
    sizes = [(shape[0] + d, shape[1] + d) for d in range(6)]
    frames = [frame(h, w) for h, w in sizes]
    counter = iter(range(10**9))

    def call():
        renderer.draw_detections(frames[next(counter) % len(frames)], DETECTIONS)

    assert_flat(call)
