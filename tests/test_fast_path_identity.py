"""The native fast path of draw_detections / draw_tracks against the general path.

The fast path maps the overlay onto a reused buffer and composites it natively.
It must be invisible: the compositing kernel equals Pillow's alpha_composite
for every input byte, and every scene gives the same bytes on both paths,
whatever the frame layout, the colours and the drawing, and whatever the
caller does with the drawing surface it was handed.
"""

from __future__ import annotations

import threading

import numpy as np
import pytest
from PIL import Image, ImageDraw

from lumra_sdk.constants import KEY

try:
    from lumra_sdk.visualize._pixel_kernels import composite_over_bgr, composite_tiles_over_bgr
except ImportError:  # built only on request: cmake.define.VIZ_TEST_KERNELS=ON (see the README)
    composite_over_bgr = composite_tiles_over_bgr = None

needs_kernels = pytest.mark.skipif(
    composite_over_bgr is None,
    reason="lumra_sdk.visualize._pixel_kernels is not built: install with "
    "--config-settings=cmake.define.VIZ_TEST_KERNELS=ON to test the compositing kernel directly",
)

BLANK = (255, 255, 255, 0)


def pillow_over_bgr(frame, overlay):
    """Image.alpha_composite of an RGBA overlay over an opaque BGR frame, as BGR."""
    h, w = frame.shape[:2]
    base = np.empty((h, w, 4), np.uint8)
    base[..., :3] = frame[..., ::-1]
    base[..., 3] = 255
    out = Image.alpha_composite(Image.fromarray(base), Image.fromarray(np.ascontiguousarray(overlay)))
    return np.ascontiguousarray(np.asarray(out)[..., 2::-1])


# --- the compositing kernel --------------------------------------------------


def every_combination(alphas):
    """Frame and overlay holding every (overlay value, frame value) pair for each alpha.

    Row (alpha, v) and column f hold overlay value v over frame value f; each
    channel gets the pairs shifted differently, so every channel sees all of them.
    """
    a = np.repeat(np.asarray(alphas, np.uint8), 256)[:, None]
    v = np.tile(np.arange(256, dtype=np.uint8), len(alphas))[:, None]
    f = np.arange(256, dtype=np.uint8)[None, :]
    shape = (a.shape[0], 256)
    overlay = np.empty(shape + (4,), np.uint8)
    frame = np.empty(shape + (3,), np.uint8)
    for c, shift in enumerate((0, 85, 170)):  # R, G, B
        overlay[..., c] = v + np.uint8(shift)
        frame[..., 2 - c] = f + np.uint8(2 * shift % 256)
    overlay[..., 3] = a
    return frame, overlay


@needs_kernels
def test_kernel_equals_alpha_composite_for_every_byte_combination():
    for start in range(0, 256, 32):
        frame, overlay = every_combination(range(start, start + 32))
        got = composite_over_bgr(frame, overlay)
        expected = pillow_over_bgr(frame, overlay)
        if not np.array_equal(got, expected):
            y, x, c = np.argwhere(got != expected)[0]
            pytest.fail(
                f"overlay {overlay[y, x].tolist()} over BGR {frame[y, x].tolist()}: "
                f"kernel {got[y, x].tolist()}, Pillow {expected[y, x].tolist()}"
            )


def random_overlay(rng, h, w):
    """Overlay of blank runs, transparent non-white pixels, opaque and translucent ones."""
    overlay = np.empty((h, w, 4), np.uint8)
    overlay[...] = BLANK
    kind = rng.integers(0, 5, (h, w))
    noise = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    overlay[kind == 1] = noise[kind == 1] * np.array([1, 1, 1, 0], np.uint8)  # alpha 0, any colour
    overlay[kind == 2] = noise[kind == 2] | np.array([0, 0, 0, 255], np.uint8)  # opaque
    overlay[kind == 3] = noise[kind == 3]  # anything
    overlay[:, : w // 3] = BLANK  # long blank spans
    return overlay


def assert_composites_as_pillow(composite, frame, overlay, reset):
    """composite() gives Pillow's result for the overlay as it was, and leaves it blank or as it was."""
    before = overlay.copy()
    got = composite()
    assert np.array_equal(got, pillow_over_bgr(frame, before))
    if reset:
        assert (overlay == np.array(BLANK, np.uint8)).all()
    else:
        assert np.array_equal(overlay, before)


@needs_kernels
@pytest.mark.parametrize("reset", [False, True], ids=["keep", "reset"])
@pytest.mark.parametrize("w", [1, 31, 32, 33, 97])
def test_kernel_reset_leaves_a_blank_overlay_and_the_same_result(reset, w):
    rng = np.random.default_rng(w)
    frame = rng.integers(0, 256, (9, w, 3), dtype=np.uint8)
    overlay = random_overlay(rng, 9, w)
    assert_composites_as_pillow(
        lambda: composite_over_bgr(frame, overlay, reset_overlay=reset), frame, overlay, reset
    )


@needs_kernels
@pytest.mark.parametrize("reset", [False, True], ids=["keep", "reset"])
@pytest.mark.parametrize("h, w", [(1025, 1024), (513, 2049), (2047, 1031)])
def test_kernel_shares_large_overlays_out_by_rows_with_the_same_result(reset, h, w):
    # Above about a million pixels the kernel hands bands of rows to threads
    # of its own; band edges fall on every kind of row here.
    rng = np.random.default_rng(h)
    frame = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    overlay = np.empty((h, w, 4), np.uint8)
    overlay[:] = BLANK
    rows = rng.choice(h, size=h // 3, replace=False)
    overlay[rows] = random_overlay(rng, len(rows), w)
    overlay[-1] = random_overlay(rng, 1, w)[0]
    assert_composites_as_pillow(
        lambda: composite_over_bgr(frame, overlay, reset_overlay=reset), frame, overlay, reset
    )


def opaque_runs_overlay(rng, h, w):
    """Opaque runs of 1-40 pixels (label boxes and text, filled boxes) among blank and translucent ones."""
    overlay = np.empty((h, w, 4), np.uint8)
    overlay[...] = BLANK
    for y in range(h):
        x = int(rng.integers(0, 8))
        while x < w:
            n = int(rng.integers(1, 41))
            kind = rng.integers(0, 3)
            run = rng.integers(0, 256, (min(n, w - x), 4), dtype=np.uint8)
            if kind == 0:
                run[:, 3] = 255
            elif kind == 1:
                run[:, 3] = 255
                run[rng.integers(0, len(run)), 3] = rng.integers(1, 255)  # one translucent pixel among opaque
            overlay[y, x : x + n] = run
            x += n + int(rng.integers(0, 20))
    overlay[0, :] = (10, 20, 30, 255)  # a whole row opaque, to its last byte
    overlay[1, : w - 1] = (200, 100, 50, 255)  # opaque up to a blank last pixel
    return overlay


@needs_kernels
@pytest.mark.parametrize("reset", [False, True], ids=["keep", "reset"])
@pytest.mark.parametrize("w", [16, 17, 48, 95, 1920])
def test_kernel_opaque_runs_write_exactly_their_pixels(reset, w):
    # Groups of 16 opaque pixels are stored whole: no byte of the blank or
    # translucent pixels after them may change.
    rng = np.random.default_rng(w + 7)
    frame = rng.integers(0, 256, (12, w, 3), dtype=np.uint8)
    overlay = opaque_runs_overlay(rng, 12, w)
    assert_composites_as_pillow(
        lambda: composite_over_bgr(frame, overlay, reset_overlay=reset), frame, overlay, reset
    )


@needs_kernels
@pytest.mark.parametrize(
    "h, w, tile_w, tile_h",
    [(1, 1, 16, 4), (17, 33, 16, 4), (40, 40, 8, 8), (61, 1, 16, 16), (1100, 1500, 16, 4)],
)
def test_tile_kernel_composites_the_marked_tiles_as_pillow_does(h, w, tile_w, tile_h):
    # Drawing only inside marked tiles: the result is Pillow's and the overlay blank again.
    # The largest case is shared out over threads, with band edges between tile rows.
    rng = np.random.default_rng(h * w)
    frame = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    marks = (rng.random((-(-h // tile_h), -(-w // tile_w))) < 0.4).astype(np.uint8)
    inside = np.kron(marks, np.ones((tile_h, tile_w), np.uint8))[:h, :w].astype(bool)
    overlay = random_overlay(rng, h, w)
    overlay[~inside] = BLANK
    assert_composites_as_pillow(
        lambda: composite_tiles_over_bgr(frame, overlay, marks, tile_w, tile_h), frame, overlay, reset=True
    )


def frame_layouts(rng, h, w):
    """The same picture as several (H, W, 3) uint8 ndarrays that differ in memory layout."""
    picture = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    big = np.zeros((2 * h + 1, 3 * w + 2, 3), np.uint8)
    big[1::2, 2::3] = picture
    bgra = np.zeros((h, w, 4), np.uint8)
    bgra[..., :3] = picture
    flipped = np.ascontiguousarray(picture[::-1, ::-1])
    reversed_channels = np.ascontiguousarray(picture[..., ::-1])
    readonly = picture.copy()
    readonly.flags.writeable = False
    return picture, {
        "contiguous": picture,
        "fortran": np.asfortranarray(picture),
        "strided": big[1::2, 2::3],
        "bgra-view": bgra[..., :3],
        "flipped": flipped[::-1, ::-1],
        "channel-view": reversed_channels[..., ::-1],
        "transposed": np.ascontiguousarray(picture.transpose(1, 0, 2)).transpose(1, 0, 2),
        "readonly": readonly,
    }


LAYOUTS = [
    "contiguous",
    "fortran",
    "strided",
    "bgra-view",
    "flipped",
    "channel-view",
    "transposed",
    "readonly",
]


@needs_kernels
@pytest.mark.parametrize("layout", LAYOUTS)
def test_kernel_reads_any_frame_layout(layout):
    rng = np.random.default_rng(7)
    picture, frames = frame_layouts(rng, 13, 70)
    overlay = random_overlay(rng, 13, 70)
    frame = frames[layout]
    assert np.array_equal(frame, picture)
    got = composite_over_bgr(frame, overlay.copy(), reset_overlay=True)
    assert got.flags.c_contiguous
    assert np.array_equal(got, pillow_over_bgr(picture, overlay))


# --- fast path against general path ------------------------------------------


def pillow_blocks():
    return Image.core.get_stats()["allocated_blocks"]


def took_fast_path(call):
    """True when `call` (run once before, to warm the label cache) allocates no Pillow image."""
    call()
    before = pillow_blocks()
    call()
    return pillow_blocks() == before


@pytest.mark.parametrize("entry", ["draw_detections", "draw_tracks"])
def test_plain_frames_take_the_fast_path_and_a_wrapped_cv2_does_not(renderer, general, entry):
    frame = np.zeros((40, 60, 3), np.uint8)
    records = [{KEY.TLWH: [5, 20, 30, 10], KEY.LABEL: "car", KEY.TRACE: [[1, 1, 5, 5], [9, 9, 5, 5]]}]
    call = lambda: getattr(renderer, entry)(frame, records)  # noqa: E731
    assert took_fast_path(call)
    assert not general(lambda: took_fast_path(call))


TEXTS = ["car", "person", "Ünïcødé", "人 車", "x" * 40, "a\tb", "0"]
BORDERS = ["rectangle", "bbox", "circle", "point", "none"]
SIZES = [(1, 1), (3, 7), (7, 3), (17, 33), (33, 17), (48, 64), (77, 101), (120, 160)]


def random_colour(rng):
    alpha = int(rng.choice([0, 1, 127, 128, 254, 255, int(rng.integers(0, 256))]))
    return tuple(int(c) for c in rng.integers(0, 256, 3)) + (alpha,)


def random_box(rng, w, h):
    if rng.random() < 0.25:  # normalised
        return [
            float(rng.uniform(-0.3, 1.0)),
            float(rng.uniform(-0.3, 1.0)),
            float(rng.uniform(0.01, 0.99)),
            float(rng.uniform(0.01, 1.5)),
        ]
    x, y = rng.integers(-w, 2 * w + 1), rng.integers(-h, 2 * h + 1)
    return [int(x), int(y), int(rng.integers(1, 2 * w + 2)), int(rng.integers(0, 2 * h + 2))]


def random_record(rng, w, h, index):
    record = {KEY.TLWH: random_box(rng, w, h)}
    if rng.random() < 0.7:
        record[KEY.TID] = int(rng.integers(0, 1000))
    if rng.random() < 0.7:
        record[KEY.CLASS_ID] = int(rng.integers(0, 80))
    if rng.random() < 0.8:
        record[KEY.LABEL] = TEXTS[index % len(TEXTS)] if rng.random() < 0.5 else str(rng.choice(TEXTS))
    if rng.random() < 0.7:
        record[KEY.SCORE] = float(rng.random())
    if rng.random() < 0.7:
        record[KEY.TRACE] = [random_box(rng, w, h) for _ in range(int(rng.integers(0, 9)))]
    return record


@pytest.fixture(scope="module")
def Scene(vo):
    class Scene(vo.VizObjectDraw):
        """A renderer that draws its entry points' records with its own border type."""

        border_type = "rectangle"

        def draw_objects(self, **kwargs):
            kwargs["border_type"] = self.border_type
            return super().draw_objects(**kwargs)

    return Scene


def random_scene(rng, Scene):
    """A renderer, a frame in some memory layout and one entry point call."""
    h, w = SIZES[int(rng.integers(0, len(SIZES)))]
    picture, frames = frame_layouts(rng, h, w)
    layout = LAYOUTS[int(rng.integers(0, len(LAYOUTS)))]
    renderer = Scene(
        random_colour(rng) if rng.random() < 0.8 else None,
        int(rng.integers(1, 5)),
        int(rng.integers(6, 21)),
        random_colour(rng) if rng.random() < 0.8 else None,
    )
    renderer.border_type = BORDERS[int(rng.integers(0, len(BORDERS)))]
    records = [random_record(rng, w, h, i) for i in range(int(rng.integers(0, 13)))]
    flag = lambda: bool(rng.random() < 0.75)  # noqa: E731
    if rng.random() < 0.5:
        kwargs = dict(
            show_bbox=flag(),
            random_color=flag(),
            show_label=flag(),
            show_confidence=flag(),
            show_classname=flag(),
            show_class_id=flag(),
        )
        call = lambda frame: renderer.draw_detections(frame, records, **kwargs)  # noqa: E731
    else:
        kwargs = dict(
            show_bbox=flag(),
            random_color=flag(),
            show_label=flag(),
            show_classname=flag(),
            show_track_id=flag(),
            show_trace=flag(),
            trace_len_limit=int(rng.integers(-1, 9)),
            ref_pos=(float(rng.random()), float(rng.random())),
        )
        call = lambda frame: renderer.draw_tracks(frame, records, **kwargs)  # noqa: E731
    return picture, frames[layout], call


@pytest.mark.parametrize("seed", range(80))
def test_random_scene_gives_the_same_bytes_on_both_paths(Scene, general, seed):
    picture, frame, call = random_scene(np.random.default_rng(seed), Scene)
    expected = general(lambda: call(picture))
    assert took_fast_path(lambda: call(frame))
    got = call(frame)
    assert got.dtype == np.uint8 and got.shape == picture.shape and got.flags.c_contiguous
    assert np.array_equal(got, expected)
    assert np.array_equal(frame, picture)


def test_large_frame_with_many_labels_gives_the_same_bytes_on_both_paths(Scene, general):
    rng = np.random.default_rng(2024)
    picture = rng.integers(0, 256, (719, 1283, 3), dtype=np.uint8)
    renderer = Scene((0, 200, 0, 160), 3, 15, (255, 255, 255, 230))
    records = [random_record(rng, 1283, 719, i) for i in range(150)]
    call = lambda: renderer.draw_tracks(picture, records, random_color=True, show_track_id=True)  # noqa: E731
    assert took_fast_path(call)
    assert np.array_equal(call(), general(call))


# --- callers that keep the drawing surface -----------------------------------


def scene_records(i):
    """Records for the i-th frame: boxes move, so every frame draws elsewhere."""
    return [
        {
            KEY.TLWH: [5 + 9 * i, 4 + 5 * i, 30, 20],
            KEY.TID: i,
            KEY.LABEL: f"obj{i}",
            KEY.TRACE: [[2 * k + i, 3 * k, 10, 10] for k in range(4)],
        }
    ]


KEPT = {
    "draw": lambda draw: draw,
    "image": lambda draw: draw._image,
    "core": lambda draw: draw.im,
}


@pytest.fixture(scope="module")
def Keeper(vo):
    class Keeper(vo.VizObjectDraw):
        """Keeps what `keep` picks from every drawing surface it is handed."""

        def draw_objects(self, draw, **kwargs):
            self.kept.append((draw, self.keep(draw)))
            return super().draw_objects(draw=draw, **kwargs)

    return Keeper


def run_frames(renderer, frame, n, between=None):
    results = []
    for i in range(n):
        results.append(renderer.draw_tracks(frame, scene_records(i), show_track_id=True))
        if between:
            between(i)
    return results


@pytest.mark.parametrize("kept", list(KEPT))
def test_kept_surface_corrupts_neither_later_frames_nor_itself(Keeper, general, kept):
    frame = np.random.default_rng(1).integers(0, 256, (60, 90, 3), dtype=np.uint8)
    runs = {}
    for path in ("fast", "general"):
        renderer = Keeper((255, 0, 0, 200), 2, 10)
        renderer.keep, renderer.kept = KEPT[kept], []
        run = lambda: run_frames(renderer, frame, 4)  # noqa: E731, B023
        results = run() if path == "fast" else general(run)
        runs[path] = results, [np.array(draw._image) for draw, _ in renderer.kept]
    assert all(np.array_equal(a, b) for a, b in zip(runs["fast"][0], runs["general"][0]))
    assert all(np.array_equal(a, b) for a, b in zip(runs["fast"][1], runs["general"][1]))
    # every kept overlay shows its own frame's drawing only
    assert len({o.tobytes() for o in runs["fast"][1]}) == 4


def test_drawing_on_a_kept_surface_later_reaches_only_that_surface(Keeper, general):
    frame = np.random.default_rng(2).integers(0, 256, (60, 90, 3), dtype=np.uint8)
    runs = {}
    for path in ("fast", "general"):
        renderer = Keeper((0, 0, 255, 255), 1, 10)
        renderer.keep, renderer.kept = KEPT["draw"], []

        def scribble(i):
            # after frame i returns, draw over the whole of that frame's overlay
            draw = renderer.kept[i][0]  # noqa: B023 (called inside this iteration)
            draw.rectangle((0, 0, 89, 59), fill=(0, 255, 0, 100 + i))

        run = lambda: run_frames(renderer, frame, 4, between=scribble)  # noqa: E731, B023
        results = [r.copy() for r in (run() if path == "fast" else general(run))]
        runs[path] = results, [np.array(draw._image) for draw, _ in renderer.kept]
    for a, b in zip(runs["fast"][0], runs["general"][0]):
        assert np.array_equal(a, b)
    for a, b in zip(runs["fast"][1], runs["general"][1]):
        assert np.array_equal(a, b)


def test_surface_drawn_on_by_another_thread_while_compositing(Keeper, general):
    frame = np.random.default_rng(3).integers(0, 256, (480, 640, 3), dtype=np.uint8)
    n = 30
    renderer = Keeper((255, 0, 0, 255), 2, 12)
    renderer.keep, renderer.kept = KEPT["draw"], []
    expected = general(lambda: run_frames(renderer, frame, n))
    renderer.kept = []
    renderer.draw_tracks(frame, [])  # the surface the other thread scribbles on
    stop = threading.Event()

    def scribble():
        draw = renderer.kept[0][0]
        k = 0
        while not stop.is_set():
            draw.rectangle((0, 0, 639, 479), fill=(k % 256, 0, 0, 255))
            k += 1

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        results = run_frames(renderer, frame, n)
    finally:
        stop.set()
        thread.join()
    for i, (a, b) in enumerate(zip(results, expected)):
        assert np.array_equal(a, b), f"frame {i}"


def test_overlay_that_pillow_copied_during_drawing_is_composited_as_copied(vo, general):
    class Repaster(vo.VizObjectDraw):
        """Makes Pillow replace the overlay's pixel store, then draws on the old one."""

        def draw_objects(self, draw, **kwargs):
            image = draw._image
            image.readonly = 1
            image.paste((0, 0, 255, 128), (0, 0, 10, 10))  # copies the store first
            return super().draw_objects(draw=draw, **kwargs)

    frame = np.random.default_rng(4).integers(0, 256, (40, 50, 3), dtype=np.uint8)
    renderer = Repaster((255, 0, 0, 255), 2, 10)
    call = lambda i: renderer.draw_tracks(frame, scene_records(i))  # noqa: E731
    got = [call(i) for i in range(3)]
    expected = general(lambda: [call(i) for i in range(3)])
    for a, b in zip(got, expected):
        assert np.array_equal(a, b)
    assert not np.array_equal(got[0][:10, :10], frame[:10, :10])


def test_frame_written_during_drawing_gives_what_the_general_path_gives(vo, general):
    class Overwriter(vo.VizObjectDraw):
        """Writes into the caller's frame while the overlay is being drawn."""

        def draw_objects(self, draw, objs, **kwargs):
            target[:] = 7
            return super().draw_objects(draw=draw, objs=objs, **kwargs)

    renderer = Overwriter((255, 0, 0, 128), 2, 10)
    records = [{KEY.TLWH: [5, 5, 20, 12], KEY.LABEL: "car"}]
    results = []
    for run in (lambda c: c(), general):
        target = np.random.default_rng(5).integers(0, 256, (30, 40, 3), dtype=np.uint8)
        before = target.copy()
        results.append(run(lambda: renderer.draw_detections(target, records)))  # noqa: B023
        assert (target == 7).all()
    fast, slow = results
    assert np.array_equal(fast, slow)
    # Both show the frame as it was when the call began, under the box.
    assert np.array_equal(fast[-1, -1], before[-1, -1])


@pytest.mark.parametrize("name", ["cv2", "np", "Image"])
def test_name_rebound_during_drawing_is_used_by_the_remaining_steps(vo, monkeypatch, name):
    calls = []
    real = getattr(vo, name)

    class Proxy:
        def __getattr__(self, attr):
            calls.append(attr)
            return getattr(real, attr)

    class Rebinder(vo.VizObjectDraw):
        def draw_objects(self, **kwargs):
            monkeypatch.setattr(vo, name, Proxy())
            return super().draw_objects(**kwargs)

    frame = np.zeros((20, 30, 3), np.uint8)
    records = [{KEY.TLWH: [2, 2, 10, 8], KEY.LABEL: "car"}]
    expected = vo.VizObjectDraw((255, 0, 0, 200), 1, 10).draw_detections(frame, records)
    got = Rebinder((255, 0, 0, 200), 1, 10).draw_detections(frame, records)
    assert calls, f"the {name} bound during drawing was never used"
    assert np.array_equal(got, expected)


# --- nothing to draw ----------------------------------------------------------


class IteratesRecords(list):
    """An empty list by its length that still yields a record when iterated."""

    def __iter__(self):
        yield {KEY.TLWH: [3, 4, 20, 10], KEY.LABEL: "car", KEY.TRACE: [[1, 1, 4, 4], [15, 12, 4, 4]]}


def draws_on_empty(vo):
    class DrawsOnEmpty(vo.VizObjectDraw):
        """Draws a box of its own whatever the records."""

        def draw_objects(self, draw, **kwargs):
            draw.rectangle((2, 2, 12, 9), fill=(0, 255, 0, 140))
            return super().draw_objects(draw=draw, **kwargs)

    return DrawsOnEmpty((255, 0, 0, 255), 2, 10)


def instance_draws_on_empty(vo):
    renderer = vo.VizObjectDraw((255, 0, 0, 255), 2, 10)
    original = renderer.draw_objects

    def draw_objects(draw, **kwargs):
        draw.line([(0, 0), (30, 20)], fill=(0, 0, 255, 255), width=3)
        return original(draw=draw, **kwargs)

    renderer.draw_objects = draw_objects
    return renderer


EMPTY_SCENES = {
    "plain list": (lambda vo: vo.VizObjectDraw((255, 0, 0, 255), 2, 10), list, False),
    "plain tuple": (lambda vo: vo.VizObjectDraw((255, 0, 0, 255), 2, 10), tuple, False),
    "subclass draws": (draws_on_empty, list, True),
    "instance method draws": (instance_draws_on_empty, tuple, True),
    "list subclass yields": (lambda vo: vo.VizObjectDraw((255, 0, 0, 255), 2, 10), IteratesRecords, True),
}


@pytest.mark.parametrize("entry", ["draw_detections", "draw_tracks"])
@pytest.mark.parametrize("scene", list(EMPTY_SCENES))
def test_no_records_gives_the_frame_unless_something_drew(vo, general, entry, scene):
    make_renderer, make_objs, draws = EMPTY_SCENES[scene]
    frame = np.random.default_rng(6).integers(0, 256, (30, 40, 3), dtype=np.uint8)
    renderer = make_renderer(vo)
    call = lambda: getattr(renderer, entry)(frame, make_objs())  # noqa: E731
    expected = general(call)
    for _ in range(3):  # the overlay buffer comes back from the pool each time
        got = call()
        assert np.array_equal(got, expected)
        assert np.array_equal(got, frame) != draws
        assert got is not frame and got.flags.c_contiguous


# --- compositing only where drawing landed ------------------------------------
#
# On the module's own renderer, compositing reads only the tiles its drawing
# routes say they drew on; anything else that draws makes it read the whole
# overlay. Either way the bytes are the general path's, and the pooled
# overlay is blank again for the next frame (builds with the test kernels
# also check that after every such composite).


def plain_random_records(rng, w, h, n):
    records = [random_record(rng, w, h, i) for i in range(n)]
    for record in records:
        if rng.random() < 0.3:  # fractional coordinates, which Pillow truncates
            record[KEY.TLWH] = [float(v) + float(rng.choice([0.25, 0.5, 0.999])) for v in record[KEY.TLWH]]
    return records


@pytest.mark.parametrize("seed", range(40))
def test_plain_renderer_frames_in_a_row_give_the_same_bytes_on_both_paths(vo, general, seed):
    rng = np.random.default_rng(1000 + seed)
    h, w = [(1, 1), (17, 33), (33, 17), (100, 130), (241, 319)][seed % 5]
    picture = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    thickness = int(rng.choice([1, 2, 3, 8, 40]))  # 40: wider than half of most boxes
    renderer = vo.VizObjectDraw(random_colour(rng), thickness, int(rng.integers(6, 21)), random_colour(rng))
    frames = [plain_random_records(rng, w, h, int(rng.integers(0, 9))) for _ in range(4)]
    entry = "draw_tracks" if seed % 2 else "draw_detections"
    kwargs = {"random_color": bool(seed % 3)}
    if entry == "draw_tracks":
        kwargs |= {"show_track_id": True, "trace_len_limit": int(rng.integers(1, 9))}
    else:
        kwargs |= {"show_confidence": True, "show_class_id": True}
    run = lambda: [getattr(renderer, entry)(picture, r, **kwargs) for r in frames]  # noqa: E731
    for got, expected in zip(run(), general(run)):
        assert np.array_equal(got, expected)


# Shapes whose pixels stray past their points or box, across tile edges (tiles are 16 pixels wide, 4 tall).
STRAYING = {
    "wide trace along a tile edge": (12, [40, 100, 30, 20], [[10, 7, 2, 2], [90, 7, 2, 2], [150, 40, 2, 2]]),
    "wide trace down a tile edge": (9, [60, 20, 20, 20], [[47, 0, 2, 2], [47, 70, 2, 2]]),
    "outline wider than half its box": (40, [30, 30, 10, 6], []),
    "outline wider than its box, at the edge": (25, [-5, 50, 8, 3], []),
    "thin box on fractions": (1, [15.9, 15.5, 16.2, 0.7], [[31.9, 31.9, 0.5, 0.5], [47.99, 0.01, 0.5, 0.5]]),
    "box mostly off the image": (3, [-400, -300, 420, 320], [[-50, -50, 10, 10], [10, 10, 10, 10]]),
    "line wider than the image": (500, [70, 40, 10, 10], [[10, 10, 2, 2], [100, 60, 2, 2]]),
}


@pytest.mark.parametrize("case", list(STRAYING))
def test_shapes_that_stray_past_their_box_are_composited_whole(vo, general, case):
    thickness, tlwh, trace = STRAYING[case]
    frame = np.random.default_rng(8).integers(0, 256, (97, 161, 3), dtype=np.uint8)
    renderer = vo.VizObjectDraw((255, 0, 0, 255), thickness, 10)
    records = [{KEY.TLWH: tlwh, KEY.TID: 1, KEY.TRACE: trace}]
    call = lambda: [renderer.draw_tracks(frame, records, show_label=False) for _ in range(2)]  # noqa: E731
    for got, expected in zip(call(), general(call)):
        assert np.array_equal(got, expected)


FAR_LINE = [(0, 0), (200, 3)]  # far from the box below: only reading the whole overlay finds it
far_lines_drawn: list = []


def draw_far_line(draw):
    """A line straight through Pillow's core, whatever the surface's methods are now."""
    if draw.im.size == (220, 60):  # the overlay, not a label's own scratch image
        draw.draw.draw_lines(FAR_LINE, draw.draw.draw_ink((0, 255, 0, 255)), 2)
        far_lines_drawn.append(draw.im.size)  # not the surface: keeping it changes the route


def _surface_method_draws_far(vo, method):
    original = getattr(ImageDraw.ImageDraw, method)

    def wrapper(self, *args, **kwargs):
        draw_far_line(self)
        return original(self, *args, **kwargs)

    return ImageDraw.ImageDraw, method, wrapper


def _renderer_method_draws_far(vo, method):
    original = getattr(vo.VizObjectDraw, method)

    def wrapper(self, draw, *args, **kwargs):
        draw_far_line(draw)
        return original(self, draw, *args, **kwargs)

    return vo.VizObjectDraw, method, wrapper


def _put_text_draws_far(vo):
    from lumra_sdk.visualize import utils

    original = utils.put_text

    def put_text(font, draw, *args, **kwargs):
        draw_far_line(draw)
        return original(font, draw, *args, **kwargs)

    return utils, "put_text", put_text


HANDED_OVER = {
    "surface line": lambda vo: _surface_method_draws_far(vo, "line"),
    "surface rectangle": lambda vo: _surface_method_draws_far(vo, "rectangle"),
    "surface _getink": lambda vo: _surface_method_draws_far(vo, "_getink"),
    "renderer represent_rect": lambda vo: _renderer_method_draws_far(vo, "represent_rect"),
    "renderer draw_trace_line": lambda vo: _renderer_method_draws_far(vo, "draw_trace_line"),
    "renderer draw_objects": lambda vo: _renderer_method_draws_far(vo, "draw_objects"),
    "utils.put_text": _put_text_draws_far,
}


@pytest.mark.parametrize("case", list(HANDED_OVER))
def test_drawing_by_replaced_code_is_composited_wherever_it_lands(vo, general, monkeypatch, case):
    owner, name, replacement = HANDED_OVER[case](vo)
    monkeypatch.setattr(owner, name, replacement)
    frame = np.random.default_rng(7).integers(0, 256, (60, 220, 3), dtype=np.uint8)
    renderer = vo.VizObjectDraw((255, 0, 0, 255), 2, 10)
    records = [
        {
            KEY.TLWH: [150, 30, 40, 20],
            KEY.TID: 3,
            KEY.LABEL: "car",
            KEY.TRACE: [[150, 40, 4, 4], [170, 45, 4, 4]],
        }
    ]
    call = lambda: [renderer.draw_tracks(frame, records, show_track_id=True) for _ in range(2)]  # noqa: E731
    expected = general(call)
    far_lines_drawn.clear()
    got = call()
    assert far_lines_drawn, "the replaced code never ran"
    for a, b in zip(got, expected):
        assert np.array_equal(a, b)
        assert not np.array_equal(a[0:5, 0:200], frame[0:5, 0:200]), "the far line is missing"
