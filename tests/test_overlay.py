"""draw_detections and draw_tracks: a BGR frame in, a new annotated frame out.

Both entry points draw onto a transparent RGBA overlay through draw_objects
and composite it over the frame once. The pixel tests run on the native fast
path and on the general, call-by-call path, and compare with the same
pipeline written out with OpenCV and Pillow.
"""

import inspect
import types

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw

from lumra_sdk.constants import KEY

ENTRIES = ["draw_detections", "draw_tracks"]

DETECTION_DEFAULTS = [
    ("show_border", True),
    ("random_color", False),
    ("border_type", "rectangle"),
    ("show_label", True),
    ("show_classname", True),
    ("show_confidence", True),
    ("show_class_id", True),
    ("show_tid", False),
    ("show_trace", False),
]
TRACK_DEFAULTS = [
    ("show_border", True),
    ("random_color", False),
    ("border_type", "rectangle"),
    ("show_label", True),
    ("show_confidence", False),
    ("show_class_id", False),
    ("show_classname", True),
    ("show_tid", False),
    ("show_trace", True),
    ("trace_len_limit", 5),
    ("ref_pos", (0.5, 0.5)),
]
# entry point parameter -> the draw_objects keyword it becomes
DETECTION_SWITCHES = {
    "show_bbox": "show_border",
    "random_color": "random_color",
    "show_label": "show_label",
    "show_confidence": "show_confidence",
    "show_classname": "show_classname",
    "show_class_id": "show_class_id",
}
TRACK_SWITCHES = {
    "show_bbox": "show_border",
    "random_color": "random_color",
    "show_label": "show_label",
    "show_classname": "show_classname",
    "show_track_id": "show_tid",
    "show_trace": "show_trace",
    "trace_len_limit": "trace_len_limit",
    "ref_pos": "ref_pos",
}


def frame(h=48, w=64, seed=0):
    """A BGR frame: a gradient with noise, so every channel differs."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.stack([xx * 255 // max(w - 1, 1), yy * 255 // max(h - 1, 1), (xx + yy) % 256], axis=-1)
    return ((img + rng.integers(0, 40, img.shape)) % 256).astype(np.uint8)


def pipeline(img, paint):
    """The overlay pipeline written out with the libraries themselves."""
    base = Image.fromarray(cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA), "RGBA")
    overlay = Image.new("RGBA", base.size, (255, 255, 255, 0))
    paint(ImageDraw.Draw(overlay, "RGBA"))
    return cv2.cvtColor(np.array(Image.alpha_composite(base, overlay)), cv2.COLOR_RGBA2BGR)


@pytest.fixture(scope="module")
def Painter(vo):
    class Painter(vo.VizObjectDraw):
        """Replaces the object layer with a recorder that may paint the surface itself."""

        paint = None

        def draw_objects(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            if self.paint is not None:
                self.paint(kwargs["draw"])

    return Painter


@pytest.fixture
def painter(Painter):
    r = Painter((255, 0, 0, 255), 2, 15)
    r.calls = []
    return r


@pytest.fixture(params=["fast", "general"])
def path(request):
    if request.param == "general":
        request.getfixturevalue("general_path")
    return request.param


# --------------------------------------------------- the object-layer call


def _check_surface(draw, img):
    assert isinstance(draw, ImageDraw.ImageDraw)
    assert draw.mode == "RGBA"
    assert tuple(draw.im.size) == (img.shape[1], img.shape[0])


@pytest.mark.parametrize(
    "entry, defaults", [("draw_detections", DETECTION_DEFAULTS), ("draw_tracks", TRACK_DEFAULTS)]
)
def test_object_layer_call_with_defaults(painter, path, entry, defaults):
    img, objs = frame(), []
    getattr(painter, entry)(img, objs)
    ((args, kwargs),) = painter.calls
    assert args == ()
    assert list(kwargs.items())[1:] == [("objs", objs)] + defaults
    assert list(kwargs)[0] == "draw" and kwargs["objs"] is objs
    _check_surface(kwargs["draw"], img)


def test_track_default_ref_pos_is_the_shared_tuple(vo, painter):
    painter.draw_tracks(frame(), [])
    ((_, kwargs),) = painter.calls
    assert kwargs["ref_pos"] is vo.VizObjectDraw.draw_tracks.__defaults__[-1]
    assert type(kwargs["ref_pos"][0]) is float


@pytest.mark.parametrize(
    "entry, switches, defaults",
    [
        ("draw_detections", DETECTION_SWITCHES, DETECTION_DEFAULTS),
        ("draw_tracks", TRACK_SWITCHES, TRACK_DEFAULTS),
    ],
)
@pytest.mark.parametrize("style", ["keyword", "positional"])
def test_every_switch_handed_on(vo, painter, entry, switches, defaults, style):
    method = getattr(painter, entry)
    names = list(inspect.signature(method).parameters)[2:]
    assert names == list(switches)  # positional order of the switches
    given = {name: types.SimpleNamespace(name=name) for name in names}  # objects no code would make
    img, objs = frame(), [{KEY.TLWH: [1, 2, 3, 4]}]
    if style == "keyword":
        method(img=img, **{"detections" if entry == "draw_detections" else "tracks": objs}, **given)
    else:
        method(img, objs, *given.values())
    ((_, kwargs),) = painter.calls
    assert list(kwargs)[2:] == [name for name, _ in defaults]  # the order does not change
    passed = {switches[name]: value for name, value in given.items()}
    for key, default in defaults:
        if key in passed:
            assert kwargs[key] is passed[key], key
        else:
            assert kwargs[key] == default and type(kwargs[key]) is type(default), key


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("how", ["attribute", "name"])
def test_border_type_read_at_call_time(vo, painter, monkeypatch, entry, how):
    marker = "circle"
    if how == "attribute":
        monkeypatch.setattr(vo.BorderType, "RECT", marker)
    else:
        monkeypatch.setattr(vo, "BorderType", types.SimpleNamespace(RECT=marker))
    getattr(painter, entry)(frame(), [])
    assert painter.calls[0][1]["border_type"] is marker


@pytest.mark.parametrize(
    "entry, keyword",
    [
        ("draw_tracks", "show_confidence"),
        ("draw_tracks", "show_class_id"),
        ("draw_detections", "show_track_id"),
        ("draw_detections", "show_trace"),
    ],
)
def test_switch_the_entry_point_lacks(painter, entry, keyword):
    with pytest.raises(TypeError):
        getattr(painter, entry)(frame(), [], **{keyword: False})
    assert painter.calls == []


# ----------------------------------------------- module names, at each call


class Spy:
    """Delegates to a library module and records the functions called through it."""

    def __init__(self, real):
        self._real = real
        self.called = []

    def __getattr__(self, name):
        attr = getattr(self._real, name)
        if callable(attr) and not isinstance(attr, type):

            def call(*args, **kwargs):
                self.called.append(name)
                return attr(*args, **kwargs)

            return call
        return attr


SPIED = [
    ("cv2", cv2, ["cvtColor", "cvtColor"]),
    ("np", np, ["array", "array"]),  # the record's box, then the composited image
    ("Image", Image, ["fromarray", "new", "alpha_composite"]),
    ("ImageDraw", ImageDraw, ["Draw"]),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name, module, expected", SPIED, ids=[s[0] for s in SPIED])
def test_library_names_looked_up_at_each_call(vo, renderer, monkeypatch, entry, name, module, expected):
    img = frame()
    records = [{KEY.TLWH: [5, 6, 20, 15]}]
    plain = getattr(renderer, entry)(img, records)
    spy = Spy(module)
    monkeypatch.setattr(vo, name, spy)
    result = getattr(renderer, entry)(img, records)
    assert spy.called == expected
    np.testing.assert_array_equal(result, plain)


# ------------------------------------------------------------------- pixels

RED_BOX = [(8, 8), (30, 20)]
SHAPES = {
    "nothing": lambda d: None,
    "alpha-zero-box": lambda d: d.rectangle([(4, 4), (40, 30)], fill=(255, 0, 0, 0)),
    "alpha-zero-box-over-line": lambda d: (
        d.line([(0, 10), (63, 10)], fill=(0, 255, 0, 255), width=3),
        d.rectangle([(20, 0), (40, 47)], fill=(0, 0, 255, 0)),
    ),
    "opaque-box": lambda d: d.rectangle([(4, 4), (40, 30)], fill=(12, 34, 56, 255)),
    "half-box-over-line": lambda d: (
        d.line([(0, 20), (63, 20)], fill=(0, 255, 0, 255), width=5),
        d.rectangle([(10, 10), (50, 40)], fill=(200, 40, 90, 128)),
    ),
    "outline-and-ellipse": lambda d: (
        d.rectangle([(2, 3), (60, 44)], outline=(10, 200, 30, 200), width=2),
        d.ellipse([(15, 10), (45, 35)], fill=(255, 255, 0, 77)),
    ),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("shape", SHAPES)
def test_composite_matches_the_libraries(painter, path, entry, shape):
    img = frame()
    painter.paint = SHAPES[shape]
    result = getattr(painter, entry)(img, [])
    np.testing.assert_array_equal(result, pipeline(img, SHAPES[shape]))


def _composite_pixel(frame_bgr, rgba):
    base = Image.new("RGBA", (1, 1), (*frame_bgr[::-1], 255))
    top = Image.new("RGBA", (1, 1), rgba)
    return np.array(Image.alpha_composite(base, top))[0, 0, 2::-1]


@pytest.mark.parametrize("entry", ENTRIES)
def test_pixel_effects(painter, path, entry):
    img = frame()
    painter.paint = SHAPES["nothing"]
    np.testing.assert_array_equal(getattr(painter, entry)(img, []), img)

    painter.paint = SHAPES["alpha-zero-box-over-line"]
    out = getattr(painter, entry)(img, [])
    np.testing.assert_array_equal(out[:, 20:41], img[:, 20:41])  # the box wiped the line
    np.testing.assert_array_equal(out[10, 0], (0, 255, 0))  # the line shows outside it

    painter.paint = SHAPES["opaque-box"]
    out = getattr(painter, entry)(img, [])
    assert (out[4:31, 4:41] == (56, 34, 12)).all()
    np.testing.assert_array_equal(out[31:], img[31:])

    painter.paint = SHAPES["half-box-over-line"]
    out = getattr(painter, entry)(img, [])
    for y, x in [(20, 30), (18, 10), (22, 50)]:  # on the line, inside the box
        np.testing.assert_array_equal(out[y, x], _composite_pixel(img[y, x], (200, 40, 90, 128)))
    np.testing.assert_array_equal(out[20, 5], (0, 255, 0))  # the line outside the box


@pytest.mark.parametrize("entry", ENTRIES)
def test_result_is_a_new_bgr_frame(painter, path, entry):
    img = frame()
    before = img.copy()
    painter.paint = lambda d: d.rectangle(RED_BOX, fill=(255, 0, 0, 255))
    out = getattr(painter, entry)(img, [])
    assert out is not img and not np.shares_memory(out, img)
    assert out.shape == img.shape and out.dtype == np.uint8
    assert (out[8:21, 8:31] == (0, 0, 255)).all()  # red, in BGR order
    np.testing.assert_array_equal(img, before)
    out[:] = 0
    np.testing.assert_array_equal(img, before)


@pytest.mark.parametrize("entry", ENTRIES)
def test_successive_calls_are_independent(painter, path, entry):
    big, small = frame(48, 64, seed=1), frame(20, 30, seed=2)
    painter.paint = lambda d: d.rectangle([(0, 0), (200, 200)], fill=(0, 0, 255, 255))
    first = getattr(painter, entry)(big, [])
    painter.paint = None
    for img in (big, small, big):
        np.testing.assert_array_equal(getattr(painter, entry)(img, []), img)
    assert (first == (255, 0, 0)).all()


@pytest.mark.parametrize("entry", ENTRIES)
def test_input_unchanged_when_the_object_layer_fails(painter, path, entry):
    img = frame()
    before = img.copy()
    error = LookupError("object layer")

    def paint(d):
        d.rectangle([(0, 0), (63, 47)], fill=(1, 2, 3, 255))
        raise error

    painter.paint = paint
    with pytest.raises(LookupError) as info:
        getattr(painter, entry)(img, [])
    assert info.value is error
    np.testing.assert_array_equal(img, before)
    painter.paint = None
    np.testing.assert_array_equal(getattr(painter, entry)(img, []), img)


# ------------------------------------------------ real records, both paths

DETECTIONS = [
    {KEY.TLWH: [4, 5, 30, 20], KEY.CLASS_ID: 0, KEY.LABEL: "person", KEY.SCORE: 0.91},
    {KEY.TLWH: [0.5, 0.4, 0.4, 0.5], KEY.CLASS_ID: 3, KEY.LABEL: "car", KEY.SCORE: 0.4},
    {KEY.TLWH: [-10, 30, 40, 40], KEY.LABEL: "edge"},
]
TRACKS = [
    {
        KEY.TLWH: [10, 8, 20, 25],
        KEY.TID: 3,
        KEY.LABEL: "person",
        KEY.TRACE: [[2 + 3 * i, 4 + 2 * i, 20, 25] for i in range(8)],
    },
    {
        KEY.TLWH: [0.6, 0.5, 0.3, 0.4],
        KEY.TID: 9,
        KEY.LABEL: "car",
        KEY.TRACE: [[0.5 + 0.02 * i, 0.6 - 0.03 * i, 0.3, 0.4] for i in range(4)],
    },
    {KEY.TLWH: [30, 30, 10, 10], KEY.TID: 11},
]
CALLS = [
    ("draw_detections", DETECTIONS, {}, dict(show_class_id=True)),
    (
        "draw_detections",
        DETECTIONS,
        dict(random_color=True, show_class_id=False),
        dict(random_color=True, show_class_id=False),
    ),
    ("draw_tracks", TRACKS, {}, dict(show_confidence=False, show_class_id=False, trace_len_limit=5)),
    (
        "draw_tracks",
        TRACKS,
        dict(random_color=True, show_track_id=True, trace_len_limit=3, ref_pos=(0.5, 1.0)),
        dict(
            random_color=True,
            show_tid=True,
            show_confidence=False,
            show_class_id=False,
            trace_len_limit=3,
            ref_pos=(0.5, 1.0),
        ),
    ),
]


@pytest.mark.parametrize(
    "entry, records, kwargs, layer", CALLS, ids=["detections", "detections-random", "tracks", "tracks-ids"]
)
def test_records_drawn_as_the_object_layer_draws_them(renderer, path, entry, records, kwargs, layer):
    img = frame(72, 96, seed=3)
    result = getattr(renderer, entry)(img, records, **kwargs)
    show_trace = entry == "draw_tracks"
    expected = pipeline(img, lambda d: renderer.draw_objects(d, records, show_trace=show_trace, **layer))
    np.testing.assert_array_equal(result, expected)
    assert not np.array_equal(result, img)


def _views():
    base = frame(40, 120, seed=4)
    rgbx = np.concatenate([base, np.full(base.shape[:2] + (1,), 7, np.uint8)], axis=-1)
    readonly = base[:, :60].copy()
    readonly.flags.writeable = False
    return {
        "every-other-column": base[:, ::2],
        "fortran-order": np.asfortranarray(base[:, :60]),
        "flipped-rows": base[::-1, :60],
        "window": base[5:35, 30:90],
        "pixel-stride-four": rgbx[:, :60, :3],
        "channels-reversed": base[:, :60, ::-1],
        "read-only": readonly,
    }


@pytest.mark.parametrize("view", list(_views()))
@pytest.mark.parametrize("entry, records", [("draw_detections", DETECTIONS), ("draw_tracks", TRACKS)])
def test_strided_frames_match_their_contiguous_copies(renderer, path, view, entry, records):
    img = _views()[view]
    before = img.copy()
    result = getattr(renderer, entry)(img, records)
    np.testing.assert_array_equal(result, getattr(renderer, entry)(np.ascontiguousarray(img), records))
    np.testing.assert_array_equal(img, before)


BAD_FRAMES = {
    "float32": np.zeros((6, 8, 3), np.float32),
    "float64": np.zeros((6, 8, 3), np.float64),
    "uint16": np.zeros((6, 8, 3), np.uint16),
    "four-channels": np.zeros((6, 8, 4), np.uint8),
    "two-dimensional": np.zeros((6, 8), np.uint8),
    "two-channels": np.zeros((6, 8, 2), np.uint8),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("bad", list(BAD_FRAMES))
def test_unusual_frame_behaves_like_the_libraries(renderer, path, entry, bad):
    img = BAD_FRAMES[bad]
    before = img.copy()
    try:
        expected = pipeline(img, lambda d: None)
    except Exception as exc:  # whatever OpenCV or Pillow make of this frame
        with pytest.raises(Exception) as info:
            getattr(renderer, entry)(img, [])
        assert type(info.value) is type(exc)
    else:
        np.testing.assert_array_equal(getattr(renderer, entry)(img, []), expected)
    np.testing.assert_array_equal(img, before)
