"""Importing the renderer when a sibling module is missing or incomplete.

Each case runs in a fresh interpreter against a copy of the package in which
one sibling module is removed or altered, so the failure happens at the real
import and leaves the test process untouched.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest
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


@pytest.fixture
def package_copy(tmp_path):
    return copy_package(tmp_path / "shadow")


def run_probe(root, repair="", retry_expr="None"):
    env = dict(os.environ, PYTHONPATH=str(root), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, "-c", PROBE, repair, retry_expr],
        cwd=root,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["package"].startswith(str(root))
    return report


def remove(relpath):
    def alter(root):
        os.remove(root / "lumra_sdk" / relpath)

    return alter


def append(relpath, code):
    def alter(root):
        with open(root / "lumra_sdk" / relpath, "a") as f:
            f.write("\n" + code + "\n")

    return alter


def replace(relpath, code):
    def alter(root):
        (root / "lumra_sdk" / relpath).write_text(code)

    return alter


def test_unaltered_copy_imports(package_copy):
    report = run_probe(package_copy)
    assert report["error"] is None
    assert report["left_behind"] is True


@pytest.mark.parametrize(
    "alter, error, mentioned, name",
    [
        (remove("constants.py"), "ModuleNotFoundError", "lumra_sdk.constants", "lumra_sdk.constants"),
        (
            remove("visualize/palette.py"),
            "ModuleNotFoundError",
            "lumra_sdk.visualize.palette",
            "lumra_sdk.visualize.palette",
        ),
        (remove("visualize/utils.py"), "ImportError", "'utils'", "lumra_sdk.visualize"),
        (replace("constants.py", CONSTANTS_WITHOUT_KEY), "ImportError", "'KEY'", "lumra_sdk.constants"),
        (
            append("visualize/palette.py", "del get_rgba_color"),
            "ImportError",
            "'get_rgba_color'",
            "lumra_sdk.visualize.palette",
        ),
        (
            append("visualize/palette.py", "del get_rgba_color_with_palette_id"),
            "ImportError",
            "'get_rgba_color_with_palette_id'",
            "lumra_sdk.visualize.palette",
        ),
        (append("visualize/utils.py", "del DEFAULT_TXT_COLOR"), "AttributeError", "DEFAULT_TXT_COLOR", None),
        (
            append("visualize/utils.py", "del DEFAULT_ROI_OUTLINE_COLOR"),
            "AttributeError",
            "DEFAULT_ROI_OUTLINE_COLOR",
            None,
        ),
        (
            append("visualize/utils.py", "del DEFAULT_LABEL_COLOR"),
            "AttributeError",
            "DEFAULT_LABEL_COLOR",
            None,
        ),
        (
            append("visualize/palette.py", "raise RuntimeError('palette is broken')"),
            "RuntimeError",
            "palette is broken",
            None,
        ),
    ],
    ids=[
        "no-constants",
        "no-palette",
        "no-utils",
        "constants-without-KEY",
        "palette-without-get_rgba_color",
        "palette-without-palette-id-service",
        "utils-without-text-colour",
        "utils-without-outline-colour",
        "utils-without-label-colour",
        "palette-raises",
    ],
)
def test_failed_import_raises_and_leaves_no_module(package_copy, alter, error, mentioned, name):
    alter(package_copy)
    report = run_probe(package_copy)

    assert report["error"]["type"] == error
    assert mentioned in report["error"]["message"]
    if name is not None:
        assert report["error"]["name"] == name
    assert report["left_behind"] is False


def test_missing_key_stops_before_palette_and_utils(package_copy):
    replace("constants.py", CONSTANTS_WITHOUT_KEY)(package_copy)
    report = run_probe(package_copy)

    assert report["error"]["type"] == "ImportError"
    # The libraries came first; the palette and utils were never imported...
    assert {"cv2", "numpy", "PIL.Image", "PIL.ImageDraw"} <= set(report["modules"])
    assert "lumra_sdk.visualize.palette" not in report["modules"]
    assert "lumra_sdk.visualize.utils" not in report["modules"]
    # ... and when KEY was asked for, only the libraries were bound.
    assert report["snapshot"] == [["cv2", "np", "ImageDraw", "Image"]]


@pytest.mark.parametrize(
    "alter, repair, retry_expr, expected",
    [
        (
            replace("constants.py", CONSTANTS_WITHOUT_KEY),
            "sys.modules['lumra_sdk.constants'].KEY = type('KEY', (), {'TLWH': 'box'})",
            "vo.KEY.TLWH",
            "box",
        ),
        (
            append("visualize/utils.py", "del DEFAULT_TXT_COLOR"),
            "sys.modules['lumra_sdk.visualize.utils'].DEFAULT_TXT_COLOR = '#102030'",
            "vo.VizObjectDraw.__init__.__defaults__[-1]",
            "#102030",
        ),
    ],
    ids=["key-added", "text-colour-added"],
)
def test_import_after_a_failure_runs_the_whole_load_again(package_copy, alter, repair, retry_expr, expected):
    alter(package_copy)
    report = run_probe(package_copy, repair, retry_expr)

    assert report["error"] is not None
    assert report["retry_error"] is None
    assert report["retry"] == expected
