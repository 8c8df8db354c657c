"""Markers and trace segments on Pillow's own drawing surface.

On a plain ImageDraw.ImageDraw whose line, rectangle and ellipse are
Pillow's, the module drives the surface's core drawing object itself. Every
case here holds that route against the same surface drawn on through
Pillow's Python methods (the class attributes wrapped, so that identity no
longer holds): the same pixels, the same palette, the same errors, the same
calls into the core object.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image, ImageDraw
from recording import general_path_cv2

from lumra_sdk.constants import KEY

PILLOW_LINE = ImageDraw.ImageDraw.line
PILLOW_METHODS = {name: getattr(ImageDraw.ImageDraw, name) for name in ("line", "rectangle", "ellipse")}


def through_python(method):
    def call(self, *args, **kwargs):
        return method(self, *args, **kwargs)

    return call


@pytest.fixture
def through_methods(monkeypatch):
    """Runs a callable with ImageDraw's line, rectangle and ellipse reached through Python."""

    def run(call):
        with monkeypatch.context() as m:
            for name, method in PILLOW_METHODS.items():
                m.setattr(ImageDraw.ImageDraw, name, through_python(method))
            return call()

    return run


def method_frames(call):
    """How many times each of Pillow's methods ran as Python code during `call`."""
    codes = {method.__code__: name for name, method in PILLOW_METHODS.items()}
    counts = dict.fromkeys(PILLOW_METHODS, 0)

    def profile(frame, event, arg):
        if event == "call" and frame.f_code in codes:
            counts[codes[frame.f_code]] += 1

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return counts


def line_frames(call):
    return method_frames(call)["line"]


# (image mode, drawing mode) pairs; "RGB" drawn as "RGBA" blends.
SURFACES = [("RGBA", "RGBA"), ("RGBA", None), ("RGB", None), ("RGB", "RGBA"), ("L", None), ("LA", None),
            ("P", None), ("1", None), ("I", None), ("F", None), ("I;16", None)]  # fmt: skip

COLOURS = {
    "RGBA": [
        (255, 0, 0, 128),
        (0, 0, 255),
        "red",
        "#12345678",
        "#abc",
        "hsl(120, 100%, 50%)",
        None,
        0x11223344,
    ],
    "RGB": [(255, 0, 0), (1, 2, 3, 4), "lime", "#a1b2c3", None, 7],
    "L": [200, (17,), "white", "#808080", None],
    "LA": [(200, 100), "red", "#80808080", None],
    "P": [(255, 0, 0), (0, 255, 0), "blue", "#ff00ff", 3, None],
    "1": [1, 0, 255, "white", None],
    "I": [123456, -5, "red", None],
    "F": [0.5, 3, "white", None],
    "I;16": [60000, "red", None],
}
WIDTHS = [0, 1, 2, 3, 4, 7, 8]


def new_surface(mode, draw_mode, size):
    if mode == "P":
        image = Image.new("P", size, 0)
        image.putpalette([0, 0, 0, 10, 20, 30, 250, 250, 250])
    else:
        image = Image.new(mode, size)
    return ImageDraw.Draw(image, draw_mode)


def image_state(draw):
    image = draw._image
    palette = image.palette.tobytes() if image.mode == "P" else None
    return image.tobytes(), palette


def outcomes_each_way(through_methods, call_on):
    """(the error or None, the pixels) of call_on(surface) on a fresh 20x20 RGBA surface, called
    directly and then with Pillow's methods reached through Python."""
    outcomes = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface("RGBA", "RGBA", (20, 20))
        try:
            route(lambda: call_on(draw))  # noqa: B023
            outcome = None
        except Exception as error:  # noqa: BLE001 (the error itself is compared)
            outcome = (type(error), str(error))
        outcomes.append((outcome, image_state(draw)))
    return outcomes


def random_trace(rng, w, h):
    """Boxes inside, partly and wholly outside the surface, normalised ones, repeats."""
    boxes = []
    for _ in range(int(rng.integers(0, 12))):
        kind = rng.random()
        if boxes and kind < 0.2:
            boxes.append(list(boxes[-1]))  # a zero-length segment
        elif kind < 0.35:
            boxes.append([float(rng.uniform(-0.2, 1.2)), float(rng.uniform(-0.2, 1.2)), 0.1, 0.2])
        else:
            boxes.append(
                [int(rng.integers(-w, 2 * w)), int(rng.integers(-h, 2 * h)), int(rng.integers(1, 9)), 2]
            )
    return boxes


def random_case(rng):
    mode, draw_mode = SURFACES[int(rng.integers(0, len(SURFACES)))]
    size = (int(rng.integers(1, 40)), int(rng.integers(1, 30)))
    colours = COLOURS[draw_mode or mode]
    colour = colours[int(rng.integers(0, len(colours)))]
    width = WIDTHS[int(rng.integers(0, len(WIDTHS)))]
    limit = int(rng.integers(-2, 12))
    return mode, draw_mode, size, random_trace(rng, *size), colour, width, limit


@pytest.mark.parametrize("seed", range(120))
def test_random_traces_give_the_same_pixels_as_the_python_method(vo, through_methods, seed):
    mode, draw_mode, size, trace, colour, width, limit = random_case(np.random.default_rng(seed))
    renderer = vo.VizObjectDraw(None, 1, 10)
    renderer.border_color = None  # a None colour reaches the surface as None
    states = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface(mode, draw_mode, size)
        route(lambda: renderer.draw_trace_line(draw, trace, colour, width, limit=limit))  # noqa: B023
        states.append(image_state(draw))
    assert states[0] == states[1]


@pytest.mark.parametrize(
    "colour, width",
    [
        pytest.param("not-a-colour", 2, id="unknown-colour-name"),
        pytest.param("#12", 1, id="short-hex"),
        pytest.param((1, 2), 1, id="short-tuple"),
        pytest.param((1, 2, "x", 4), 1, id="tuple-with-text"),
        pytest.param(1.5, 1, id="float-colour"),
        pytest.param(object(), 1, id="object-colour"),
        pytest.param((1, 2, 3, 4), 2.5, id="float-width"),
        pytest.param((1, 2, 3, 4), "2", id="text-width"),
        pytest.param((1, 2, 3, 4), None, id="none-width"),
        pytest.param((1, 2, 3, 4), 2**40, id="huge-width"),
    ],
)
def test_bad_colours_and_widths_fail_alike(vo, through_methods, colour, width):
    renderer = vo.VizObjectDraw(None, 1, 10)
    trace = [[0, 0, 4, 4], [10, 6, 4, 4], [3, 12, 4, 4]]
    outcomes = outcomes_each_way(
        through_methods, lambda draw: renderer.draw_trace_line(draw, trace, colour, width)
    )
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] is not None


class CoreRecorder:
    """Stands in for a surface's core drawing object and records what reaches it."""

    def __init__(self):
        self.calls = []

    def draw_ink(self, ink):
        self.calls.append(("draw_ink", ink))
        return 42

    def draw_lines(self, xy, ink, width):
        self.calls.append(("draw_lines", xy, ink, width))


def filling(draw):
    draw.fill = True  # a None colour then draws nothing


def other_ink(draw):
    draw.ink = draw.draw.draw_ink((0, 255, 0, 255))


def own_getink(draw):
    def getink(ink, fill=None):
        core = draw.draw
        return core.draw_ink((9, 9, 9, 255)), None if fill is None else core.draw_ink((1, 2, 3, 255))

    draw._getink = getink


def recorded_core(draw):
    draw.draw = CoreRecorder()


TAMPERED = {
    "fill-set": filling,
    "ink-replaced": other_ink,
    "getink-on-instance": own_getink,
    "core-replaced": recorded_core,
}


@pytest.mark.parametrize("width", [1, 3])
@pytest.mark.parametrize("colour", [None, (200, 10, 10, 255), "navy"])
@pytest.mark.parametrize("tamper", list(TAMPERED))
def test_surface_attributes_changed_by_the_caller_are_honoured(vo, through_methods, tamper, colour, width):
    renderer = vo.VizObjectDraw(None, 1, 10)
    renderer.border_color = None
    trace = [[0, 0, 4, 4], [12, 7, 4, 4], [3, 14, 4, 4]]
    seen = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface("RGBA", "RGBA", (20, 20))
        TAMPERED[tamper](draw)
        route(lambda: renderer.draw_trace_line(draw, trace, colour, width))  # noqa: B023
        seen.append((image_state(draw), getattr(draw.draw, "calls", None)))
    assert seen[0] == seen[1]


def test_getink_replaced_on_the_class_is_called(vo, monkeypatch):
    calls = []
    original = ImageDraw.ImageDraw._getink

    def getink(self, ink, fill=None):
        calls.append(ink)
        return original(self, ink, fill)

    monkeypatch.setattr(ImageDraw.ImageDraw, "_getink", getink)
    draw = new_surface("RGBA", "RGBA", (20, 20))
    vo.VizObjectDraw(None, 1, 10).draw_trace_line(draw, [[0, 0, 2, 2], [9, 9, 2, 2], [2, 9, 2, 2]], "red", 2)
    assert calls == ["red", "red"]
    assert draw._image.getpixel((5, 5)) == (255, 0, 0, 255)


def test_palette_colours_are_added_as_the_python_method_adds_them(vo, through_methods):
    renderer = vo.VizObjectDraw(None, 1, 10)
    trace = [[0, 0, 2, 2], [9, 9, 2, 2], [2, 9, 2, 2]]
    states = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface("P", None, (20, 20))
        for colour in [(1, 2, 3), "orange", (1, 2, 3), (250, 250, 250)]:
            route(lambda: renderer.draw_trace_line(draw, trace, colour, 3))  # noqa: B023
        states.append(image_state(draw))
    assert states[0] == states[1]
    assert len(states[0][1]) > 9  # the palette grew


class SubclassedDraw(ImageDraw.ImageDraw):
    pass


def instance_line(draw):
    draw.line = lambda *args, **kwargs: PILLOW_LINE(draw, *args, **kwargs)
    return draw


SURFACE_ROUTES = [
    pytest.param(lambda draw: draw, 0, id="plain-surface-native"),
    pytest.param(lambda draw: SubclassedDraw(draw._image, "RGBA"), 4, id="subclass-through-method"),
    pytest.param(instance_line, 4, id="instance-line-through-method"),
]


@pytest.mark.parametrize("make, python_calls", SURFACE_ROUTES)
def test_only_a_plain_surface_is_drawn_on_natively(vo, make, python_calls):
    draw = make(new_surface("RGBA", "RGBA", (30, 20)))
    trace = [[2 * k, k, 2, 2] for k in range(5)]
    renderer = vo.VizObjectDraw(None, 2, 10)
    assert line_frames(lambda: renderer.draw_trace_line(draw, trace, (0, 0, 255, 255), 2)) == python_calls
    assert draw._image.getpixel((5, 3)) == (0, 0, 255, 255)


def test_entry_points_draw_traces_natively_and_alike(vo, through_methods, monkeypatch):
    frame = np.random.default_rng(8).integers(0, 256, (48, 64, 3), dtype=np.uint8)
    records = [
        {
            KEY.TLWH: [4 + 9 * i, 5 + 3 * i, 12, 10],
            KEY.TID: i,
            KEY.TRACE: [[k * 7 - i, 40 - k * 6, 6, 6] for k in range(6)],
        }
        for i in range(4)
    ]
    renderer = vo.VizObjectDraw(None, 3, 10)
    call = lambda: renderer.draw_tracks(frame, records, random_color=True, show_label=False)  # noqa: E731
    assert line_frames(call) == 0
    got = call()
    with monkeypatch.context() as m:
        m.setattr(vo, "cv2", general_path_cv2(vo.cv2))
        expected = through_methods(call)
    assert np.array_equal(got, expected)
    assert not np.array_equal(expected, frame)


# --- a whole trace in one go ----------------------------------------------------
#
# On a plain surface, with a colour tuple or int and no palette, every segment
# would get the same ink, so the trace goes to the core as one polyline (plus,
# one pixel wide, the segments' end points, which one call leaves out).

POLYLINE_SURFACES = [("RGBA", "RGBA"), ("RGB", None), ("RGB", "RGBA"), ("L", None), ("LA", None),
                     ("P", None), ("1", None), ("I", None), ("F", None), ("I;16", None)]  # fmt: skip
POLYLINE_COLOURS = {
    "RGBA": [(255, 0, 0, 128), 0x11223344, "navy"],
    "RGB": [(255, 0, 0), 7, "lime"],
    "L": [(17,), 200, "white"],
    "LA": [(200, 100), 5, "red"],
    "P": [(255, 0, 0), 2, "blue"],
    "1": [(1,), 1, "white"],
    "I": [(123456,), -5, "red"],
    "F": [3, "white"],
    "I;16": [60000, (513,), "red"],
}
POLYLINE_WIDTHS = [-1, 0, 1, 2, 5]
# Boxes whose centres (the default reference position) make the points.
POLYLINE_TRACES = {
    "zigzag": [[2 * k, 3 + 9 * (k % 2), 2, 2] for k in range(12)],
    "back-and-forth": [[4, 4, 2, 2], [20, 10, 2, 2], [4, 4, 2, 2], [20, 10, 2, 2], [12, 20, 2, 2]],
    "zero-length-segments": [[5, 5, 2, 2], [5, 5, 2, 2], [9, 14, 2, 2], [9, 14, 2, 2], [9, 14, 2, 2]],
    "one-spot": [[7, 7, 2, 2]] * 4,
    "off-the-image": [[-40, -9, 2, 2], [10, 10, 2, 2], [90, 3, 2, 2], [60, 70, 2, 2], [-5, 80, 2, 2]],
    "units-mixed": [[0.1, 0.2, 0.05, 0.05], [12.5, 3.25, 4.0, 4], [0.9, 0.8, 0.1, 0.1], (3, 20, 1, 1)],
    "two-points": [[0, 0, 2, 2], [30, 20, 2, 2]],
    "one-point": [[10, 10, 2, 2]],
}


@pytest.mark.parametrize("trace", list(POLYLINE_TRACES.values()), ids=list(POLYLINE_TRACES))
@pytest.mark.parametrize("mode, draw_mode", POLYLINE_SURFACES, ids=[f"{m}-{d}" for m, d in POLYLINE_SURFACES])
def test_whole_traces_give_the_pixels_of_their_segments(vo, through_methods, mode, draw_mode, trace):
    renderer = vo.VizObjectDraw(None, 1, 10)
    for colour in POLYLINE_COLOURS[draw_mode or mode]:
        for width in POLYLINE_WIDTHS:
            states = []
            for route in (lambda call: call(), through_methods):
                draw = new_surface(mode, draw_mode, (40, 30))
                route(lambda: renderer.draw_trace_line(draw, trace, colour, width, limit=20))  # noqa: B023
                states.append(image_state(draw))
            assert states[0] == states[1], (colour, width)


def test_thin_blended_traces_need_their_segments_end_points(vo):
    """On RGB drawn in RGBA, a pixel drawn twice blends twice: one core call alone would differ."""
    trace = POLYLINE_TRACES["back-and-forth"]
    points = vo.trace_to_pts(trace, [40, 30])
    colour = (255, 0, 0, 128)
    draw = new_surface("RGB", "RGBA", (40, 30))
    vo.VizObjectDraw(None, 1, 10).draw_trace_line(draw, trace, colour, 1)
    by_segment = new_surface("RGB", "RGBA", (40, 30))
    for p0, p1 in zip(points, points[1:]):
        PILLOW_LINE(by_segment, [p0, p1], fill=colour, width=1)
    one_call = new_surface("RGB", "RGBA", (40, 30))
    PILLOW_LINE(one_call, points, fill=colour, width=1)
    assert image_state(draw) == image_state(by_segment)
    assert image_state(one_call) != image_state(by_segment)


# Points a replaced trace_to_pts may hand back; any but plain (int, int)
# tuples within C's int are drawn segment by segment.
MAPPED_POINTS = {
    "plain": [(0, 0), (9, 4), (9, 4), (30, 25)],
    "longer-tuples": [(0, 0, "extra"), (9, 4, None), (30, 25, 1)],
    "floats": [(0, 0), (5.7, 3.2), (30, 25)],
    "past-c-int": [(0, 0), (2**40, 5), (3, 3)],
    "bools": [(0, 0), (True, 1), (4, 4)],
    "numpy-ints": [(0, 0), (np.int64(9), np.int32(4)), (30, 25)],
    "lists": [[0, 0], [9, 4], [30, 25]],
    "text-after-two-segments": [(0, 0), (9, 4), (20, 4), (10, "x"), (3, 3)],
    "short-point-later": [(0, 0), (9, 4), (20,)],
}


@pytest.mark.parametrize("points", list(MAPPED_POINTS.values()), ids=list(MAPPED_POINTS))
@pytest.mark.parametrize("width", [1, 3])
def test_points_from_a_replaced_mapping_draw_as_their_segments(
    vo, through_methods, monkeypatch, points, width
):
    monkeypatch.setattr(vo, "trace_to_pts", lambda trace, img_sz, ref_pos: list(points))
    renderer = vo.VizObjectDraw(None, 1, 10)
    outcomes = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface("RGBA", "RGBA", (40, 30))
        try:
            route(lambda: renderer.draw_trace_line(draw, [], (0, 0, 255, 255), width))  # noqa: B023
            outcome = None
        except Exception as error:  # noqa: BLE001 (the error itself is compared)
            outcome = (type(error), str(error))
        outcomes.append((outcome, image_state(draw)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] != image_state(new_surface("RGBA", "RGBA", (40, 30)))  # something was drawn


@pytest.mark.parametrize("boxes, fails", [(1, False), (3, True)], ids=["one-point", "three-points"])
def test_a_surface_without_its_palette_fails_only_where_a_segment_is_drawn(vo, through_methods, boxes, fails):
    trace = [[3 * k, 2 * k, 2, 2] for k in range(boxes)]
    outcomes = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface("RGBA", "RGBA", (20, 20))
        del draw.palette
        try:
            route(lambda: vo.VizObjectDraw(None, 1, 10).draw_trace_line(draw, trace, (1, 2, 3, 255), 2))  # noqa: B023
            outcome = None
        except AttributeError as error:
            outcome = str(error)
        outcomes.append((outcome, image_state(draw)))
    assert outcomes[0] == outcomes[1]
    assert (outcomes[0][0] is not None) == fails


# --- markers --------------------------------------------------------------------


def random_marker(rng, w, h):
    """A box inside, across or outside the surface; a random fill and outline."""
    x, y = int(rng.integers(-w // 2, w + 4)), int(rng.integers(-h // 2, h + 4))
    if rng.random() < 0.15:
        box = [x, y, 0, 0]  # a single point
    else:
        box = [x, y, int(rng.integers(0, w + 2)), int(rng.integers(0, h + 2))]
    return box


@pytest.mark.parametrize("seed", range(100))
def test_random_markers_give_the_same_pixels_as_the_python_methods(vo, through_methods, seed):
    rng = np.random.default_rng(seed)
    mode, draw_mode, size, _, _, width, _ = random_case(rng)
    colours = COLOURS[draw_mode or mode]
    pick = lambda: colours[int(rng.integers(0, len(colours)))]  # noqa: E731
    markers = [
        (str(rng.choice(["represent_rect", "represent_circle"])), random_marker(rng, *size), pick(), pick())
        for _ in range(int(rng.integers(1, 6)))
    ]
    renderer = vo.VizObjectDraw(None, 1, 10)
    states = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface(mode, draw_mode, size)

        def draw_all():
            for marker, box, outline, fill in markers:
                getattr(renderer, marker)(draw, box, True, outline, width, fill, show_label=False)  # noqa: B023

        route(draw_all)
        states.append(image_state(draw))
    assert states[0] == states[1]


@pytest.mark.parametrize("marker", ["represent_rect", "represent_circle"])
@pytest.mark.parametrize(
    "outline, fill, width",
    [
        pytest.param("not-a-colour", None, 1, id="unknown-outline-name"),
        pytest.param((1, 2, 3, 4), "#12", 1, id="bad-fill-hex"),
        pytest.param((1, 2), None, 1, id="short-outline"),
        pytest.param(None, object(), 1, id="object-fill"),
        pytest.param((1, 2, 3, 4), None, 2.5, id="float-width"),
        pytest.param((1, 2, 3, 4), (5, 6, 7, 8), "2", id="text-width"),
        pytest.param((1, 2, 3, 4), None, None, id="none-width"),
    ],
)
def test_bad_marker_colours_and_widths_fail_alike(vo, through_methods, marker, outline, fill, width):
    renderer = vo.VizObjectDraw(None, 1, 10)
    outcomes = outcomes_each_way(
        through_methods,
        lambda draw: getattr(renderer, marker)(draw, [2, 3, 10, 8], True, outline, width, fill),
    )
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] is not None


class ShapeCoreRecorder(CoreRecorder):
    def draw_rectangle(self, *args):
        self.calls.append(("draw_rectangle", *args))

    def draw_ellipse(self, *args):
        self.calls.append(("draw_ellipse", *args))


def recorded_shape_core(draw):
    draw.draw = ShapeCoreRecorder()


@pytest.mark.parametrize("marker", ["represent_rect", "represent_circle"])
@pytest.mark.parametrize(
    "outline, fill",
    [(None, None), ((200, 10, 10, 255), None), ((200, 10, 10, 255), (200, 10, 10, 255)), ("navy", "red")],
)
@pytest.mark.parametrize("tamper", ["fill-set", "ink-replaced", "getink-on-instance", "core-replaced"])
def test_marker_surface_attributes_changed_by_the_caller_are_honoured(
    vo, through_methods, marker, outline, fill, tamper
):
    tampers = dict(TAMPERED, **{"core-replaced": recorded_shape_core})
    renderer = vo.VizObjectDraw(None, 1, 10)
    seen = []
    for route in (lambda call: call(), through_methods):
        draw = new_surface("RGBA", "RGBA", (20, 20))
        tampers[tamper](draw)
        route(lambda: getattr(renderer, marker)(draw, [2, 3, 10, 8], True, outline, 3, fill))  # noqa: B023
        seen.append((image_state(draw), getattr(draw.draw, "calls", None)))
    assert seen[0] == seen[1]


def test_markers_and_traces_of_an_entry_point_run_no_pillow_method_code(vo):
    frame = np.zeros((40, 60, 3), np.uint8)
    records = [
        {KEY.TLWH: [4, 5, 20, 12], KEY.TID: 1, KEY.TRACE: [[1, 1, 4, 4], [30, 20, 4, 4], [50, 5, 4, 4]]}
    ]
    renderer = vo.VizObjectDraw(None, 2, 10)
    for border in ("rectangle", "circle", "point"):
        call = lambda: renderer.draw_objects(  # noqa: E731
            ImageDraw.Draw(Image.new("RGBA", (60, 40)), "RGBA"),
            records,
            border_type=border,  # noqa: B023
            show_label=False,
            show_trace=True,
        )
        assert method_frames(call) == {"line": 0, "rectangle": 0, "ellipse": 0}
    assert line_frames(lambda: renderer.draw_tracks(frame, records, show_label=False)) == 0


def test_a_pillow_release_not_mirrored_is_drawn_on_through_its_methods(tmp_path):
    script = textwrap.dedent(
        """
        import sys
        from PIL import Image, ImageDraw
        Image.__version__ = "99.0.0"  # a release whose methods may read differently
        from lumra_sdk.visualize import viz_object
        calls = []
        code = ImageDraw.ImageDraw.line.__code__
        sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code is code and calls.append(1))
        draw = ImageDraw.Draw(Image.new("RGBA", (20, 20)), "RGBA")
        viz_object.VizObjectDraw(None, 2, 10).draw_trace_line(draw, [[0, 0, 2, 2], [9, 9, 2, 2]], "red", 2)
        sys.setprofile(None)
        print(len(calls), draw._image.getpixel((5, 5)))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(None, 1) == ["1", "(255, 0, 0, 255)\n"]
