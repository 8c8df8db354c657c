"""Hostile inputs for the fuzzers: recipes, the objects they build, and strategies.

A fuzz case is drawn as a tree of recipes, not of live objects, because the
same case runs more than once (native module, general path, plain-Python
model) and every run needs its own fresh objects: generators are consumed,
records and surfaces record what is done to them. `build(recipe, ctx)` makes
the objects of one run; everything a hostile object is asked is noted in
`ctx.log`, so two runs can be compared call for call.

Hostile objects fail on purpose by raising `Boom`, lie by returning values of
the wrong kind or size, and otherwise behave like the value they wrap.
"""

from __future__ import annotations

import decimal
import fractions
import math
import types
import warnings

import numpy as np
from hypothesis import strategies as st


class Boom(Exception):
    """Raised by a hostile object on purpose; its text names the object and the operation."""


class Ctx:
    """Per-run state: names handed out in build order, and the log of what hostile objects were asked."""

    def __init__(self):
        self.log = []
        self.count = 0
        self.images = []  # Pillow images of the run's real drawing surfaces

    def name(self, kind):
        self.count += 1
        return f"{kind}{self.count}"

    def note(self, who, what, *details):
        self.log.append((who, what) + details)


def describe(value):
    """A text for a value that is the same in every run (no addresses)."""
    if isinstance(value, (list, tuple)):
        inner = ", ".join(describe(v) for v in value)
        return f"[{inner}]" if isinstance(value, list) else f"({inner})"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{describe(k)}: {describe(v)}" for k, v in value.items()) + "}"
    if isinstance(
        value,
        (int, float, str, bytes, bool, type(None), np.generic, fractions.Fraction, decimal.Decimal, complex),
    ) or isinstance(value, Hostile):
        return repr(value)
    if isinstance(value, np.ndarray):
        return f"ndarray{value.shape}{value.dtype}:{value.tobytes().hex() if value.dtype != object else value.tolist()}"
    return type(value).__qualname__


# --------------------------------------------------------------------------- recipes


class R:
    """A recipe for one value: its kind and arguments (recipes or plain immutable values)."""

    __slots__ = ("kind", "args")

    def __init__(self, kind, *args):
        self.kind = kind
        self.args = args

    def __repr__(self):
        return f"{self.kind}({', '.join(map(repr, self.args))})"


BUILDERS = {}


def builder(kind):
    def register(fn):
        BUILDERS[kind] = fn
        return fn

    return register


def build(recipe, ctx):
    if isinstance(recipe, R):
        return BUILDERS[recipe.kind](ctx, *recipe.args)
    return recipe


@builder("list")
def _list(ctx, *items):
    return [build(i, ctx) for i in items]


@builder("tuple")
def _tuple(ctx, *items):
    return tuple(build(i, ctx) for i in items)


@builder("dict")
def _dict(ctx, *pairs):
    return {build(k, ctx): build(v, ctx) for k, v in pairs}


@builder("gen")
def _gen(ctx, *items):
    values = [build(i, ctx) for i in items]
    return (v for v in values)


@builder("array")
def _array(ctx, items, dtype):
    return np.array([build(i, ctx) for i in items], dtype=dtype)


@builder("rows")
def _rows(ctx, rows, dtype):
    return np.array(rows, dtype=dtype)


# --------------------------------------------------------------------------- hostile objects


class Hostile:
    """Base of every hostile object: a stable name, and a log of each operation."""

    def __init__(self, ctx, kind, fail=()):
        self._ctx = ctx
        self._name = ctx.name(kind)
        self._fail = frozenset(fail)

    def _op(self, op, *details):
        self._ctx.note(self._name, op, *details)
        if op in self._fail:
            raise Boom(f"{self._name}.{op}")

    def __repr__(self):
        return self._name


class Truth(Hostile):
    """A switch: its truth test logs, and fails, lies (returns a non-bool) or answers."""

    def __init__(self, ctx, answer, fail=(), lie=False):
        super().__init__(ctx, "t", fail)
        self._answer = answer
        self._lie = lie

    def __bool__(self):
        self._op("bool")
        return 1 if self._lie else self._answer


def _plain(value):
    return value._v if isinstance(value, Num) else value


class Num(Hostile):
    """A number that logs every operation; chosen operations raise, lie, or hand the hostility on.

    `lie` holds operation names whose result is of the wrong kind ("int" returns a float, "float" a
    string, "format" an int, "bool" an int, "lt"/"gt" a Truth that raises); with `sticky` the results
    of arithmetic are Nums again.
    """

    def __init__(self, ctx, value, fail=(), lie=(), sticky=False):
        super().__init__(ctx, "n", fail)
        self._v = value
        self._lie = frozenset(lie)
        self._sticky = sticky

    def _result(self, value):
        if self._sticky:
            return Num(self._ctx, value, self._fail, self._lie, sticky=False)
        return value

    def _arith(self, op, fn, other):
        self._op(op)
        return self._result(fn(self._v, _plain(other)))

    def __add__(self, o):
        return self._arith("add", lambda a, b: a + b, o)

    def __radd__(self, o):
        return self._arith("radd", lambda a, b: b + a, o)

    def __sub__(self, o):
        return self._arith("sub", lambda a, b: a - b, o)

    def __rsub__(self, o):
        return self._arith("rsub", lambda a, b: b - a, o)

    def __mul__(self, o):
        return self._arith("mul", lambda a, b: a * b, o)

    def __rmul__(self, o):
        return self._arith("rmul", lambda a, b: b * a, o)

    def __floordiv__(self, o):
        return self._arith("floordiv", lambda a, b: a // b, o)

    def __rfloordiv__(self, o):
        return self._arith("rfloordiv", lambda a, b: b // a, o)

    def __neg__(self):
        self._op("neg")
        return self._result(-self._v)

    def _cmp(self, op, fn, other):
        self._op(op)
        if op in self._lie:
            return Truth(self._ctx, True, fail=("bool",))
        return fn(self._v, _plain(other))

    def __lt__(self, o):
        return self._cmp("lt", lambda a, b: a < b, o)

    def __gt__(self, o):
        return self._cmp("gt", lambda a, b: a > b, o)

    def __le__(self, o):
        return self._cmp("le", lambda a, b: a <= b, o)

    def __ge__(self, o):
        return self._cmp("ge", lambda a, b: a >= b, o)

    def __eq__(self, o):
        return self._cmp("eq", lambda a, b: a == b, o)

    def __ne__(self, o):
        return self._cmp("ne", lambda a, b: a != b, o)

    def __hash__(self):
        self._op("hash")
        return hash(self._v)

    def __bool__(self):
        self._op("bool")
        return 1 if "bool" in self._lie else bool(self._v)

    def __int__(self):
        self._op("int")
        return float(self._v) if "int" in self._lie else int(self._v)

    def __index__(self):
        self._op("index")
        if isinstance(self._v, (int, np.integer)):
            return int(self._v)
        raise TypeError(f"{self._name} is not an integer")

    def __float__(self):
        self._op("float")
        return "not a float" if "float" in self._lie else float(self._v)

    def __format__(self, format_spec):
        self._op("format", format_spec)
        return 7 if "format" in self._lie else format(self._v, format_spec)


class _Items(Hostile):
    def __init__(self, ctx, items, fail=(), length=None, iterate=None):
        super().__init__(ctx, "s", fail)
        self._items = items
        self._length = length  # what __len__ answers instead of the true length
        self._iterate = iterate  # "extra" or "short": iteration yields one item more or fewer

    def __iter__(self):
        self._op("iter")
        items = list(self._items)
        if self._iterate == "extra" and items:
            items.append(items[0])
        elif self._iterate == "short":
            items = items[:-1]
        return iter(items)


class Seq(_Items):
    """A sequence over `items` whose length, iteration or indexing may raise or lie."""

    def __len__(self):
        self._op("len")
        return len(self._items) if self._length is None else self._length

    def __getitem__(self, index):
        self._op("getitem", describe(index))
        return self._items[index]

    def __contains__(self, value):
        self._op("contains")
        return value in self._items


class IterOnly(_Items):
    """Iterable through __iter__ only."""


class IndexOnly(Hostile):
    """Iterable only through the old protocol: __getitem__ until IndexError."""

    def __init__(self, ctx, items, fail=()):
        super().__init__(ctx, "g", fail)
        self._items = items

    def __getitem__(self, index):
        self._op("getitem", describe(index))
        return self._items[index]


class Keys(Hostile):
    """What a hostile record's keys() returns: membership may raise or lie."""

    def __init__(self, ctx, keys, mode):
        super().__init__(ctx, "k", ("contains",) if mode == "raise" else ())
        self._keys = keys
        self._mode = mode

    def __contains__(self, key):
        self._op("contains", describe(key))
        if self._mode == "all":
            return True
        if self._mode == "none":
            return False
        if self._mode == "truth":
            return Truth(self._ctx, True, fail=("bool",))
        return key in self._keys


class RecordBase(Hostile):
    """A record that is no dict: subscription, keys() and get() each may raise or lie."""

    def __init__(self, ctx, data, fail=(), keys_mode="ok", get_lie=None):
        super().__init__(ctx, "r", fail)
        self._data = data
        self._keys_mode = keys_mode
        self._get_lie = get_lie

    def __getitem__(self, key):
        self._op("getitem", describe(key))
        return self._data[key]


class _KeysMixin:
    def keys(self):
        self._op("keys")
        if self._keys_mode == "notcontainer":
            return 5
        return Keys(self._ctx, list(self._data), self._keys_mode)


class _GetMixin:
    def get(self, key, *default):
        self._op("get", describe(key), len(default))
        if self._get_lie is not None:
            return self._get_lie
        return self._data.get(key, *default)


class Record(_KeysMixin, _GetMixin, RecordBase):
    pass


class RecordNoKeys(_GetMixin, RecordBase):
    pass


class RecordNoGet(_KeysMixin, RecordBase):
    pass


class Eq(Hostile):
    """A border type or palette key whose comparisons and hash raise or lie."""

    def __init__(self, ctx, answer, fail=(), lie=False):
        super().__init__(ctx, "e", fail)
        self._answer = answer
        self._lie = lie

    def __eq__(self, other):
        self._op("eq", describe(other))
        if self._lie:
            return Truth(self._ctx, True, fail=("bool",))
        return self._answer

    def __ne__(self, other):
        self._op("ne", describe(other))
        return not self._answer

    def __hash__(self):
        self._op("hash")
        return 1


class Size:
    def __init__(self, size):
        self.size = size


class NoSize:
    pass


class StubDraw(Hostile):
    """A drawing surface that records its operations; `fail` maps an operation to the call that raises."""

    def __init__(self, ctx, size, fail=None, has_im=True):
        super().__init__(ctx, "d")
        if has_im == "nosize":
            self.im = NoSize()
        elif has_im:
            self.im = Size(size)
        self._fail_at = dict(fail or {})
        self._counts = {}

    def _draw(self, op, args, kwargs):
        n = self._counts[op] = self._counts.get(op, 0) + 1
        shown = {k: v for k, v in kwargs.items() if k != "bitmap"}
        self._ctx.note(self._name, op, describe(list(args[:1])), describe(shown))
        if self._fail_at.get(op) == n:
            raise Boom(f"{self._name}.{op}#{n}")

    def rectangle(self, *args, **kwargs):
        self._draw("rectangle", args, kwargs)

    def ellipse(self, *args, **kwargs):
        self._draw("ellipse", args, kwargs)

    def line(self, *args, **kwargs):
        self._draw("line", args, kwargs)

    def bitmap(self, *args, **kwargs):
        self._draw("bitmap", args, kwargs)


@builder("truth")
def _truth(ctx, answer, fail, lie):
    return Truth(ctx, answer, fail, lie)


@builder("num")
def _num(ctx, value, fail, lie, sticky):
    return Num(ctx, build(value, ctx), fail, lie, sticky)


@builder("seq")
def _seq(ctx, items, fail, length, iterate):
    return Seq(ctx, [build(i, ctx) for i in items], fail, length, iterate)


@builder("iteronly")
def _iteronly(ctx, items, fail, iterate):
    return IterOnly(ctx, [build(i, ctx) for i in items], fail, None, iterate)


@builder("indexonly")
def _indexonly(ctx, items, fail):
    return IndexOnly(ctx, [build(i, ctx) for i in items], fail)


RECORD_CLASSES = {"full": Record, "nokeys": RecordNoKeys, "noget": RecordNoGet}


@builder("record")
def _record(ctx, shape, pairs, fail, keys_mode, get_lie):
    data = {build(k, ctx): build(v, ctx) for k, v in pairs}
    return RECORD_CLASSES[shape](ctx, data, fail, keys_mode, build(get_lie, ctx))


@builder("eq")
def _eq(ctx, answer, fail, lie):
    return Eq(ctx, answer, fail, lie)


@builder("stubdraw")
def _stubdraw(ctx, size, fail, has_im):
    return StubDraw(ctx, build(size, ctx), dict(fail), has_im)


@builder("pillow")
def _pillow(ctx, w, h):
    from PIL import Image, ImageDraw

    image = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    ctx.images.append(image)
    return ImageDraw.Draw(image, "RGBA")


class FrameSub(np.ndarray):
    """An ndarray subclass: never the exact type the fast path looks for."""


@builder("frame")
def _frame(ctx, h, w, channels, dtype, layout, seed):
    rng = np.random.default_rng(seed)
    shape = (h, w) if channels is None else (h, w, channels)
    if dtype == "object":
        base = rng.integers(0, 256, shape).astype(object)
    elif dtype == "bool":
        base = rng.integers(0, 2, shape).astype(bool)
    elif np.dtype(dtype).kind == "f":
        base = rng.uniform(0, 255, shape).astype(dtype)
        if base.size:
            base.flat[0] = np.nan
    else:
        info = np.iinfo(dtype)
        base = rng.integers(max(info.min, 0), min(info.max, 255) + 1, shape).astype(dtype)
    if layout == "c":
        return base
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "flipped":
        return np.ascontiguousarray(base[::-1, ::-1])[::-1, ::-1]
    if layout == "step":
        wide = np.repeat(base, 2, axis=1)
        return wide[:, ::2]
    if layout == "transposed":
        return np.ascontiguousarray(np.swapaxes(base, 0, 1)).swapaxes(0, 1)
    if layout == "channels-reversed" and channels:
        return np.ascontiguousarray(base[..., ::-1])[..., ::-1]
    if layout == "padded-pixels" and channels:
        padded = np.zeros(shape[:2] + (channels + 1,), base.dtype)
        padded[..., :channels] = base
        return padded[..., :channels]
    if layout == "broadcast":
        return np.broadcast_to(base[:1, :1], base.shape)
    if layout == "readonly":
        base.flags.writeable = False
        return base
    if layout == "subclass":
        return base.view(FrameSub)
    if layout == "list":
        return base.tolist()
    return base


# --------------------------------------------------------------------------- module-name stand-ins


def _logged(ctx, label, fn):
    def call(*args, **kwargs):
        ctx.note(label, "call")
        return fn(*args, **kwargs)

    return call


def _boom(ctx, label):
    def call(*args, **kwargs):
        ctx.note(label, "call")
        raise Boom(label)

    return call


def _module_with(ctx, how, name, attr, real):
    """A stand-in module for `name` whose `attr` is logged ("wrap"), raises ("boom") or is missing ("empty")."""
    m = types.ModuleType(f"{name}_stand_in")
    if how == "wrap":
        setattr(m, attr, _logged(ctx, f"{name}.{attr}", real))
    elif how == "boom":
        setattr(m, attr, _boom(ctx, f"{name}.{attr}"))
    return m


def stand_in(ctx, name, how, vo_namespace):
    """What replaces the module-level `name` for one run ("delete" removes it instead)."""
    import cv2
    from PIL import Image, ImageDraw

    if how == "delete":
        return None
    if name == "cv2":
        m = _module_with(ctx, how, "cv2", "cvtColor", cv2.cvtColor)
        m.COLOR_BGR2RGBA = cv2.COLOR_BGR2RGBA
        m.COLOR_RGBA2BGR = cv2.COLOR_RGBA2BGR
        return m
    if name == "np":
        return _module_with(ctx, how, "np", "array", np.array)
    if name == "Image":
        m = types.ModuleType("Image_stand_in")
        for attr in ("fromarray", "new", "alpha_composite"):
            setattr(m, attr, _logged(ctx, f"Image.{attr}", getattr(Image, attr)))
        if how == "boom":
            m.alpha_composite = _boom(ctx, "Image.alpha_composite")
        elif how == "empty":
            del m.new
        return m
    if name == "ImageDraw":
        return _module_with(ctx, how, "ImageDraw", "Draw", ImageDraw.Draw)
    if name == "KEY":
        key = vo_namespace["KEY"]
        if how == "wrap":
            return type(
                "KEY",
                (),
                {a: getattr(key, a) for a in ("TLWH", "TID", "CLASS_ID", "LABEL", "SCORE", "TRACE")},
            )
        if how == "boom":
            return type("KEY", (), {"TLWH": key.TLWH, "TRACE": Num(ctx, key.TRACE, fail=("hash", "eq"))})
        return type("KEY", (), {"TLWH": key.TLWH})
    if name == "utils":
        real = vo_namespace["utils"]
        m = types.ModuleType("utils_stand_in")
        for attr in ("DEFAULT_TXT_COLOR", "DEFAULT_LABEL_COLOR", "DEFAULT_ROI_OUTLINE_COLOR", "init_font"):
            setattr(m, attr, getattr(real, attr))

        def put_text(*args, **kwargs):
            ctx.note(
                "utils.put_text",
                "call",
                describe(args),
                describe({k: v for k, v in kwargs.items() if k not in ("font", "draw")}),
            )
            if how == "boom":
                raise Boom("utils.put_text")

        if how != "empty":
            m.put_text = put_text
        return m
    if name == "get_rgba_color_with_palette_id":
        if how == "boom":
            return _boom(ctx, name)
        if how == "empty":
            return _logged(ctx, name, lambda palette_id: None)
        return _logged(ctx, name, lambda palette_id: (10, 20, 30, 128))
    if name == "trace_to_pts":
        if how == "boom":
            return _boom(ctx, name)
        if how == "empty":
            return _logged(ctx, name, lambda **kw: Seq(ctx, [(1, 2), (3,), (4, 5)], length=3))
        return _logged(ctx, name, lambda **kw: [(1.5, 2.5), Num(ctx, 7), (np.int64(3), True)])
    if name == "BorderType":
        if how == "boom":
            return type("BorderType", (), {"RECT": Eq(ctx, False, fail=("eq",))})
        if how == "empty":
            return type("BorderType", (), {"CIRCLE": "circle"})
        return type(
            "BorderType", (), {"RECT": "circle", "BBOX": "bbox", "CIRCLE": "rectangle", "POINT": "point"}
        )
    raise AssertionError(name)


NAMES = [
    "cv2",
    "np",
    "Image",
    "ImageDraw",
    "KEY",
    "utils",
    "get_rgba_color_with_palette_id",
    "trace_to_pts",
    "BorderType",
]


class Namespace:
    """Applies name stand-ins to the native module's namespace and puts everything back."""

    def __init__(self, vo):
        self.ns = vo.__dict__
        self.saved = dict(self.ns)

    def apply(self, ctx, tamper):
        for name, how in tamper:
            value = stand_in(ctx, name, how, self.saved)
            if value is None:
                self.ns.pop(name, None)
            else:
                self.ns[name] = value

    def restore(self):
        for name in [n for n in self.ns if n not in self.saved]:
            del self.ns[name]
        for name, value in self.saved.items():
            if self.ns.get(name, self) is not value:
                self.ns[name] = value


class Saboteur(Num):
    """A label value whose formatting rebinds module-level names while the call runs."""

    def __init__(self, ctx, value, tamper, namespace):
        super().__init__(ctx, value)
        self._tamper = tamper
        self._namespace = namespace
        self._done = False

    def __format__(self, format_spec):
        if not self._done:
            self._done = True
            self._ctx.note(self._name, "sabotage")
            self._namespace.apply(self._ctx, self._tamper)
        return super().__format__(format_spec)


# --------------------------------------------------------------------------- strategies

NAN, INF = math.nan, math.inf
SPECIAL_INTS = [0, 1, -1, 2, 3, 10**30, -(10**30), 2**63, -(2**63) - 1, 2**64]
SPECIAL_FLOATS = [0.0, -0.0, 0.5, 0.999999, 1.0, 1.5, NAN, INF, -INF, 1e308, -1e308, 5e-324]
NUMPY_SCALARS = [
    np.int64(7),
    np.int32(-3),
    np.uint8(250),
    np.int8(127),
    np.int16(-300),
    np.float32(0.5),
    np.float64(NAN),
    np.float16(2.5),
    np.bool_(True),
    np.float64(INF),
    np.uint64(2**64 - 1),
    np.float32(1.0),
    np.int64(0),
]
OTHER_NUMBERS = [
    fractions.Fraction(1, 3),
    fractions.Fraction(7, 2),
    decimal.Decimal("0.5"),
    decimal.Decimal("3"),
    complex(1, 1),
    True,
    False,
]
NON_NUMBERS = [None, "3", "", "ab", b"1", (), object]

NUM_OPS = [
    "add",
    "radd",
    "sub",
    "rsub",
    "mul",
    "rmul",
    "floordiv",
    "rfloordiv",
    "neg",
    "lt",
    "gt",
    "eq",
    "hash",
    "bool",
    "int",
    "index",
    "float",
    "format",
]
NUM_LIES = ["int", "float", "format", "bool", "lt", "gt"]


def weighted(*pairs):
    """One of the strategies, chosen with the given weights; shrinks towards the first."""
    total = sum(w for w, _ in pairs)

    @st.composite
    def pick(draw):
        k = draw(st.integers(0, total - 1))
        for w, strategy in pairs:
            if k < w:
                return draw(strategy)
            k -= w
        raise AssertionError(k)

    return pick()


def good_numbers():
    """What callers usually pass: pixel coordinates and fractions."""
    return st.one_of(
        st.integers(0, 300), st.floats(0, 300, allow_nan=False), st.floats(0, 1, exclude_max=True)
    )


def tame_plain():
    """Numbers that real drawing surfaces draw quickly: finite, a few hundred pixels at most."""
    return st.one_of(
        st.integers(-300, 300),
        st.floats(-300, 300, allow_nan=False, allow_infinity=False),
        st.sampled_from(
            [
                0,
                1,
                2,
                5,
                0.5,
                0.25,
                0.999,
                1.0,
                -0.0,
                np.int64(7),
                np.float32(0.5),
                np.uint8(250),
                np.int32(-3),
                fractions.Fraction(7, 2),
                True,
            ]
        ),
    )


def wild_plain():
    return st.one_of(
        st.integers(-(10**4), 10**4),
        st.sampled_from(SPECIAL_INTS),
        st.floats(),
        st.sampled_from(SPECIAL_FLOATS + NUMPY_SCALARS + OTHER_NUMBERS + NON_NUMBERS),
    )


def hostile_num(plain):
    return st.builds(
        lambda v, fail, lie, sticky: R("num", v, tuple(sorted(fail)), tuple(sorted(lie)), sticky),
        plain,
        st.sets(st.sampled_from(NUM_OPS), max_size=2),
        st.sets(st.sampled_from(NUM_LIES), max_size=1),
        st.booleans(),
    )


def numbers(tame=False):
    odd = tame_plain() if tame else wild_plain()
    return weighted((8, good_numbers()), (3, odd), (1, hostile_num(st.one_of(good_numbers(), odd))))


def container(items, fail_ops=("len", "iter", "getitem", "contains")):
    """The items as a list, tuple, generator or hostile sequence (mostly a list)."""
    n = len(items)
    return weighted(
        (8, st.just(R("list", *items))),
        (3, st.just(R("tuple", *items))),
        (1, st.just(R("gen", *items))),
        (
            1,
            st.builds(
                lambda fail, length, it: R("seq", tuple(items), tuple(sorted(fail)), length, it),
                st.sets(st.sampled_from(fail_ops), max_size=1),
                st.one_of(
                    st.none(), st.none(), st.sampled_from([n + 1, max(n - 1, 0), -1, 10**30, "4", 4.0])
                ),
                st.sampled_from([None, None, "extra", "short"]),
            ),
        ),
        (
            1,
            st.builds(
                lambda fail, it: R("iteronly", tuple(items), tuple(sorted(fail)), it),
                st.sets(st.sampled_from(["iter"]), max_size=1),
                st.sampled_from([None, "extra", "short"]),
            ),
        ),
        (1, st.just(R("indexonly", tuple(items), ()))),
    )


@st.composite
def sized(draw, elements, n=4, spread=1):
    """Mostly `n` elements, sometimes a few more or fewer, in any kind of container or none at all."""
    count = draw(weighted((6, st.just(n)), (1, st.integers(max(n - spread - 1, 0), n + spread))))
    items = [draw(elements) for _ in range(count)]
    choice = draw(st.integers(0, 29))
    if choice == 29:
        return draw(elements)  # a lone number: not iterable, or iterable in a surprising way
    if choice >= 26 and all(not isinstance(i, R) for i in items):
        dtype = draw(st.sampled_from([None, float, np.int64, np.float32, object]))
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                np.array(items, dtype=dtype)
        except Exception:  # noqa: BLE001 - any trouble converting: keep the items as objects
            dtype = object
        return R("array", tuple(items), dtype)
    return draw(container(items))


def boxes(tame=False):
    """Mostly a well-formed box (list, tuple or array of four numbers); else anything `sized` makes."""
    n = good_numbers()
    clean = st.tuples(n, n, n, n).flatmap(lambda b: st.sampled_from([R("list", *b), b, R("array", b, None)]))
    return weighted((5, clean), (2, sized(numbers(tame))))


def ref_positions(tame=False):
    fractions_ = st.one_of(st.sampled_from([0, 0.5, 1, 1.0, 0.25, -0.5, 2]), st.floats(0, 1))
    return weighted((3, st.just((0.5, 0.5))), (4, sized(fractions_, n=2)), (1, sized(numbers(tame), n=2)))


def image_sizes(tame=False):
    return weighted(
        (6, st.tuples(st.integers(1, 640), st.integers(1, 480))),
        (2, sized(st.one_of(st.integers(1, 64), numbers(tame)), n=2)),
    )


def colours():
    channel = st.integers(0, 255)
    return weighted(
        (6, st.tuples(channel, channel, channel, channel)),
        (
            2,
            st.sampled_from(
                [
                    (255, 0, 0),
                    "red",
                    "#00ff0080",
                    "nope",
                    None,
                    0,
                    255,
                    -1,
                    2**40,
                    (1, 2),
                    (1.5, 2, 3, 4),
                    np.int64(3),
                ]
            ),
        ),
        (1, st.builds(lambda c: R("list", *c), st.tuples(channel, channel, channel))),
    )


def switches():
    return weighted(
        (8, st.booleans()),
        (2, st.sampled_from([0, 1, "", "x", None, [], [0], np.bool_(False), np.int64(2), NAN])),
        (
            1,
            st.builds(
                lambda a, fail, lie: R("truth", a, ("bool",) if fail else (), lie),
                st.booleans(),
                st.booleans(),
                st.booleans(),
            ),
        ),
    )


def labels():
    return weighted(
        (6, st.text(max_size=6)),
        (2, st.sampled_from(["", "x", "person 0.88", None, 5, b"ab", ["a"]])),
        (
            1,
            st.builds(
                lambda items, fail, length: R("seq", tuple(items), tuple(fail), length, None),
                st.lists(st.sampled_from("ab"), max_size=3),
                st.sets(st.sampled_from(["len"]), max_size=1),
                st.sampled_from([None, 0, 3, -1, 10**30, "2"]),
            ),
        ),
    )


def label_values(tame=False):
    """What a record holds under its id, class name and score keys."""
    return weighted(
        (4, st.text(max_size=5)),
        (4, st.integers(-5, 100)),
        (4, st.floats(0, 1)),
        (2, numbers(tame)),
        (1, st.sampled_from([None, "0.333", "high", b"x"])),
    )


def border_types():
    return weighted(
        (6, st.sampled_from(["rectangle", "bbox", "circle", "point"])),
        (2, st.sampled_from(["rect", "", None, 3])),
        (
            1,
            st.builds(
                lambda a, fail, lie: R("eq", a, ("eq",) if fail else (), lie),
                st.booleans(),
                st.booleans(),
                st.booleans(),
            ),
        ),
    )


def traces(tame=False, max_boxes=6):
    box = boxes(tame)
    return weighted(
        (6, st.lists(box, max_size=max_boxes).map(lambda bs: R("list", *bs))),
        (2, st.lists(box, max_size=max_boxes).flatmap(lambda bs: container(bs))),
        (1, st.sampled_from([None, 5, "abcd"])),
        (
            1,
            st.builds(
                lambda rows: R("rows", rows, float),
                st.lists(st.lists(st.floats(0, 1, allow_nan=False), min_size=4, max_size=4), max_size=4),
            ),
        ),
    )


@st.composite
def records(draw, key, tame=False, hostile=True):
    """An object record: mostly a dict with a box, sometimes a record that fails or lies."""
    pairs = []
    if draw(st.integers(0, 29)) != 0:
        pairs.append((key.TLWH, draw(boxes(tame))))
    for k in (key.TID, key.CLASS_ID, key.LABEL, key.SCORE):
        if draw(st.booleans()):
            value = label_values(tame)
            if k == key.SCORE:
                value = weighted((6, st.floats(0, 1)), (1, value))
            pairs.append((k, draw(value)))
    if draw(st.integers(0, 2)) == 0:
        pairs.append((key.TRACE, draw(traces(tame))))
    if draw(st.integers(0, 10)) == 0:
        pairs.append((None, draw(label_values(tame))))
    if not hostile or draw(st.integers(0, 7)) != 0:
        return R("dict", *pairs)
    shape = draw(st.sampled_from(["full", "full", "full", "nokeys", "noget"]))
    fail = draw(weighted((2, st.just(())), (1, st.sampled_from([("getitem",), ("keys",), ("get",)]))))
    keys_mode = draw(
        weighted((3, st.just("ok")), (1, st.sampled_from(["raise", "all", "none", "truth", "notcontainer"])))
    )
    get_lie = draw(st.one_of(st.none(), st.none(), label_values(tame)))
    return R("record", shape, tuple(pairs), tuple(sorted(fail)), keys_mode, get_lie)


def record_lists(key, tame=False, hostile=True, max_records=4):
    recs = st.lists(records(key, tame, hostile), max_size=max_records)
    if not hostile:
        return recs.map(lambda rs: R("list", *rs))
    return weighted(
        (8, recs.map(lambda rs: R("list", *rs))),
        (2, recs.flatmap(container)),
        (1, st.sampled_from([None, 3, R("dict")])),
    )


def stub_surfaces(tame=False):
    size = weighted(
        (4, st.sampled_from([(640, 480), (64, 48), [64, 48, 3]])),
        (1, sized(st.one_of(st.integers(1, 100), numbers(tame)), n=2)),
    )
    fail = weighted(
        (4, st.just({})),
        (
            1,
            st.dictionaries(
                st.sampled_from(["rectangle", "ellipse", "line", "bitmap"]),
                st.integers(1, 3),
                min_size=1,
                max_size=1,
            ),
        ),
    )
    has_im = weighted((12, st.just(True)), (1, st.just(False)), (1, st.just("nosize")))
    return st.builds(lambda s, f, h: R("stubdraw", s, tuple(sorted(f.items())), h), size, fail, has_im)


def pillow_surfaces():
    return st.builds(lambda w, h: R("pillow", w, h), st.integers(1, 48), st.integers(1, 40))


def surfaces(tame=False):
    if tame:
        return st.one_of(stub_surfaces(True), pillow_surfaces())
    return stub_surfaces(False)


def tampers(min_size=1):
    how = st.sampled_from(["delete", "wrap", "boom", "empty"])
    return st.lists(
        st.tuples(st.sampled_from(NAMES), how), min_size=min_size, max_size=3, unique_by=lambda t: t[0]
    ).map(tuple)


FRAME_LAYOUTS = [
    "c",
    "c",
    "c",
    "fortran",
    "flipped",
    "step",
    "transposed",
    "channels-reversed",
    "padded-pixels",
    "broadcast",
    "readonly",
    "subclass",
    "list",
]


def frames():
    odd = st.builds(
        lambda h, w, c, dtype, layout, seed: R("frame", h, w, c, dtype, layout, seed),
        st.integers(0, 40),
        st.integers(0, 70),
        st.sampled_from([3, 3, 3, 4, 1, None]),
        st.sampled_from(["uint8", "uint8", "uint8", "uint16", "float32", "int8", "bool", "object"]),
        st.sampled_from(FRAME_LAYOUTS),
        st.integers(0, 2**16),
    )
    usual = st.builds(
        lambda h, w, layout, seed: R("frame", h, w, 3, "uint8", layout, seed),
        st.integers(1, 40),
        st.integers(1, 100),
        st.sampled_from(FRAME_LAYOUTS),
        st.integers(0, 2**16),
    )
    large = st.builds(
        lambda layout, seed: R("frame", 150, 257, 3, "uint8", layout, seed),
        st.sampled_from(["c", "step", "flipped"]),
        st.integers(0, 2**16),
    )
    return st.one_of(usual, usual, usual, odd, large)
