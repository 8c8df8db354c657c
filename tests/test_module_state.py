"""Each import of the renderer is a module of its own.

After the module is dropped from sys.modules, a new import builds a new
module with its own namespace, classes, functions and function type, and
every function reads the namespace of the module it belongs to (its
``__globals__``): rebinding a name in one module changes what that module's
calls do and nothing in the other. Subinterpreters are refused with a clear
ImportError. Each case runs in a fresh interpreter.
"""

import textwrap

import pytest
from child_process import child_report

MODULE = "lumra_sdk.visualize.viz_object"


def run_child(code, *argv):
    return child_report("-c", textwrap.dedent(code), *argv, timeout=300)


REIMPORT = """
    import gc, importlib, json, sys, types, weakref
    import numpy as np

    MODULE = "lumra_sdk.visualize.viz_object"
    old = importlib.import_module(MODULE)
    del sys.modules[MODULE]
    new = importlib.import_module(MODULE)
    report = {"distinct": new is not old and new.VizObjectDraw is not old.VizObjectDraw}

    def functions(m):
        return [m.trace_to_pts] + [
            f for k, f in vars(m.VizObjectDraw).items() if callable(f) and not k.startswith("__d")
        ]

    report["globals"] = [
        [f.__globals__ is vars(m) for f in functions(m)] for m in (old, new)
    ]
    report["own_function_types"] = type(new.trace_to_pts) is not type(old.trace_to_pts)
    report["package_attribute_is_new"] = importlib.import_module("lumra_sdk.visualize").viz_object is new

    img = np.zeros((40, 60, 3), np.uint8)
    records = [{new.KEY.TLWH: [10, 10, 20, 15], new.KEY.LABEL: "car"}]

    def counting_cv2(real, counts, name):
        wrapper = types.ModuleType("cv2_wrapper")
        def cvt(*a):
            counts[name] = counts.get(name, 0) + 1
            return real.cvtColor(*a)
        wrapper.cvtColor = cvt
        wrapper.COLOR_BGR2RGBA, wrapper.COLOR_RGBA2BGR = real.COLOR_BGR2RGBA, real.COLOR_RGBA2BGR
        return wrapper

    def frames():
        return [m.VizObjectDraw((255, 0, 0, 255), 2).draw_detections(img, records).tobytes() for m in (old, new)]

    plain = frames()
    report["same_pixels"] = plain[0] == plain[1] and plain[0] != img.tobytes()
    counts = {}
    new.cv2 = counting_cv2(new.cv2, counts, "new")
    same = frames() == plain
    report["after_rebinding_new"] = (dict(counts), same)
    counts.clear()
    new.cv2 = old.cv2
    old.cv2 = counting_cv2(old.cv2, counts, "old")
    frames()
    report["after_rebinding_old"] = dict(counts)
    old.cv2 = new.cv2

    del old.np
    try:
        old.VizObjectDraw((255, 0, 0, 255)).draw_detections(img, records)
        report["old_without_np"] = None
    except NameError as exc:
        report["old_without_np"] = str(exc)
    report["new_with_np"] = new.VizObjectDraw((255, 0, 0, 255), 2).draw_detections(img, records).tobytes() == plain[1]

    # The old module and everything it made go; the new one keeps working.
    old_type = weakref.ref(type(old.trace_to_pts))
    del old
    gc.collect()
    report["old_type_freed"] = old_type() is None
    report["new_after_old_freed"] = (
        new.VizObjectDraw((255, 0, 0, 255), 2).draw_detections(img, records).tobytes() == plain[1]
    )
    print(json.dumps(report))
"""


def test_a_fresh_import_is_a_fresh_module_reading_its_own_namespace():
    report = run_child(REIMPORT)

    assert report["distinct"] is True
    assert report["globals"] == [[True] * 9, [True] * 9]
    assert report["own_function_types"] is True
    assert report["package_attribute_is_new"] is True
    assert report["same_pixels"] is True
    # Rebinding cv2 in the new module reaches the new module's two conversions only.
    assert report["after_rebinding_new"] == [{"new": 2}, True]
    assert report["after_rebinding_old"] == {"old": 2}
    assert report["old_without_np"] == "name 'np' is not defined"
    assert report["new_with_np"] is True
    assert report["old_type_freed"] is True
    assert report["new_after_old_freed"] is True


SUBINTERPRETER = """
    import json, sys
    # CPython 3.12's own _datetime corrupts the heap when the main interpreter first imports it after
    # a subinterpreter did (as importing the package there does): imported here first, as any real
    # program would have.
    import datetime
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        try:
            import _interpreters as interpreters
        except ImportError:
            print(json.dumps({"skip": "this interpreter offers no subinterpreters"}))
            sys.exit(0)
    out = sys.argv[1]
    code = chr(10).join([
        "import json",
        "try:",
        "    import lumra_sdk.visualize.viz_object",
        "    outcome = ['imported', '']",
        "except BaseException as exc:",
        "    outcome = [type(exc).__name__, str(exc)]",
        f"with open({out!r}, 'w') as f:",
        "    json.dump(outcome, f)",
    ])
    interp = interpreters.create()
    interpreters.run_string(interp, code)
    interpreters.destroy(interp)
    with open(out) as f:
        outcome = json.load(f)
    import lumra_sdk.visualize.viz_object as vo
    print(json.dumps({"outcome": outcome, "main": vo.VizObjectDraw.__module__}))
"""


def test_subinterpreters_are_refused_with_a_clear_import_error(tmp_path):
    report = run_child(SUBINTERPRETER, str(tmp_path / "outcome.json"))
    if "skip" in report:
        pytest.skip(report["skip"])
    kind, message = report["outcome"]
    assert kind == "ImportError", message
    assert "subinterpreter" in message and "viz_object" in message
    assert report["main"] == MODULE


CLEARED = """
    import ctypes, inspect, json, types
    import lumra_sdk.visualize.viz_object as vo

    # What the collector does to a function caught in a garbage cycle: its
    # type's tp_clear (slot 51), called here on purpose.
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(vo.trace_to_pts), 51))

    report = {}
    surface = types.SimpleNamespace(im=types.SimpleNamespace(size=(10, 10)))
    renderer = vo.VizObjectDraw((1, 2, 3, 4))
    for name, f, call in [
        ("trace_to_pts", vo.trace_to_pts, lambda f: f(trace=[], img_sz=(1, 1))),
        ("draw_objects", vo.VizObjectDraw.draw_objects, lambda f: f(renderer, draw=surface, objs=[])),
    ]:
        call(f)  # works before
        clear(f)
        entry = {"defaults": repr(f.__defaults__)}
        entry["required"] = all(p.default is inspect.Parameter.empty for p in inspect.signature(f).parameters.values())
        for how, attempt in [("keywords", call), ("all positional", lambda f: f(*[None] * len(inspect.signature(f).parameters)))]:
            try:
                attempt(f)
                entry[how] = "returned"
            except Exception as exc:
                entry[how] = [type(exc).__name__, str(exc)]
        report[name] = entry
    print(json.dumps(report))
"""


def test_a_function_cleared_by_the_collector_raises_instead_of_crashing():
    report = run_child(CLEARED)
    for name, entry in report.items():
        assert entry["defaults"] == "None", name
        assert entry["required"] is True, name
        assert entry["keywords"][0] == "TypeError" and "missing" in entry["keywords"][1], (name, entry)
        assert entry["all positional"][0] == "RuntimeError", (name, entry)
        assert "torn down" in entry["all positional"][1]
