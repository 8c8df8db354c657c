"""The frame copied while the module draws, against the general path.

The general path copies the frame before it looks draw_objects up. When the
whole drawing is the module's own on plain data, the native path makes that
copy later (on helper threads while it draws, or just before compositing),
which no caller can tell apart, as no caller code runs in between. Every
scene here puts caller code on the drawing's way, where it writes into the
input frame: the result must still show the frame as it was before drawing,
byte for byte as on the general path, and the native path must have made
its copy first. The plain scenes check that the late copy is taken at all
(test builds count it).
"""

from __future__ import annotations

import contextlib
import sys
import warnings
from itertools import count

import numpy as np
import pytest
from PIL import ImageDraw, ImageFont
from recording import general_path_cv2

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import palette, utils

try:
    from lumra_sdk.visualize import _pixel_kernels  # noqa: F401

    TEST_BUILD = True
except ImportError:
    TEST_BUILD = False

FRAME = (30, 40, 3)  # small: copied after drawing, so a write during drawing would show


class Scene:
    """What a scene hands the call, and what its caller code does to the frame."""

    def __init__(self, vo, m, frame):
        self.vo, self.m, self.frame = vo, m, frame
        self.renderer = vo.VizObjectDraw((255, 0, 0, 255), 2, 10)
        self.kwargs = {"show_track_id": True, "trace_len_limit": 30}
        self.around = contextlib.nullcontext
        self.writes = 0

    def write(self):
        """The caller code's deed: write into the frame the call was given."""
        self.writes += 1
        self.frame[:] = 7


def records(scene, **changes):
    out = []
    for i in range(3):
        record = {
            KEY.TLWH: [3.0 + 9 * i, 4.0 + 5 * i, 8.5, 12.0],
            KEY.TID: i,
            KEY.LABEL: "car",
            KEY.SCORE: 0.25 + i / 10,
            KEY.TRACE: [[3.0 + 9 * i + k, 4.0 + k, 8.0, 12.0] for k in range(6)],
        }
        record.update(changes)
        out.append(record)
    return out


def hooked_float(scene):
    """A float whose arithmetic and conversions write the frame."""

    def hooked(name):
        def method(self, *args):
            scene.write()
            return getattr(float, name)(float.__float__(self), *args)

        return method

    names = ["__mul__", "__rmul__", "__add__", "__radd__", "__sub__", "__rsub__", "__int__", "__float__"]
    names += ["__truediv__", "__floordiv__", "__lt__", "__gt__", "__le__", "__ge__", "__eq__", "__format__"]
    cls = type("HookedFloat", (float,), {name: hooked(name) for name in names})
    cls.__hash__ = float.__hash__
    return cls


# --- the scenes: each builds the call's records, and puts caller code on its way


def plain(scene):
    return records(scene)


def plain_tuple_records_pixel_boxes(scene):
    return tuple(records(scene, **{KEY.TLWH: (2, 3, 9, 9)}))


def record_dict_subclass(scene):
    class Record(dict):
        def __getitem__(self, key):
            scene.write()
            return super().__getitem__(key)

    return [Record(r) for r in records(scene)]


def records_list_subclass(scene):
    class Records(list):
        def __iter__(self):
            scene.write()
            return super().__iter__()

    return Records(records(scene))


def label_str_subclass(scene):
    class Name(str):
        def __format__(self, fmt):
            scene.write()
            return str.__format__(str(self), fmt)

    return records(scene, **{KEY.LABEL: Name("car")})


def track_id_float_subclass(scene):
    return records(scene, **{KEY.TID: hooked_float(scene)(3.0)})


def box_float_subclass(scene):
    f = hooked_float(scene)
    return records(scene, **{KEY.TLWH: [f(3.0), 4.0, 8.5, 12.0]})


def trace_float_subclass(scene):
    f = hooked_float(scene)
    return records(scene, **{KEY.TRACE: [[f(3.0 + k), 4.0, 8.0, 12.0] for k in range(6)]})


def ref_pos_tuple_subclass(scene):
    class Position(tuple):
        def __getitem__(self, i):
            scene.write()
            return tuple.__getitem__(self, i)

    scene.kwargs["ref_pos"] = Position((0.5, 0.5))
    return records(scene)


def trace_limit_int_subclass(scene):
    class Limit(int):
        def __gt__(self, other):
            scene.write()
            return int(self) > other

        __hash__ = int.__hash__

    scene.kwargs["trace_len_limit"] = Limit(30)
    return records(scene)


def switch_with_truth(scene):
    class Switch:
        def __bool__(self):
            scene.write()
            return True

    scene.kwargs["show_track_id"] = Switch()
    return records(scene)


def key_str_subclass(scene):
    class Key(str):
        def __hash__(self):
            scene.write()
            return str.__hash__(self)

        def __eq__(self, other):
            return str.__eq__(self, other)

    return [{Key(k) if k == KEY.LABEL else k: v for k, v in r.items()} for r in records(scene)]


def subclass_marker(scene):
    class Marked(scene.vo.VizObjectDraw):
        def represent_rect(self, **kwargs):
            scene.write()
            return super().represent_rect(**kwargs)

    scene.renderer = Marked((255, 0, 0, 255), 2, 10)
    return records(scene)


def class_marker_replaced(scene):
    real = scene.vo.VizObjectDraw.represent_rect

    def represent_rect(self, **kwargs):
        scene.write()
        return real(self, **kwargs)

    scene.m.setattr(scene.vo.VizObjectDraw, "represent_rect", represent_rect)
    return records(scene)


def instance_trace_line(scene):
    real = scene.renderer.draw_trace_line

    def draw_trace_line(*args, **kwargs):
        scene.write()
        return real(*args, **kwargs)

    scene.renderer.draw_trace_line = draw_trace_line
    return records(scene)


def renderer_getattr(scene):
    class Looked(scene.vo.VizObjectDraw):
        def __getattribute__(self, name):
            if name == "text_color":
                scene.write()
            return super().__getattribute__(name)

    scene.renderer = Looked((255, 0, 0, 255), 2, 10)
    return records(scene)


def text_colour_str_subclass(scene):
    class Colour(str):
        def lower(self):
            scene.write()
            return str.lower(self)

        def __len__(self):
            scene.write()
            return str.__len__(self)

    scene.renderer.text_color = Colour("white")
    return records(scene)


def font_subclass(scene):
    class Font(ImageFont.FreeTypeFont):
        def getbbox(self, *args, **kwargs):
            scene.write()
            return super().getbbox(*args, **kwargs)

        def getmask2(self, *args, **kwargs):
            scene.write()
            return super().getmask2(*args, **kwargs)

        def getlength(self, *args, **kwargs):
            scene.write()
            return super().getlength(*args, **kwargs)

    real = scene.renderer.default_font
    font = Font.__new__(Font)
    font.__dict__.update(vars(real))
    scene.renderer.default_font = font
    return records(scene, **{KEY.LABEL: "truck"})


def palette_function_replaced(scene):
    real = scene.vo.get_rgba_color_with_palette_id

    def colour(palette_id):
        scene.write()
        return real(palette_id)

    scene.m.setattr(scene.vo, "get_rgba_color_with_palette_id", colour)
    scene.kwargs["random_color"] = True
    return records(scene)


def palette_table_replaced(scene):
    class Table(tuple):
        def __getitem__(self, i):
            scene.write()
            return tuple.__getitem__(self, i)

    scene.m.setattr(palette, "PALETTE", Table(palette.PALETTE))
    scene.kwargs["random_color"] = True
    return records(scene)


def put_text_replaced(scene):
    real = utils.put_text

    def put_text(*args, **kwargs):
        scene.write()
        return real(*args, **kwargs)

    scene.m.setattr(utils, "put_text", put_text)
    return records(scene)


def surface_method_replaced(scene):
    real = ImageDraw.ImageDraw.line

    def line(self, *args, **kwargs):
        scene.write()
        return real(self, *args, **kwargs)

    scene.m.setattr(ImageDraw.ImageDraw, "line", line)
    return records(scene)


def builtin_replaced(scene):
    import builtins

    real = builtins.isinstance

    def hooked(obj, cls):
        scene.write()
        return real(obj, cls)

    scene.m.setattr(builtins, "isinstance", hooked)
    scene.kwargs["random_color"] = True  # the palette's Python code asks isinstance
    return records(scene)


fresh_codepoints = count(0xE000)  # private-use characters: no font has them


def missing_glyph_warning(scene):
    def showwarning(*args, **kwargs):
        scene.write()

    @contextlib.contextmanager
    def around():
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = showwarning
            yield

    scene.around = around
    # A character never reported before: the label code warns of it once a process.
    return records(scene, **{KEY.LABEL: f"car{chr(next(fresh_codepoints))}"})


def profile_function(scene):
    @contextlib.contextmanager
    def around():
        sys.setprofile(lambda frame, event, arg: scene.write() if event == "call" else None)
        try:
            yield
        finally:
            sys.setprofile(None)

    scene.around = around
    return records(scene)


def monitoring_tool(scene):
    monitoring = sys.monitoring
    tool = 4

    @contextlib.contextmanager
    def around():
        monitoring.use_tool_id(tool, "frame writer")
        monitoring.register_callback(tool, monitoring.events.PY_START, lambda code, offset: scene.write())
        monitoring.set_events(tool, monitoring.events.PY_START)
        try:
            yield
        finally:
            monitoring.set_events(tool, 0)
            monitoring.register_callback(tool, monitoring.events.PY_START, None)
            monitoring.free_tool_id(tool)

    scene.around = around
    return records(scene)


# Scene: (builds the records, whether its caller code writes the frame).
SCENES = {
    "plain": (plain, False),
    "plain tuple, pixel boxes": (plain_tuple_records_pixel_boxes, False),
    "record a dict subclass": (record_dict_subclass, True),
    "records a list subclass": (records_list_subclass, True),
    "label a str subclass": (label_str_subclass, True),
    "track id a float subclass": (track_id_float_subclass, True),
    "box holds a float subclass": (box_float_subclass, True),
    "trace holds a float subclass": (trace_float_subclass, True),
    "ref_pos a tuple subclass": (ref_pos_tuple_subclass, True),
    "trace limit an int subclass": (trace_limit_int_subclass, True),
    "switch with its own truth": (switch_with_truth, True),
    "record key a str subclass": (key_str_subclass, True),
    "subclass marker": (subclass_marker, True),
    "class marker replaced": (class_marker_replaced, True),
    "instance trace line": (instance_trace_line, True),
    "lookup on the renderer": (renderer_getattr, True),
    "text colour a str subclass": (text_colour_str_subclass, True),
    "font subclass": (font_subclass, True),
    "palette function replaced": (palette_function_replaced, True),
    "palette table replaced": (palette_table_replaced, True),
    "put_text replaced": (put_text_replaced, True),
    "surface method replaced": (surface_method_replaced, True),
    "builtin replaced": (builtin_replaced, True),
    "missing glyph warning": (missing_glyph_warning, True),
    "profile function": (profile_function, True),
}
if hasattr(sys, "monitoring"):  # Python 3.12 on
    SCENES["monitoring tool"] = (monitoring_tool, True)


def late_copies():
    return getattr(sys, "_viz_copies_while_drawing", 0)


def run_scene(vo, monkeypatch, name, general):
    make, _ = SCENES[name]
    frame = np.random.default_rng(5).integers(0, 256, FRAME, dtype=np.uint8)
    before = frame.copy()
    with monkeypatch.context() as m:
        if general:
            m.setattr(vo, "cv2", general_path_cv2(vo.cv2))
        scene = Scene(vo, m, frame)
        objs = make(scene)
        copies = late_copies()
        with scene.around():
            got = scene.renderer.draw_tracks(frame, objs, **scene.kwargs)
        copied_late = late_copies() > copies
    return got, before, scene.writes, copied_late


@pytest.mark.parametrize("name", list(SCENES))
def test_the_frame_is_copied_as_the_general_path_copies_it(vo, monkeypatch, name):
    expected, before, expected_writes, _ = run_scene(vo, monkeypatch, name, general=True)
    writes_frame = SCENES[name][1]
    assert (expected_writes > 0) == writes_frame  # the scene's code ran, and wrote the frame
    for _ in range(2):  # the second call finds the caches (glyphs, font chains) the first one made
        got, _, _, copied_late = run_scene(vo, monkeypatch, name, general=False)
        assert np.array_equal(got, expected)
        if TEST_BUILD:
            assert copied_late == (not writes_frame)
    assert not np.array_equal(expected, before)  # something was drawn


@pytest.mark.parametrize("size", [(1080, 1920), (576, 768)], ids=["1080p", "768x576"])
def test_frames_copied_while_drawing_match_the_general_path(vo, monkeypatch, size):
    """A frame large enough that helpers copy it while this thread draws."""
    rng = np.random.default_rng(11)
    frame = rng.integers(0, 256, (*size, 3), dtype=np.uint8)
    renderer = vo.VizObjectDraw(None, 2, 18)
    tracks = []
    for i in range(40):
        x, y = float(rng.uniform(0, size[1] - 80)), float(rng.uniform(0, size[0] - 80))
        trace = [[x + k, y + k / 2, 40.0, 60.0] for k in range(30)]
        tracks.append({KEY.TLWH: [x, y, 40.0 + i, 60.0], KEY.TID: i, KEY.SCORE: i / 40, KEY.TRACE: trace})
    with monkeypatch.context() as m:
        m.setattr(vo, "cv2", general_path_cv2(vo.cv2))
        expected = renderer.draw_tracks(frame, tracks, show_track_id=True, trace_len_limit=30)
    before = frame.copy()
    for _ in range(3):
        copies = late_copies()
        got = renderer.draw_tracks(frame, tracks, show_track_id=True, trace_len_limit=30)
        assert np.array_equal(got, expected)
        if TEST_BUILD:
            assert late_copies() == copies + 1
    assert np.array_equal(frame, before)


def test_an_error_while_drawing_leaves_the_copy_finished(vo):
    """A record that fails after others were drawn: the error, and the next call is as usual."""
    frame = np.random.default_rng(2).integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    renderer = vo.VizObjectDraw(None, 2, 18)
    good = {KEY.TLWH: [10.0, 10.0, 50.0, 50.0], KEY.TID: 1}
    with pytest.raises(KeyError):
        renderer.draw_tracks(frame, [good, {KEY.TID: 2}])
    again = renderer.draw_tracks(frame, [good])
    assert np.array_equal(again[200:], frame[200:])
