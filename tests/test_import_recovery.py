"""A failed import of the renderer leaves nothing behind, and a later import works.

Each case runs in a fresh interpreter against a copy of the package with one
sibling module broken. After the failure, nothing of the half-loaded module
may survive: no entry in sys.modules, no attribute on the package, and, once
the collector has run, no module object, class or native function of it.
Repeated failing imports keep memory flat. Then the fault is repaired in the
same process and the import is retried: it must succeed, draw, and read its
namespace live (a name rebound in the recovered module changes what it does).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
from package_copy import DROP_EDITABLE_FINDERS, copy_package

MODULE = "lumra_sdk.visualize.viz_object"

CHILD = textwrap.dedent(
    """
    import gc, importlib, json, sys, types
    %(drop_editable_finders)s

    MODULE = %(module)r
    report = {}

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
    report["same_on_reimport"] = importlib.import_module(MODULE) is vo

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


@pytest.fixture
def package_copy(tmp_path):
    return copy_package(tmp_path / "pkg")


def run_child(root, repair):
    env = dict(os.environ, PYTHONPATH=str(root), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, "-c", CHILD, repair], cwd=root, env=env, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# Repairs run in the child after the failures, with `importlib` and `sys` at hand.
RESTORE_FILE = (
    "import shutil; shutil.copy({backup!r}, {target!r}); importlib.invalidate_caches(); "
    "{name!r} in sys.modules and importlib.reload(sys.modules[{name!r}])"
)
INSERT_MODULE = (
    "m = types.ModuleType({name!r}); m.__file__ = {backup!r}; sys.modules[{name!r}] = m; "
    "exec(compile(open({backup!r}).read(), {backup!r}, 'exec'), m.__dict__)"
)


def break_by_removing(root, relpath):
    os.remove(root / "lumra_sdk" / relpath)


def break_by_replacing(text):
    def alter(root, relpath):
        (root / "lumra_sdk" / relpath).write_text(text)

    return alter


def break_by_appending(text):
    def alter(root, relpath):
        with open(root / "lumra_sdk" / relpath, "a") as f:
            f.write("\n" + text + "\n")

    return alter


@pytest.mark.parametrize(
    "relpath, module, alter, repair, error",
    [
        (
            "visualize/palette.py",
            "lumra_sdk.visualize.palette",
            break_by_removing,
            RESTORE_FILE,
            "ModuleNotFoundError",
        ),
        (
            "visualize/palette.py",
            "lumra_sdk.visualize.palette",
            break_by_removing,
            INSERT_MODULE,
            "ModuleNotFoundError",
        ),
        (
            "constants.py",
            "lumra_sdk.constants",
            break_by_replacing("TLWH = 'tlwh'\n"),
            RESTORE_FILE,
            "ImportError",
        ),
        (
            "visualize/palette.py",
            "lumra_sdk.visualize.palette",
            break_by_appending("del get_rgba_color"),
            RESTORE_FILE,
            "ImportError",
        ),
        (
            "visualize/utils.py",
            "lumra_sdk.visualize.utils",
            break_by_appending("del DEFAULT_LABEL_COLOR"),
            RESTORE_FILE,
            "AttributeError",
        ),
        (
            "visualize/palette.py",
            "lumra_sdk.visualize.palette",
            break_by_appending("raise RuntimeError('palette is broken')"),
            RESTORE_FILE,
            "RuntimeError",
        ),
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
def test_failed_import_leaves_nothing_and_recovers(
    package_copy, tmp_path, relpath, module, alter, repair, error
):
    target = package_copy / "lumra_sdk" / relpath
    backup = tmp_path / "backup.py"
    shutil.copy(target, backup)
    alter(package_copy, relpath)

    report = run_child(package_copy, repair.format(backup=str(backup), target=str(target), name=module))

    assert report["error"] == error
    assert report["in_sys_modules"] is False
    assert report["package_attribute"] is False
    assert report["survivors"] == []
    assert report["survivors_after_many"] == []
    assert report["blocks_per_attempt"] < 3, f"failed imports keep memory: {report['blocks_per_attempt']}"

    assert report["retry_error"] is None, report["last_message"]
    assert report["same_on_reimport"] is True
    outline_pixels, changed_top_rows = report["drawn"]
    assert outline_pixels > 0 and changed_top_rows == 0
    assert report["renamed_keys_drawn"] is True
    assert report["deleted_name"] == "name 'np' is not defined"
