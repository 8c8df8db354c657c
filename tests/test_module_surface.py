"""What the module looks like to Python code: its names, classes and callables.

The module is native, but callers (and tools such as ``inspect``) must see a
plain Python module: ordinary classes, functions with real signatures and
defaults, Python's argument-binding errors and method binding.
"""

import ast
import importlib
import importlib.machinery
import inspect
import types
from pathlib import Path

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw
from recording import Recorder, RecordingDraw
from renderer_reference import METHODS

MODULE = "lumra_sdk.visualize.viz_object"


class FromUtils:
    """A default that must be the very object ``utils`` held at import."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"utils.{self.name}"


REQUIRED = inspect.Parameter.empty
TXT = FromUtils("DEFAULT_TXT_COLOR")
OUTLINE = FromUtils("DEFAULT_ROI_OUTLINE_COLOR")
LABEL = FromUtils("DEFAULT_LABEL_COLOR")
MARKER = [
    ("self", REQUIRED),
    ("draw", REQUIRED),
    ("tlwh", REQUIRED),
    ("show_border", True),
    ("outline_color", OUTLINE),
    ("thickness", 1),
    ("fill_color", None),
    ("show_label", True),
    ("label", ""),
    ("label_color", LABEL),
    ("label_bg_color", OUTLINE),
]

# name -> parameters in order, each with its default (REQUIRED for none).
SIGNATURES = {
    "trace_to_pts": [("trace", REQUIRED), ("img_sz", REQUIRED), ("ref_pos", (0.5, 0.5))],
    "__init__": [
        ("self", REQUIRED),
        ("bbox_color", REQUIRED),
        ("bbox_thickness", 1),
        ("text_size", 15),
        ("text_color", TXT),
    ],
    "represent_rect": MARKER,
    "represent_circle": MARKER,
    "represent_point": [p if p[0] != "show_label" else ("show_label", False) for p in MARKER]
    + [("ref_pos", (0.5, 0.5))],
    "draw_trace_line": [
        ("self", REQUIRED),
        ("draw", REQUIRED),
        ("trace", REQUIRED),
        ("line_color", REQUIRED),
        ("thickness", REQUIRED),
        ("ref_pos", (0.5, 0.5)),
        ("limit", 10),
    ],
    "draw_objects": [
        ("self", REQUIRED),
        ("draw", REQUIRED),
        ("objs", REQUIRED),
        ("show_border", True),
        ("border_type", "rectangle"),
        ("random_color", False),
        ("random_color_key", None),
        ("show_label", True),
        ("show_confidence", True),
        ("show_classname", True),
        ("show_class_id", False),
        ("show_tid", False),
        ("show_trace", False),
        ("trace_len_limit", 10),
        ("ref_pos", (0.5, 0.5)),
    ],
    "draw_detections": [
        ("self", REQUIRED),
        ("img", REQUIRED),
        ("detections", REQUIRED),
        ("show_bbox", True),
        ("random_color", False),
        ("show_label", True),
        ("show_confidence", True),
        ("show_classname", True),
        ("show_class_id", True),
    ],
    "draw_tracks": [
        ("self", REQUIRED),
        ("img", REQUIRED),
        ("tracks", REQUIRED),
        ("show_bbox", True),
        ("random_color", False),
        ("show_label", True),
        ("show_classname", True),
        ("show_track_id", False),
        ("show_trace", True),
        ("trace_len_limit", 5),
        ("ref_pos", (0.5, 0.5)),
    ],
}


def callable_named(vo, name):
    return vo.trace_to_pts if name == "trace_to_pts" else vars(vo.VizObjectDraw)[name]


def same_default(vo, actual, expected):
    if isinstance(expected, FromUtils):
        return actual is getattr(vo.utils, expected.name)
    # Equal and of the same types all the way down: True is not 1, 0.5 not 1/2.
    if type(actual) is not type(expected):
        return False
    if isinstance(expected, tuple):
        return len(actual) == len(expected) and all(same_default(vo, a, e) for a, e in zip(actual, expected))
    return actual == expected


# --- namespace ---------------------------------------------------------------


def test_namespace_names_in_binding_order(vo):
    names = [n for n in vars(vo) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "cv2",
        "np",
        "ImageDraw",
        "Image",
        "KEY",
        "get_rgba_color_with_palette_id",
        "get_rgba_color",
        "utils",
        "trace_to_pts",
        "BorderType",
        "VizObjectDraw",
    ]


def test_namespace_binds_the_libraries_and_sibling_services(vo):
    from lumra_sdk import constants
    from lumra_sdk.visualize import palette, utils

    assert vo.cv2 is cv2
    assert vo.np is np
    assert vo.ImageDraw is ImageDraw
    assert vo.Image is Image
    assert vo.KEY is constants.KEY
    assert vo.get_rgba_color_with_palette_id is palette.get_rgba_color_with_palette_id
    assert vo.get_rgba_color is palette.get_rgba_color
    assert vo.utils is utils


def test_module_is_the_native_extension_under_its_full_name(vo):
    assert vo.__name__ == MODULE
    assert vo.__doc__ is None
    # Built and installed as an extension module, not a Python file of the same name.
    assert isinstance(vo.__loader__, importlib.machinery.ExtensionFileLoader)
    assert vo.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


# --- classes -----------------------------------------------------------------


def test_border_type_constants_in_order(vo):
    members = [(k, v) for k, v in vars(vo.BorderType).items() if not k.startswith("__")]
    assert members == [("CIRCLE", "circle"), ("RECT", "rectangle"), ("BBOX", "bbox"), ("POINT", "point")]
    assert all(type(v) is str for _, v in members)


def test_renderer_class_holds_exactly_the_eight_methods(vo):
    ns = vars(vo.VizObjectDraw)
    assert [k for k in ns if k in METHODS or not k.startswith("__")] == list(METHODS)
    # Nothing beyond what every plain Python class carries.
    assert set(ns) - set(METHODS) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert all(callable(ns[m]) for m in METHODS)


@pytest.mark.parametrize("name", ["BorderType", "VizObjectDraw"])
def test_classes_are_plain_python_classes(vo, name):
    cls = getattr(vo, name)
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == MODULE
    assert cls.__doc__ is None
    type("Sub", (cls,), {})  # a class that cannot be subclassed raises TypeError here


def test_instances_are_ordinary_objects(vo, renderer):
    assert type(renderer) is vo.VizObjectDraw
    renderer.note = "kept"
    assert vars(renderer)["note"] == "kept"
    border = vo.BorderType()
    border.RECT = "own"
    assert border.RECT == "own" and vo.BorderType.RECT == "rectangle"


# --- callables ---------------------------------------------------------------


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_and_defaults(vo, name):
    func = callable_named(vo, name)
    expected = SIGNATURES[name]
    params = list(inspect.signature(func).parameters.values())

    assert [p.name for p in params] == [n for n, _ in expected]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    for p, (pname, default) in zip(params, expected):
        if default is REQUIRED:
            assert p.default is REQUIRED, pname
        else:
            assert same_default(vo, p.default, default), (pname, p.default, default)

    expected_defaults = tuple(d for _, d in expected if d is not REQUIRED)
    assert len(func.__defaults__) == len(expected_defaults)
    assert all(same_default(vo, a, e) for a, e in zip(func.__defaults__, expected_defaults)), (
        func.__defaults__
    )
    # The signature reports the very default objects the call uses.
    reported = [p.default for p in params if p.default is not REQUIRED]
    assert len(reported) == len(func.__defaults__)
    assert all(a is b for a, b in zip(reported, func.__defaults__))


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_callable_names(vo, name):
    func = callable_named(vo, name)
    assert func.__name__ == name
    assert func.__qualname__ == (name if name == "trace_to_pts" else f"VizObjectDraw.{name}")
    assert func.__module__ == MODULE
    assert func.__doc__ is None


def test_bound_signature_drops_self(vo, renderer):
    params = list(inspect.signature(renderer.represent_point).parameters)
    assert params == [n for n, _ in SIGNATURES["represent_point"]][1:]


# --- argument binding --------------------------------------------------------


class Tripwire:
    """An argument that logs every use, to show a call never started."""

    def __init__(self, log):
        object.__setattr__(self, "_log", log)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_log").append(name)
        return object.__getattribute__(self, name)

    def _touch(self, what):
        object.__getattribute__(self, "_log").append(what)
        return self

    def __bool__(self):
        self._touch("__bool__")
        return True

    def __len__(self):
        self._touch("__len__")
        return 4

    def __iter__(self):
        self._touch("__iter__")
        return iter((1, 2, 3, 4))

    def __getitem__(self, key):
        return self._touch("__getitem__")

    def __index__(self):
        self._touch("__index__")
        return 1

    def __int__(self):
        self._touch("__int__")
        return 1

    def __float__(self):
        self._touch("__float__")
        return 1.0

    def __add__(self, other):
        return self._touch("__add__")

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __floordiv__ = __lt__ = __add__


# callable -> (number of required arguments, most positional arguments), not
# counting the instance; methods are called on an instance, __init__ through
# the class.
ARITY = {
    "trace_to_pts": (2, 3),
    "__init__": (1, 4),
    "represent_rect": (2, 10),
    "represent_circle": (2, 10),
    "represent_point": (2, 11),
    "draw_trace_line": (4, 6),
    "draw_objects": (2, 14),
    "draw_detections": (2, 8),
    "draw_tracks": (2, 10),
}


def parameters(name):
    """The callable's parameter names, without the instance."""
    return [n for n, _ in SIGNATURES[name]][0 if name == "trace_to_pts" else 1 :]


def mismatched_calls(name):
    required, most = ARITY[name]
    names = parameters(name)
    first, missing, optional = names[0], names[required - 1], names[required]
    calls = [
        ("nothing", 0, {}, f"missing .*'{first}'"),
        ("missing", required - 1, {}, f"missing .*'{missing}'"),
        ("too_many_positional", most + 1, {}, f"but {most + 1 + (name != 'trace_to_pts')} were given"),
        ("unknown_keyword", required, {"colour": None}, "unexpected keyword argument 'colour'"),
        ("duplicate", required, {first: None}, f"multiple values for argument '{first}'"),
        ("optional_duplicate", required + 1, {optional: None}, f"multiple values for argument '{optional}'"),
    ]
    return [c for i, c in enumerate(calls) if c[1:3] not in [d[1:3] for d in calls[:i]]]


@pytest.fixture
def quiet_services(monkeypatch, vo):
    """Module services replaced by recorders: none of them may be reached."""
    recorders = {}
    for target, attr in [
        (vo, "get_rgba_color"),
        (vo, "get_rgba_color_with_palette_id"),
        (vo.utils, "init_font"),
        (vo.utils, "put_text"),
    ]:
        recorders[attr] = Recorder()
        monkeypatch.setattr(target, attr, recorders[attr])
    return recorders


@pytest.mark.parametrize(
    "name, how, npos, kwargs, mentioned",
    [(name, *case) for name in ARITY for case in mismatched_calls(name)],
    ids=[f"{name}-{case[0]}" for name in ARITY for case in mismatched_calls(name)],
)
def test_mismatched_call_raises_type_error_before_running(
    vo, quiet_services, name, how, npos, kwargs, mentioned
):
    renderer = object.__new__(vo.VizObjectDraw)
    log = []
    surface = RecordingDraw()
    args = [surface] + [Tripwire(log) for _ in range(npos - 1)] if npos else []
    kwargs = {k: Tripwire(log) for k in kwargs}
    target = {"trace_to_pts": vo.trace_to_pts, "__init__": vo.VizObjectDraw}.get(name) or getattr(
        renderer, name
    )

    with pytest.raises(TypeError, match=mentioned):
        target(*args, **kwargs)

    assert log == []
    assert surface.calls == []
    assert all(r.calls == [] for r in quiet_services.values())
    assert vars(renderer) == {}


def python_twin(name):
    """A Python function with the callable's name, qualified name and parameter list."""
    spelled = ", ".join(n if d is REQUIRED else f"{n}=None" for n, d in SIGNATURES[name])
    namespace: dict = {}
    exec(f"def {name}({spelled}):\n    pass", namespace)
    twin = namespace[name]
    twin.__qualname__ = name if name == "trace_to_pts" else f"VizObjectDraw.{name}"
    return twin


def unbindable_calls(name):
    """Calls that cannot bind, as (what, number of positionals, keywords); values are placeholders."""
    required, most = ARITY[name]
    names = parameters(name)
    first, last_required, first_optional, last = names[0], names[required - 1], names[required], names[-1]
    calls = [
        ("nothing", 0, {}),
        ("two-short", max(required - 2, 0), {}),
        ("one-short", required - 1, {}),
        ("optional-by-keyword-only", 0, {last: 1}),
        ("too-many", most + 1, {}),
        ("too-many-and-unknown", most + 1, {"bogus": 1}),
        ("too-many-and-first-twice", most + 1, {first: 1}),
        ("unknown-keyword", required, {"colour": 1}),
        ("unknown-keywords", required, {"bogus": 1, "other": 2}),
        ("first-twice", 1, {first: 1}),
        ("last-required-twice", required, {last_required: 1}),
        ("optional-twice", required + 1, {first_optional: 1}),
    ]
    # Few required parameters make some of these the same call: each is kept once.
    return [c for i, c in enumerate(calls) if c[1:] not in [d[1:] for d in calls[:i]]]


@pytest.mark.parametrize(
    "name, npos, kwargs",
    [(name, npos, kwargs) for name in ARITY for _, npos, kwargs in unbindable_calls(name)],
    ids=[f"{name}-{what}" for name in ARITY for what, _, _ in unbindable_calls(name)],
)
def test_binding_errors_match_a_python_function(vo, renderer, name, npos, kwargs):
    args = (1,) * npos
    native = {"trace_to_pts": vo.trace_to_pts, "__init__": vo.VizObjectDraw}.get(name) or getattr(
        renderer, name
    )
    twin = python_twin(name)
    with pytest.raises(TypeError) as native_error:
        native(*args, **kwargs)
    with pytest.raises(TypeError) as python_error:
        twin(*args, **kwargs) if name == "trace_to_pts" else twin(object(), *args, **kwargs)
    assert str(native_error.value) == str(python_error.value)


@pytest.mark.parametrize("name", METHODS[1:])
def test_method_called_on_the_class_needs_the_instance(vo, name):
    with pytest.raises(TypeError):
        getattr(vo.VizObjectDraw, name)()


# --- method binding ----------------------------------------------------------


@pytest.mark.parametrize("name", METHODS)
def test_methods_bind_like_python_functions(vo, renderer, name):
    func = vars(vo.VizObjectDraw)[name]
    assert getattr(vo.VizObjectDraw, name) is func
    bound = getattr(renderer, name)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is renderer and bound.__func__ is func
    assert func.__get__(None, vo.VizObjectDraw) is func


def test_method_through_the_class_with_explicit_instance(vo, renderer, surface):
    assert vo.VizObjectDraw.represent_rect(renderer, surface, [1, 2, 3, 4]) is None
    assert [c[0] for c in surface.calls] == ["rectangle"]


def circle_override(calls):
    def represent_circle(self, *args, **kwargs):
        calls.append(("represent_circle", self, args, kwargs))

    return represent_circle


def rect_override(calls):
    def represent_rect(self, *args, **kwargs):
        calls.append(("represent_rect", self, args, kwargs))

    return represent_rect


def point_to_circle(vo, renderer, surface):
    renderer.represent_point(surface, [10, 10, 20, 20])


def objects_to_rect(vo, renderer, surface):
    renderer.draw_objects(surface, [{vo.KEY.TLWH: [10, 10, 20, 20]}])


@pytest.mark.parametrize(
    "make_override, run",
    [(circle_override, point_to_circle), (rect_override, objects_to_rect)],
    ids=["point-reaches-circle", "objects-reach-rect"],
)
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_internal_calls_reach_overrides(vo, put_text_calls, make_override, run, where):
    calls = []
    override = make_override(calls)
    if where == "subclass":
        renderer = type("Custom", (vo.VizObjectDraw,), {override.__name__: override})(None)
    else:
        renderer = vo.VizObjectDraw(None)
        setattr(renderer, override.__name__, types.MethodType(override, renderer))
    surface = RecordingDraw()

    run(vo, renderer, surface)

    assert [(c[0], c[1]) for c in calls] == [(override.__name__, renderer)]
    assert surface.calls == []


# --- import-time defaults ----------------------------------------------------


@pytest.mark.parametrize(
    "holder, attr, method, param",
    [
        ("utils", "DEFAULT_TXT_COLOR", "__init__", "text_color"),
        ("utils", "DEFAULT_ROI_OUTLINE_COLOR", "represent_rect", "outline_color"),
        ("utils", "DEFAULT_ROI_OUTLINE_COLOR", "represent_circle", "label_bg_color"),
        ("utils", "DEFAULT_LABEL_COLOR", "represent_point", "label_color"),
        ("BorderType", "RECT", "draw_objects", "border_type"),
    ],
)
def test_import_time_defaults_are_captured_once(vo, monkeypatch, holder, attr, method, param):
    func = vars(vo.VizObjectDraw)[method]
    names = list(inspect.signature(func).parameters)
    slot = names.index(param) - (len(names) - len(func.__defaults__))
    at_import = getattr(getattr(vo, holder), attr)
    assert func.__defaults__[slot] is at_import

    replacement = ("changed", 1, 2, 3)
    monkeypatch.setattr(getattr(vo, holder), attr, replacement)

    assert func.__defaults__[slot] is at_import
    assert inspect.signature(func).parameters[param].default is at_import


def test_constructor_default_text_colour_is_the_import_time_value(vo, monkeypatch):
    original = vo.utils.DEFAULT_TXT_COLOR
    seen = Recorder(result=(9, 9, 9, 9))
    monkeypatch.setattr(vo.utils, "DEFAULT_TXT_COLOR", (1, 2, 3))
    monkeypatch.setattr(vo, "get_rgba_color", seen)

    renderer = vo.VizObjectDraw((0, 0, 0))

    assert seen.calls[-1][0][0] is original
    assert renderer.text_color == (9, 9, 9, 9)


def test_marker_default_colours_are_the_import_time_values(
    vo, monkeypatch, put_text_calls, renderer, surface
):
    outline, label = vo.utils.DEFAULT_ROI_OUTLINE_COLOR, vo.utils.DEFAULT_LABEL_COLOR
    monkeypatch.setattr(vo.utils, "DEFAULT_ROI_OUTLINE_COLOR", (1, 1, 1, 1))
    monkeypatch.setattr(vo.utils, "DEFAULT_LABEL_COLOR", (2, 2, 2, 2))

    renderer.represent_rect(surface, [0, 0, 4, 4], label="x")

    assert surface.calls[0][2]["outline"] is outline
    assert put_text_calls[0][1]["text_color"] is label
    assert put_text_calls[0][1]["bg_color"] is outline


def test_label_colour_fallback_is_read_at_construction(vo, monkeypatch):
    replacement = (3, 4, 5, 6)
    monkeypatch.setattr(vo.utils, "DEFAULT_LABEL_COLOR", replacement)
    assert vo.VizObjectDraw((0, 0, 0), text_color=None).text_color is replacement


# --- the typed surface -------------------------------------------------------

STUB = Path(__file__).resolve().parent.parent / "src" / "lumra_sdk" / "visualize" / "viz_object.pyi"


def stub_tree():
    import lumra_sdk

    installed = Path(lumra_sdk.__file__).parent / "visualize" / "viz_object.pyi"
    path = installed if installed.exists() else STUB
    return ast.parse(path.read_text())


def stub_functions(tree):
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef) and node.name == "VizObjectDraw":
            found.update({f"VizObjectDraw.{n.name}": n for n in node.body if isinstance(n, ast.FunctionDef)})
    return found


def test_stub_names_the_module_namespace_in_order(vo):
    tree = stub_tree()
    exported = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(exported.value) == [n for n in vars(vo) if not n.startswith("__")]
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    constants = [n.target.id for n in classes["BorderType"].body if isinstance(n, ast.AnnAssign)]
    assert constants == [k for k in vars(vo.BorderType) if not k.startswith("__")]


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_stub_gives_every_parameter_and_default(vo, name):
    node = stub_functions(stub_tree())[name if name == "trace_to_pts" else f"VizObjectDraw.{name}"]
    params = list(inspect.signature(callable_named(vo, name)).parameters.values())
    args = node.args
    assert [a.arg for a in args.args] == [p.name for p in params]
    assert not (args.kwonlyargs or args.vararg or args.kwarg or args.posonlyargs)
    assert all(a.annotation is not None for a in args.args if a.arg != "self") and node.returns is not None
    stub_defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    for p, default in zip(params, stub_defaults):
        assert (default is None) == (p.default is inspect.Parameter.empty), p.name
        if default is None or (isinstance(default, ast.Constant) and default.value is Ellipsis):
            continue  # required, or an import-time default, named in the stub's comment
        assert same_default(vo, p.default, ast.literal_eval(default)), p.name


def test_package_is_marked_typed():
    import lumra_sdk

    assert (Path(lumra_sdk.__file__).parent / "py.typed").exists()


def test_package_version_is_the_installed_distributions():
    import importlib.metadata

    import lumra_sdk

    assert lumra_sdk.__version__ == importlib.metadata.version("lumra_sdk")
