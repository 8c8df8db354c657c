"""Fuzz bodies for the native renderer; run in a child process by tests/test_fuzz.py.

    python run_fuzz.py TARGET [TARGET ...]

Each target draws hostile inputs (see hostile.py) for one group of entry
points and runs every case through the native module and through the
plain-Python model (model.py), each run with its own freshly built objects.
The two must agree: both return equal results, or both raise the same kind
of exception (for a hostile object's own failure, the very same failure);
the hostile objects must have been asked the same things in the same order;
real drawing surfaces must hold the same pixels. Whatever the native module
raises must be a kind its callers can expect, never SystemError or the like;
input frames, records and the renderer's attributes must be left as they
were. A crash of the interpreter kills this process, which the parent test
reports.

VIZ_FUZZ_EXAMPLES scales the number of cases per target (default 150),
VIZ_FUZZ_SEED fixes the random seed, VIZ_FUZZ_SHOW=1 prints every case's
outcome. The last line printed is "fuzz cases run: N".
"""

from __future__ import annotations

import copy
import faulthandler
import math
import os
import random
import sys
import traceback
import warnings

import cv2
import hostile as H
import numpy as np
from hostile import Boom, Ctx, R, build, describe
from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st
from model import Model
from PIL import Image, ImageDraw
from renderer_reference import METHODS

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import viz_object as vo
from lumra_sdk.visualize.utils import MissingGlyphWarning

EXAMPLES = int(os.environ.get("VIZ_FUZZ_EXAMPLES", "150"))
# A case that runs longer than this is a hang: the watchdog prints every
# thread's stack and ends the process, even inside native code.
CASE_SECONDS = float(os.environ.get("VIZ_FUZZ_CASE_SECONDS", "60"))
SEED = int(os.environ.get("VIZ_FUZZ_SEED") or random.SystemRandom().randrange(2**32))

# What callers may see: the host's ordinary errors, OpenCV's, warnings turned into errors, and whatever
# a hostile object raised itself.
ALLOWED = (
    TypeError,
    ValueError,
    IndexError,
    KeyError,
    AttributeError,
    OverflowError,
    NameError,
    ArithmeticError,
    cv2.error,
    Boom,
    Warning,
)

MODEL = Model(vo)
NAMESPACE = H.Namespace(vo)
BASE = vo.VizObjectDraw((255, 0, 0, 255), 1, 10)
CASES = {}
NOTES = []
OUTCOMES = {}  # target -> {"ok" or the exception's type name: count}, for the summary
CURRENT = [None]
TARGETS = {}


def target(strategy, weight=1.0):
    """Registers a fuzz body: hypothesis draws its cases from `strategy`, EXAMPLES * weight of them."""

    def register(body):
        name = body.__name__

        @given(strategy)
        def test(case):
            CASES[name] = CASES.get(name, 0) + 1
            CURRENT[0] = name
            faulthandler.dump_traceback_later(CASE_SECONDS, exit=True)
            try:
                body(case)
            finally:
                faulthandler.cancel_dump_traceback_later()

        TARGETS[name] = (test, max(1, int(EXAMPLES * weight)))
        return body

    return register


# --------------------------------------------------------------------------- running and comparing


class Run:
    """One run of a case: its outcome, its context and what the checker needs afterwards."""

    def __init__(self, ctx, kind, value, keep):
        self.ctx, self.kind, self.value, self.keep = ctx, kind, value, keep

    def __repr__(self):
        if self.kind == "raise":
            return f"raised {type(self.value).__name__}: {self.value}"
        return f"returned {describe(self.value)}"


def run(prepare, tamper=()):
    """prepare(ctx) builds one run's objects and returns (call, keep); keep goes to the checker."""
    ctx = Ctx()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # building the inputs is not under test
            NAMESPACE.apply(ctx, tamper)
            call, keep = prepare(ctx)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            # Reported once per process, by whichever side draws the character first.
            warnings.simplefilter("ignore", MissingGlyphWarning)
            try:
                return Run(ctx, "ok", call(), keep)
            except Exception as exc:  # noqa: BLE001 - every exception is an outcome to compare
                return Run(ctx, "raise", exc, keep)
    finally:
        NAMESPACE.restore()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"call {i}: {x} != {y}"
    longer = a if len(a) > len(b) else b
    return f"{len(a)} calls != {len(b)} calls; the first extra one: {longer[min(len(a), len(b))]}"


def agree(native, reference, same_value=None, what="native"):
    if native.kind == "raise" and not isinstance(native.value, ALLOWED):
        detail = "".join(
            traceback.format_exception(type(native.value), native.value, native.value.__traceback__)
        )
        raise AssertionError(f"{what} raised an unexpected kind of exception:\n{detail}")
    assert native.kind == reference.kind, f"{what} {native!r}, model {reference!r}"
    if native.kind == "raise":
        assert type(native.value) is type(reference.value), f"{what} {native!r}, model {reference!r}"
        if isinstance(native.value, Boom):
            assert str(native.value) == str(reference.value), f"{what} {native!r}, model {reference!r}"
    elif same_value is not None:
        same_value(native.value, reference.value)
    else:
        assert describe(native.value) == describe(reference.value), f"{what} {native!r}, model {reference!r}"
    assert native.ctx.log == reference.ctx.log, (
        f"{what} and model asked different things ({first_difference(native.ctx.log, reference.ctx.log)}); "
        f"{what} {native!r}, model {reference!r}"
    )
    for a, b in zip(native.ctx.images, reference.ctx.images):
        assert a.tobytes() == b.tobytes(), f"{what} drew other pixels than the model; {native!r}"


def snapshot(obj):
    """Identity snapshot of a dict's items or an object's attributes."""
    items = obj.items() if isinstance(obj, dict) else vars(obj).items()
    return [(k, id(v)) for k, v in items]


class Renderer:
    """A renderer recipe: attribute changes and the class (plain or a subclass overriding two methods)."""

    def __init__(self, attrs, cls):
        self.attrs, self.cls = attrs, cls

    def __repr__(self):
        return f"Renderer({self.attrs!r}, {self.cls!r})"


def _subclass(base, ctx, mode):
    class Overriding(base):
        def represent_circle(self, *args, **kwargs):
            ctx.note("override", "represent_circle")
            if mode == "boom":
                raise Boom("override.represent_circle")
            return super().represent_circle(*args, **kwargs)

        def draw_trace_line(self, *args, **kwargs):
            ctx.note("override", "draw_trace_line")
            return super().draw_trace_line(*args, **kwargs)

    return Overriding


def make_renderer(recipe, ctx, model):
    base_cls = MODEL.VizObjectDraw if model else vo.VizObjectDraw
    cls = base_cls if recipe.cls == "plain" else _subclass(base_cls, ctx, recipe.cls)
    r = object.__new__(cls)
    vars(r).update(vars(BASE))
    for name, value in recipe.attrs:
        if value == "delete":
            delattr(r, name)
        else:
            setattr(r, name, build(value, ctx))
    return r


def renderers(tame):
    thickness = st.integers(0, 6) if tame else H.numbers()
    attr = H.weighted(
        (3, st.tuples(st.just("border_color"), st.one_of(st.none(), H.colours(), H.numbers(tame)))),
        (3, st.tuples(st.just("border_thickness"), thickness)),
        (2, st.tuples(st.just("text_color"), H.colours())),
        (
            1,
            st.tuples(
                st.sampled_from(["border_color", "border_thickness", "text_color", "default_font"]),
                st.just("delete"),
            ),
        ),
    )
    attrs = H.weighted(
        (3, st.just(())), (1, st.lists(attr, min_size=1, max_size=2, unique_by=lambda a: a[0]).map(tuple))
    )
    return st.builds(
        Renderer, attrs, H.weighted((6, st.just("plain")), (1, st.just("subclass")), (1, st.just("boom")))
    )


def optional_kwargs(draw_fn, options):
    """A random subset of the optional arguments, each drawn from its strategy."""
    chosen = {}
    for name, strategy in options.items():
        if draw_fn(st.booleans()):
            chosen[name] = draw_fn(strategy)
    return chosen


def tally(native):
    counts = OUTCOMES.setdefault(CURRENT[0], {})
    key = "ok" if native.kind == "ok" else type(native.value).__name__
    counts[key] = counts.get(key, 0) + 1
    if os.environ.get("VIZ_FUZZ_SHOW"):
        print(CURRENT[0], key, "" if native.kind == "ok" else str(native.value)[:100])


def compare(prepare_native, prepare_model, tamper=(), same_value=None, checks=(), what="native"):
    native = run(prepare_native, tamper)
    tally(native)
    reference = run(prepare_model, tamper)
    agree(native, reference, same_value, what)
    for check in checks:
        check(native)
    return native


def untouched(native):
    """The native run left the caller's objects as they were."""
    for label, obj, before in native.keep.get("snapshots", ()):
        assert snapshot(obj) == before, f"the native call changed {label}"


def keep_snapshots(*labelled):
    return {"snapshots": [(label, obj, snapshot(obj)) for label, obj in labelled]}


def record_snapshots(objs):
    if isinstance(objs, (list, tuple)):
        return [(f"record {i}", o, snapshot(o)) for i, o in enumerate(objs) if isinstance(o, dict)]
    return []


# --------------------------------------------------------------------------- targets


@st.composite
def trace_to_pts_cases(draw):
    args = [draw(H.traces()), draw(H.image_sizes())]
    kwargs = {}
    if draw(st.booleans()):
        kwargs["ref_pos"] = draw(H.ref_positions())
    return args, kwargs


@target(trace_to_pts_cases())
def trace_to_pts(case):
    args, kwargs = case

    def prepare(fn):
        return lambda ctx: (
            lambda: fn(*[build(a, ctx) for a in args], **{k: build(v, ctx) for k, v in kwargs.items()}),
            {},
        )

    def same(a, b):
        assert describe(a) == describe(b) and [type(p) for p in a] == [type(p) for p in b], (a, b)
        assert all(type(c) is int for p in a for c in p), f"points must hold ints: {a!r}"

    compare(prepare(vo.trace_to_pts), prepare(MODEL.trace_to_pts), same_value=same)


@st.composite
def trace_line_cases(draw):
    tame = draw(st.booleans())
    renderer = draw(renderers(tame))
    surface = draw(H.surfaces(tame))
    args = [
        draw(H.traces(tame)),
        draw(st.one_of(st.none(), H.colours())),
        draw(st.integers(0, 6) if tame else H.numbers()),
    ]
    options = optional_kwargs(
        draw,
        {
            "ref_pos": H.ref_positions(tame),
            "limit": H.weighted((4, st.integers(0, 6)), (1, st.integers(-4, 12)), (1, H.numbers(tame))),
        },
    )
    return renderer, surface, args, options


@target(trace_line_cases())
def draw_trace_line(case):
    renderer, surface, args, options = case

    def prepare(model):
        def make(ctx):
            r = make_renderer(renderer, ctx, model)
            draw = build(surface, ctx)
            built = [build(a, ctx) for a in args]
            kw = {k: build(v, ctx) for k, v in options.items()}
            return (lambda: r.draw_trace_line(draw, *built, **kw)), keep_snapshots(("the renderer", r))

        return make

    compare(prepare(False), prepare(True), checks=[untouched])


MARKERS = ["represent_rect", "represent_circle", "represent_point"]


@st.composite
def marker_cases(draw):
    tame = draw(st.booleans())
    method = draw(st.sampled_from(MARKERS))
    options = {
        "show_border": H.switches(),
        "outline_color": H.colours(),
        "thickness": st.integers(0, 6) if tame else H.numbers(),
        "fill_color": st.one_of(st.none(), H.colours()),
        "show_label": H.switches(),
        "label": H.labels(),
        "label_color": H.colours(),
        "label_bg_color": H.colours(),
    }
    if method == "represent_point":
        options["ref_pos"] = H.ref_positions(tame)
    tamper = draw(
        st.one_of(
            st.just(()),
            st.just(()),
            st.just((("utils", "wrap"),)),
            st.just((("utils", "boom"),)),
            st.just((("utils", "delete"),)),
        )
    )
    return (
        method,
        draw(renderers(tame)),
        draw(H.surfaces(tame)),
        draw(H.boxes(tame)),
        optional_kwargs(draw, options),
        tamper,
    )


@target(marker_cases(), weight=1.5)
def markers(case):
    method, renderer, surface, box, options, tamper = case

    def prepare(model):
        def make(ctx):
            r = make_renderer(renderer, ctx, model)
            draw = build(surface, ctx)
            tlwh = build(box, ctx)
            kw = {k: build(v, ctx) for k, v in options.items()}
            return (lambda: getattr(r, method)(draw, tlwh, **kw)), keep_snapshots(("the renderer", r))

        return make

    compare(prepare(False), prepare(True), tamper, checks=[untouched])


def build_layer_call(renderer, target, objs, options, ctx, model):
    """The renderer, the surface or frame, the records and the keywords of one call, built in that
    order; the renderer and the records are kept to check that the call leaves them as they were."""
    r = make_renderer(renderer, ctx, model)
    built_target = build(target, ctx)
    records = build(objs, ctx)
    kw = {k: build(v, ctx) for k, v in options.items()}
    keep = keep_snapshots(("the renderer", r))
    keep["snapshots"] += record_snapshots(records)
    return r, built_target, records, kw, keep


@st.composite
def object_layer_cases(draw):
    tame = draw(st.booleans())
    options = {
        "show_border": H.switches(),
        "border_type": H.border_types(),
        "random_color": H.switches(),
        "random_color_key": st.one_of(
            st.none(),
            st.sampled_from(["tid", "class_id", "score", None, 0]),
            st.builds(lambda a, f: R("eq", a, ("hash",) if f else (), False), st.booleans(), st.booleans()),
        ),
        "show_label": H.switches(),
        "show_confidence": H.switches(),
        "show_classname": H.switches(),
        "show_class_id": H.switches(),
        "show_tid": H.switches(),
        "show_trace": H.switches(),
        "trace_len_limit": H.weighted((4, st.integers(0, 6)), (1, st.integers(-2, 8)), (1, H.numbers(tame))),
        "ref_pos": H.ref_positions(tame),
    }
    tamper = draw(st.one_of(st.just(()), st.just(()), st.just(()), H.tampers()))
    return (
        draw(renderers(tame)),
        draw(H.surfaces(tame)),
        draw(H.record_lists(KEY, tame)),
        optional_kwargs(draw, options),
        tamper,
    )


@target(object_layer_cases(), weight=2)
def draw_objects(case):
    renderer, surface, objs, options, tamper = case

    def prepare(model):
        def make(ctx):
            r, draw, records, kw, keep = build_layer_call(renderer, surface, objs, options, ctx, model)
            keep["draw"] = draw
            return (lambda: r.draw_objects(draw, records, **kw)), keep

        return make

    native = run(prepare(False), tamper)
    tally(native)
    reference = run(prepare(True), tamper)
    agree(native, reference, same_value=lambda a, b: None)
    untouched(native)
    if native.kind == "ok":
        assert native.value is native.keep["draw"], "draw_objects must return its drawing surface"


ENTRY_OPTIONS = {
    "draw_detections": [
        "show_bbox",
        "random_color",
        "show_label",
        "show_confidence",
        "show_classname",
        "show_class_id",
    ],
    "draw_tracks": [
        "show_bbox",
        "random_color",
        "show_label",
        "show_classname",
        "show_track_id",
        "show_trace",
        "trace_len_limit",
        "ref_pos",
    ],
}


@st.composite
def entry_cases(draw, hostile_records=True):
    entry = draw(st.sampled_from(sorted(ENTRY_OPTIONS)))
    strategies = {name: H.switches() for name in ENTRY_OPTIONS[entry]}
    strategies["trace_len_limit"] = st.one_of(st.integers(-1, 6), H.numbers(True))
    strategies["ref_pos"] = H.ref_positions(True)
    options = optional_kwargs(draw, {k: v for k, v in strategies.items() if k in ENTRY_OPTIONS[entry]})
    renderer = draw(renderers(True))
    return entry, renderer, draw(H.frames()), draw(H.record_lists(KEY, True, hostile_records)), options


def same_frame(a, b):
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        assert (a.dtype, a.shape) == (b.dtype, b.shape), (a.dtype, a.shape, b.dtype, b.shape)
        assert a.tobytes() == b.tobytes(), "the native frame differs from the model's"
    else:
        assert describe(a) == describe(b), (describe(a), describe(b))


def frame_checks(native):
    img, before = native.keep["img"], native.keep["before"]
    if isinstance(img, np.ndarray):
        assert img.dtype == before.dtype and img.shape == before.shape
        assert img.tobytes() == before.tobytes() if img.dtype != object else (img == before).all(), (
            "the input frame was modified"
        )
        if native.kind == "ok" and isinstance(native.value, np.ndarray):
            assert not np.shares_memory(native.value, img), "the result shares memory with the input frame"
    else:
        assert img == before, "the input frame was modified"
    untouched(native)


def prepare_entry(entry, renderer, frame, objs, options, model):
    def make(ctx):
        r, img, records, kw, keep = build_layer_call(renderer, frame, objs, options, ctx, model)
        keep["img"] = img
        keep["before"] = img.copy() if isinstance(img, np.ndarray) else copy.deepcopy(img)
        return (lambda: getattr(r, entry)(img, records, **kw)), keep

    return make


@target(entry_cases(), weight=2)
def entry_points(case):
    """Fast path against the model; then the general path (libraries wrapped) against the model."""
    entry, renderer, frame, objs, options = case
    compare(
        prepare_entry(entry, renderer, frame, objs, options, False),
        prepare_entry(entry, renderer, frame, objs, options, True),
        same_value=same_frame,
        checks=[frame_checks],
    )
    wrapped = (("cv2", "wrap"),)
    compare(
        prepare_entry(entry, renderer, frame, objs, options, False),
        prepare_entry(entry, renderer, frame, objs, options, True),
        tamper=wrapped,
        same_value=same_frame,
        checks=[frame_checks],
        what="native general path",
    )


@st.composite
def tamper_cases(draw):
    tamper = draw(H.tampers())
    if draw(st.booleans()):
        return ("entry",) + draw(entry_cases(hostile_records=False)), tamper
    return ("objects",) + draw(object_layer_cases())[:4], tamper


@target(tamper_cases())
def names_replaced(case):
    """Module-level names deleted or replaced before the call."""
    (kind, *rest), tamper = case
    if kind == "entry":
        compare(
            prepare_entry(*rest, False),
            prepare_entry(*rest, True),
            tamper=tamper,
            same_value=same_frame,
            checks=[frame_checks],
        )
    else:
        draw_objects((*rest, tamper))


@st.composite
def sabotage_cases(draw):
    entry = draw(st.sampled_from(sorted(ENTRY_OPTIONS)))
    names = [n for n in ENTRY_OPTIONS[entry] if n != "show_classname"]  # the class name must be formatted
    options = optional_kwargs(
        draw, {n: H.switches() for n in names if n not in ("trace_len_limit", "ref_pos")}
    )
    frame = draw(
        st.one_of(
            H.frames(),
            st.builds(
                lambda h, w: R("frame", h, w, 3, "uint8", "c", 0), st.integers(1, 40), st.integers(1, 60)
            ),
        )
    )
    objs = draw(H.record_lists(KEY, True, hostile=False, max_records=1))
    return entry, draw(renderers(True)), frame, objs, options, draw(H.tampers()), draw(H.boxes(True))


@target(sabotage_cases(), weight=0.5)
def names_replaced_during_call(case):
    """A record's class name rebinds module-level names while the frame is being drawn."""
    entry, renderer, frame, objs, options, tamper, box = case

    def prepare(model):
        def make(ctx):
            r = make_renderer(renderer, ctx, model)
            img = build(frame, ctx)
            records = build(objs, ctx)
            records.append({KEY.TLWH: build(box, ctx), KEY.LABEL: H.Saboteur(ctx, "car", tamper, NAMESPACE)})
            kw = {k: build(v, ctx) for k, v in options.items()}
            keep = {
                "img": img,
                "before": img.copy() if isinstance(img, np.ndarray) else copy.deepcopy(img),
                "snapshots": [("the renderer", r, snapshot(r))],
            }
            return (lambda: getattr(r, entry)(img, records, **kw)), keep

        return make

    compare(prepare(False), prepare(True), same_value=same_frame, checks=[frame_checks])


@st.composite
def construction_cases(draw):
    args = [draw(st.one_of(st.none(), H.colours(), H.numbers()))]
    for strategy in (H.numbers(), H.numbers(), st.one_of(st.none(), H.colours(), H.numbers())):
        if not draw(st.booleans()):
            break
        args.append(draw(strategy))
    return args, draw(st.sampled_from(["stub", "boom", "real"]))


def construction_utils(ctx, how):
    import types

    real = NAMESPACE.saved["utils"]
    m = types.ModuleType("utils_stand_in")
    for attr in ("DEFAULT_TXT_COLOR", "DEFAULT_LABEL_COLOR", "DEFAULT_ROI_OUTLINE_COLOR"):
        setattr(m, attr, getattr(real, attr))

    def init_font(*args, **kwargs):
        ctx.note("utils.init_font", "call", describe(args), describe(kwargs))
        if how == "boom":
            raise Boom("utils.init_font")
        return ("font", kwargs.get("font_size"))

    m.init_font = init_font
    return m


@target(construction_cases())
def construction(case):
    args, how = case

    text_size = args[2] if len(args) > 2 else 15
    # The real font service only for sizes it renders quickly; a stand-in that records the call otherwise.
    real_fonts = how == "real" and type(text_size) is int and 0 < text_size < 60

    def prepare(model):
        def make(ctx):
            if not real_fonts:
                vo.__dict__["utils"] = construction_utils(ctx, how)
            cls = MODEL.VizObjectDraw if model else vo.VizObjectDraw
            built = [build(a, ctx) for a in args]
            return (lambda: vars(cls(*built))), {}

        return make

    def same(a, b):
        assert list(a) == ["border_color", "border_thickness", "default_font", "text_color"], list(a)
        fonts = (a.pop("default_font"), b.pop("default_font"))
        assert describe(a) == describe(b), (a, b)
        assert type(fonts[0]) is type(fonts[1])

    compare(prepare(False), prepare(True), same_value=same)


FUNCTIONS = ["trace_to_pts"] + [f"VizObjectDraw.{m}" for m in METHODS]


@st.composite
def binding_cases(draw):
    qualname = draw(st.sampled_from(FUNCTIONS))
    fn = MODEL.function(qualname)
    names = list(fn.__code__.co_varnames[: fn.__code__.co_argcount])
    npos = draw(st.integers(0, len(names) + 2))
    keywords = draw(st.lists(st.sampled_from(names + ["bogus", "kwargs"]), max_size=4, unique=True))
    self_value = draw(st.sampled_from(["renderer", None, 5]))
    return qualname, npos, keywords, self_value


@target(binding_cases())
def binding(case):
    """Argument binding: counts, unknown and duplicate keywords, unbound methods with odd receivers."""
    qualname, npos, keywords, self_value = case
    method = qualname != "trace_to_pts"

    def prepare(model):
        def make(ctx):
            fn = (
                MODEL.function(qualname)
                if model
                else (vo.trace_to_pts if not method else vo.VizObjectDraw.__dict__[qualname.split(".")[1]])
            )
            receiver = (
                make_renderer(Renderer((), "plain"), ctx, model) if self_value == "renderer" else self_value
            )
            args = [None] * npos
            if method and npos:
                args[0] = receiver
            kwargs = {k: None for k in keywords}
            return (lambda: fn(*args, **kwargs)), {}

        return make

    native = compare(prepare(False), prepare(True))
    if native.kind == "raise" and isinstance(native.value, TypeError):
        reference = run(prepare(True))
        if str(native.value) != str(reference.value):
            NOTES.append(
                f"{qualname}({npos} positional, keywords {keywords}): native says "
                f"{native.value!s}; a Python function says {reference.value!s}"
            )


@st.composite
def huge_value_cases(draw):
    """Values far outside what a frame needs, on real Pillow surfaces: all must end quickly."""
    huge_ints = st.sampled_from([33, 40, 99, 1000, 10**4, 10**6, 10**9, 2**31 - 1, 2**31, 2**63, 2**70])
    kind = draw(st.sampled_from(["rect", "circle", "point", "objects", "tracks"]))
    box = draw(
        st.one_of(
            st.tuples(*[st.integers(-80, 120)] * 4).map(list),
            st.tuples(
                st.integers(-80, 120),
                st.integers(-80, 120),
                st.sampled_from([0.5, 3.0, H.NAN, H.INF, -H.INF, 1e308, -1e308, 1e300]),
                st.integers(0, 60),
            ).map(list),
        )
    )
    thickness = draw(st.one_of(huge_ints, st.integers(0, 6)))
    if kind == "point":
        # A dot is an ellipse as wide as three thicknesses, and Pillow's ellipse
        # costs its size: beyond 10**5 a single dot takes seconds to minutes.
        thickness = min(thickness, 10**5)
    if kind in ("rect", "circle") and not all(math.isfinite(v) for v in box):
        # Markers called directly hand such a box to Pillow as it is (records
        # never get there: their boxes are made ints first), and Pillow draws
        # an outline one frame per unit of width, each frame's columns as long
        # as the width: past 10**3 that takes minutes, in the plain-Python
        # model as well.
        thickness = min(thickness, 10**3)
    ref_pos = draw(st.sampled_from([(0.5, 0.5), (2**70, 0), (0, 2**63), (1e308, 0.5), (H.NAN, 0.5)]))
    return kind, box, thickness, ref_pos, draw(st.sampled_from([(255, 0, 0, 255), (0, 90, 200, 120)]))


@target(huge_value_cases(), weight=0.5)
def huge_values(case):
    kind, box, thickness, ref_pos, colour = case
    frame = np.full((48, 64, 3), 40, np.uint8)

    def prepare(model):
        def make(ctx):
            cls = MODEL.VizObjectDraw if model else vo.VizObjectDraw
            r = object.__new__(cls)
            vars(r).update(vars(BASE))
            r.border_thickness = thickness
            image = Image.new("RGBA", (64, 48), (9, 9, 9, 0))
            ctx.images.append(image)
            draw = ImageDraw.Draw(image, "RGBA")
            pixel_box = (
                [v if not isinstance(v, float) or v != v else 0 for v in box] if kind != "objects" else box
            )
            calls = {
                "rect": lambda: r.represent_rect(draw, pixel_box, outline_color=colour, thickness=thickness),
                "circle": lambda: r.represent_circle(
                    draw, [min(max(v, -80), 120) for v in pixel_box], thickness=thickness
                ),
                "point": lambda: r.represent_point(draw, pixel_box, thickness=thickness, ref_pos=ref_pos),
                "objects": lambda: r.draw_objects(
                    draw, [{KEY.TLWH: box}], border_type="rectangle", ref_pos=ref_pos
                ),
                "tracks": lambda: r.draw_tracks(
                    frame, [{KEY.TLWH: box, KEY.TRACE: [box, [1, 2, 3, 4]]}], ref_pos=ref_pos
                ),
            }
            return calls[kind], {}

        return make

    compare(prepare(False), prepare(True), same_value=same_frame if kind == "tracks" else None)


def main(argv):
    names = argv or sorted(TARGETS)
    print(f"seed {SEED}, {EXAMPLES} examples per target (VIZ_FUZZ_EXAMPLES)", flush=True)
    failed = []
    for name in names:
        test, examples = TARGETS[name]
        configured = seed(SEED)(
            settings(
                max_examples=examples,
                deadline=None,
                database=None,
                phases=[Phase.explicit, Phase.generate, Phase.target, Phase.shrink],
                suppress_health_check=list(HealthCheck),
            )(test)
        )
        try:
            configured()
            outcomes = sorted(OUTCOMES.get(name, {}).items(), key=lambda kv: -kv[1])
            shown = ", ".join(f"{k} {v}" for k, v in outcomes[:6])
            print(f"{name}: {CASES.get(name, 0)} cases, all agree ({shown})", flush=True)
        except Exception:  # noqa: BLE001 - report and go on with the next target
            failed.append(name)
            print(f"{name}: FAILED after {CASES.get(name, 0)} cases", flush=True)
            traceback.print_exc(file=sys.stdout)
    for note in sorted(set(NOTES))[:10]:
        print("note:", note)
    print(f"fuzz cases run: {sum(CASES.values())}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
