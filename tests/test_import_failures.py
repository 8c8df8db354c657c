"""Importing the renderer when a sibling module is missing or incomplete.

Each case runs in a fresh interpreter against a copy of the package in which
one sibling module is removed or altered, so the failure happens at the real
import and leaves the test process untouched. The import raises the error
that names what is missing. Nothing of the half-loaded module may survive: no
entry in sys.modules, no attribute on the package, and, once the collector has
run, no module object, class or native function of it; repeated failing
imports keep memory flat. Once the fault is repaired in the same process, the
import runs the whole load again: it succeeds, draws, and reads its namespace
live (a name rebound in the recovered module changes what it does).
"""

import os
import shutil
import textwrap

import pytest
from child_process import child_report
from package_copy import DROP_EDITABLE_FINDERS, copy_package

MODULE = "lumra_sdk.visualize.viz_object"

# Runs in the child: imports the module, reports what happened as JSON, then
# optionally repairs the sibling in memory and imports again.
PROBE = textwrap.dedent(
    """
    import json, sys
    %(drop_editable_finders)s
    import lumra_sdk
    report = {"package": lumra_sdk.__file__}

    def attempt():
        try:
            import lumra_sdk.visualize.viz_object as vo
        except BaseException as exc:
            return {"type": type(exc).__name__, "message": str(exc), "name": getattr(exc, "name", None)}, None
        return None, vo

    report["error"], _ = attempt()
    report["left_behind"] = "%(module)s" in sys.modules
    report["modules"] = sorted(sys.modules)
    constants = sys.modules.get("lumra_sdk.constants")
    report["snapshot"] = getattr(constants, "SNAPSHOT", None)
    repair = sys.argv[1] if len(sys.argv) > 1 else ""
    if repair:
        exec(repair)
        error, vo = attempt()
        report["retry_error"] = error
        if vo is not None:
            report["retry"] = eval(sys.argv[2], {"vo": vo, "sys": sys})
    print(json.dumps(report))
    """.replace("%(module)s", MODULE).replace("%(drop_editable_finders)s", DROP_EDITABLE_FINDERS)
)

# A constants module without KEY that records, when the importer asks for
# KEY, which names the half-loaded module had bound at that moment.
CONSTANTS_WITHOUT_KEY = textwrap.dedent(
    """
    import gc, types

    SNAPSHOT = []

    def __getattr__(name):
        if name == "KEY":
            for obj in gc.get_objects():
                if isinstance(obj, types.ModuleType) and obj.__name__.endswith("viz_object"):
                    SNAPSHOT.append([k for k in vars(obj) if not k.startswith("__")])
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    """
)


# Runs in the child: checks that nothing of a failed import survives, even after
# many of them, then repairs the fault (argv[1]) and imports, draws and rebinds.
RECOVERY = textwrap.dedent(
    """
    import gc, importlib, json, sys, types
    %(drop_editable_finders)s

    import lumra_sdk
    MODULE = %(module)r
    report = {"package": lumra_sdk.__file__}

    def attempt():
        try:
            importlib.import_module(MODULE)
        except Exception as exc:
            report["last_message"] = str(exc)
            return type(exc).__name__
        return None

    def survivors():
        gc.collect()
        found = []
        for obj in gc.get_objects():
            if isinstance(obj, types.ModuleType) and getattr(obj, "__name__", None) == MODULE:
                found.append("module")
            elif isinstance(obj, type) and obj.__dict__.get("__module__") == MODULE:
                found.append("class " + obj.__qualname__)
            elif repr(type(obj)) == "<class '" + MODULE + ".function'>":
                found.append("function " + obj.__qualname__)
        return found

    report["error"] = attempt()
    import lumra_sdk.visualize as package
    report["in_sys_modules"] = MODULE in sys.modules
    report["package_attribute"] = hasattr(package, "viz_object")
    report["survivors"] = survivors()

    # The interpreter's free lists and type attribute cache keep a few blocks
    # per class made and dropped until they fill up; a half-loaded module that
    # stayed alive would keep dozens.
    for _ in range(300):
        attempt()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(500):
        assert attempt() == report["error"]
    gc.collect()
    report["blocks_per_attempt"] = (sys.getallocatedblocks() - blocks) / 500
    report["survivors_after_many"] = survivors()

    exec(sys.argv[1])  # the repair
    report["retry_error"] = attempt()
    if report["retry_error"]:
        print(json.dumps(report))
        sys.exit(0)
    vo = sys.modules[MODULE]
    # Every function of the recovered module reads its namespace, none the failed load's.
    functions = [vo.trace_to_pts] + [f for f in vars(vo.VizObjectDraw).values() if callable(f)]
    report["functions_read_this_namespace"] = [f.__globals__ is vars(vo) for f in functions]

    import numpy as np
    img = np.zeros((40, 60, 3), np.uint8)
    out = vo.VizObjectDraw((255, 0, 0, 255), 2).draw_detections(img, [{vo.KEY.TLWH: [10, 10, 20, 15]}])
    report["drawn"] = [int((out != img).any(axis=2).sum()), int((out[:5] != img[:5]).sum())]

    class Renamed:
        TLWH, TID, CLASS_ID, LABEL, SCORE, TRACE = "box", "id", "cls", "name", "conf", "path"

    vo.KEY = Renamed
    out = vo.VizObjectDraw((255, 0, 0, 255)).draw_detections(img, [{"box": [10, 10, 20, 15]}])
    report["renamed_keys_drawn"] = bool((out != img).any())
    del vo.np
    try:
        vo.VizObjectDraw((255, 0, 0, 255)).draw_objects(
            vo.ImageDraw.Draw(vo.Image.new("RGBA", (60, 40))), [{"box": [1, 2, 3, 4]}])
        report["deleted_name"] = None
    except NameError as exc:
        report["deleted_name"] = str(exc)
    print(json.dumps(report))
    """
) % {"module": MODULE, "drop_editable_finders": DROP_EDITABLE_FINDERS}


# Repairs run in the child after the failures, with `importlib` and `sys` at hand.
RESTORE_FILE = (
    "import shutil; shutil.copy({backup!r}, {target!r}); importlib.invalidate_caches(); "
    "{name!r} in sys.modules and importlib.reload(sys.modules[{name!r}])"
)
INSERT_MODULE = (
    "m = types.ModuleType({name!r}); m.__file__ = {backup!r}; sys.modules[{name!r}] = m; "
    "exec(compile(open({backup!r}).read(), {backup!r}, 'exec'), m.__dict__)"
)


@pytest.fixture
def package_copy(tmp_path):
    return copy_package(tmp_path / "shadow")


def run_child(root, code, *argv):
    env = dict(os.environ, PYTHONPATH=str(root), PYTHONDONTWRITEBYTECODE="1")
    report = child_report("-c", code, *argv, env=env, cwd=root, timeout=300)
    assert report["package"].startswith(str(root))
    return report


class Breakage:
    """One sibling file of the copy removed, replaced or added to."""

    def __init__(self, how, relpath, text=""):
        self.how, self.relpath, self.text = how, relpath, text
        self.module = "lumra_sdk." + relpath.removesuffix(".py").replace("/", ".")

    def apply(self, root):
        path = root / "lumra_sdk" / self.relpath
        if self.how == "remove":
            os.remove(path)
        elif self.how == "replace":
            path.write_text(self.text)
        else:
            with open(path, "a") as f:
                f.write("\n" + self.text + "\n")


# id -> (the breakage, the error the import raises, a text its message holds, its `name`)
BREAKAGES = {
    "no-constants": (
        Breakage("remove", "constants.py"),
        "ModuleNotFoundError",
        "lumra_sdk.constants",
        "lumra_sdk.constants",
    ),
    "no-palette": (
        Breakage("remove", "visualize/palette.py"),
        "ModuleNotFoundError",
        "lumra_sdk.visualize.palette",
        "lumra_sdk.visualize.palette",
    ),
    "no-utils": (Breakage("remove", "visualize/utils.py"), "ImportError", "'utils'", "lumra_sdk.visualize"),
    "constants-without-KEY": (
        Breakage("replace", "constants.py", CONSTANTS_WITHOUT_KEY),
        "ImportError",
        "'KEY'",
        "lumra_sdk.constants",
    ),
    "constants-with-a-stray-name-only": (
        Breakage("replace", "constants.py", "TLWH = 'tlwh'\n"),
        "ImportError",
        "'KEY'",
        "lumra_sdk.constants",
    ),
    "palette-without-get_rgba_color": (
        Breakage("append", "visualize/palette.py", "del get_rgba_color"),
        "ImportError",
        "'get_rgba_color'",
        "lumra_sdk.visualize.palette",
    ),
    "palette-without-palette-id-service": (
        Breakage("append", "visualize/palette.py", "del get_rgba_color_with_palette_id"),
        "ImportError",
        "'get_rgba_color_with_palette_id'",
        "lumra_sdk.visualize.palette",
    ),
    "utils-without-text-colour": (
        Breakage("append", "visualize/utils.py", "del DEFAULT_TXT_COLOR"),
        "AttributeError",
        "DEFAULT_TXT_COLOR",
        None,
    ),
    "utils-without-outline-colour": (
        Breakage("append", "visualize/utils.py", "del DEFAULT_ROI_OUTLINE_COLOR"),
        "AttributeError",
        "DEFAULT_ROI_OUTLINE_COLOR",
        None,
    ),
    "utils-without-label-colour": (
        Breakage("append", "visualize/utils.py", "del DEFAULT_LABEL_COLOR"),
        "AttributeError",
        "DEFAULT_LABEL_COLOR",
        None,
    ),
    "palette-raises": (
        Breakage("append", "visualize/palette.py", "raise RuntimeError('palette is broken')"),
        "RuntimeError",
        "palette is broken",
        None,
    ),
}


def test_unaltered_copy_imports(package_copy):
    report = run_child(package_copy, PROBE)
    assert report["error"] is None
    assert report["left_behind"] is True


@pytest.mark.parametrize("breakage, error, mentioned, name", BREAKAGES.values(), ids=BREAKAGES)
def test_failed_import_raises_and_leaves_no_module(package_copy, breakage, error, mentioned, name):
    breakage.apply(package_copy)
    report = run_child(package_copy, PROBE)

    assert report["error"]["type"] == error
    assert mentioned in report["error"]["message"]
    if name is not None:
        assert report["error"]["name"] == name
    assert report["left_behind"] is False


def test_missing_key_stops_before_palette_and_utils(package_copy):
    BREAKAGES["constants-without-KEY"][0].apply(package_copy)
    report = run_child(package_copy, PROBE)

    assert report["error"]["type"] == "ImportError"
    # The libraries came first; the palette and utils were never imported...
    assert {"cv2", "numpy", "PIL.Image", "PIL.ImageDraw"} <= set(report["modules"])
    assert "lumra_sdk.visualize.palette" not in report["modules"]
    assert "lumra_sdk.visualize.utils" not in report["modules"]
    # ... and when KEY was asked for, only the libraries were bound.
    assert report["snapshot"] == [["cv2", "np", "ImageDraw", "Image"]]


@pytest.mark.parametrize(
    "broken, repair, retry_expr, expected",
    [
        (
            "constants-without-KEY",
            "sys.modules['lumra_sdk.constants'].KEY = type('KEY', (), {'TLWH': 'box'})",
            "vo.KEY.TLWH",
            "box",
        ),
        (
            "utils-without-text-colour",
            "sys.modules['lumra_sdk.visualize.utils'].DEFAULT_TXT_COLOR = '#102030'",
            "vo.VizObjectDraw.__init__.__defaults__[-1]",
            "#102030",
        ),
    ],
    ids=["key-added", "text-colour-added"],
)
def test_import_after_a_failure_runs_the_whole_load_again(package_copy, broken, repair, retry_expr, expected):
    BREAKAGES[broken][0].apply(package_copy)
    report = run_child(package_copy, PROBE, repair, retry_expr)

    assert report["error"] is not None
    assert report["retry_error"] is None
    assert report["retry"] == expected


@pytest.mark.parametrize(
    "broken, repair",
    [
        ("no-palette", RESTORE_FILE),
        ("no-palette", INSERT_MODULE),
        # (the KEY-less constants that take a snapshot would keep one per failed import)
        ("constants-with-a-stray-name-only", RESTORE_FILE),
        ("palette-without-get_rgba_color", RESTORE_FILE),
        ("utils-without-label-colour", RESTORE_FILE),
        ("palette-raises", RESTORE_FILE),
    ],
    ids=[
        "palette-missing-file-restored",
        "palette-missing-module-inserted",
        "constants-without-KEY",
        "palette-without-get_rgba_color",
        "utils-without-label-colour",
        "palette-raises",
    ],
)
def test_failed_import_leaves_nothing_and_recovers(package_copy, tmp_path, broken, repair):
    breakage, error, _, _ = BREAKAGES[broken]
    target = package_copy / "lumra_sdk" / breakage.relpath
    backup = tmp_path / "backup.py"
    shutil.copy(target, backup)
    breakage.apply(package_copy)

    report = run_child(
        package_copy, RECOVERY, repair.format(backup=str(backup), target=str(target), name=breakage.module)
    )

    assert report["error"] == error
    assert report["in_sys_modules"] is False
    assert report["package_attribute"] is False
    assert report["survivors"] == []
    assert report["survivors_after_many"] == []
    assert report["blocks_per_attempt"] < 3, f"failed imports keep memory: {report['blocks_per_attempt']}"

    assert report["retry_error"] is None, report["last_message"]
    assert report["functions_read_this_namespace"] == [True] * 9
    outline_pixels, changed_top_rows = report["drawn"]
    assert outline_pixels > 0 and changed_top_rows == 0
    assert report["renamed_keys_drawn"] is True
    assert report["deleted_name"] == "name 'np' is not defined"
