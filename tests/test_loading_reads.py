"""What loading reads from the sibling modules, and nothing more.

Each case runs in a fresh interpreter in which the three siblings
(constants, palette, utils) are replaced by recording stand-ins: modules
holding the real modules' names that log every attribute read. Importing the
renderer must read from them exactly what the same statements written in
Python read (the imports, then the eleven import-time defaults in their
order), on a first import and on the retry after a failed one; drawing then
reads `utils.put_text` once per label, as the label is drawn.
"""

import json
import textwrap

import pytest
from child_process import child_report

CHILD = textwrap.dedent(
    """
    import importlib, json, sys, textwrap, types
    import numpy as np
    import lumra_sdk.constants, lumra_sdk.visualize, lumra_sdk.visualize.palette, lumra_sdk.visualize.utils

    LOG = []

    class Recording(types.ModuleType):
        def __getattribute__(self, name):
            LOG.append((object.__getattribute__(self, "__name__").rsplit(".", 1)[-1], name))
            return object.__getattribute__(self, name)

    def stand_in(full_name, drop=()):
        real = sys.modules[full_name]
        module = Recording(full_name)
        for key, value in vars(real).items():
            if key not in drop and key != "__name__":
                object.__getattribute__(module, "__dict__")[key] = value
        sys.modules[full_name] = module
        package, _, leaf = full_name.rpartition(".")
        setattr(sys.modules[package], leaf, module)
        return module

    drop = json.loads(sys.argv[1])
    reals = {name: sys.modules[name] for name in ("lumra_sdk.constants", "lumra_sdk.visualize.palette", "lumra_sdk.visualize.utils")}
    stand_ins = {
        name: stand_in(name, drop.get(name, ()))
        for name in ("lumra_sdk.constants", "lumra_sdk.visualize.palette", "lumra_sdk.visualize.utils")
    }

    # The loading sequence written in Python, against the same stand-ins.
    TWIN = '''
    import cv2
    import numpy as np
    from PIL import ImageDraw, Image
    from lumra_sdk.constants import KEY
    from lumra_sdk.visualize.palette import get_rgba_color_with_palette_id, get_rgba_color
    from lumra_sdk.visualize import utils
    def trace_to_pts(trace, img_sz, ref_pos=(0.5, 0.5)): pass
    class BorderType:
        CIRCLE, RECT, BBOX, POINT = "circle", "rectangle", "bbox", "point"
    class VizObjectDraw:
        def __init__(self, bbox_color, bbox_thickness=1, text_size=15, text_color=utils.DEFAULT_TXT_COLOR): pass
        def represent_rect(self, draw, tlwh, show_border=True, outline_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                           thickness=1, fill_color=None, show_label=True, label="",
                           label_color=utils.DEFAULT_LABEL_COLOR, label_bg_color=utils.DEFAULT_ROI_OUTLINE_COLOR): pass
        def represent_circle(self, draw, tlwh, show_border=True, outline_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                             thickness=1, fill_color=None, show_label=True, label="",
                             label_color=utils.DEFAULT_LABEL_COLOR, label_bg_color=utils.DEFAULT_ROI_OUTLINE_COLOR): pass
        def represent_point(self, draw, tlwh, show_border=True, outline_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                            thickness=1, fill_color=None, show_label=False, label="",
                            label_color=utils.DEFAULT_LABEL_COLOR, label_bg_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                            ref_pos=(0.5, 0.5)): pass
        def draw_objects(self, draw, objs, show_border=True, border_type=BorderType.RECT): pass
    '''

    def twin_reads():
        del LOG[:]
        try:
            exec(compile(textwrap.dedent(TWIN), "twin", "exec"), {"__name__": "twin"})
        except Exception as exc:
            return list(LOG), type(exc).__name__
        return list(LOG), None

    def module_reads():
        del LOG[:]
        try:
            vo = importlib.import_module("lumra_sdk.visualize.viz_object")
        except Exception as exc:
            return list(LOG), type(exc).__name__, None
        return list(LOG), None, vo

    report = {"twin": twin_reads()}
    reads, error, vo = module_reads()
    report["first"] = [reads, error]
    repair = json.loads(sys.argv[2])
    if repair:
        for name, attrs in repair.items():
            for attr in attrs:
                setattr(stand_ins[name], attr, getattr(reals[name], attr))
        report["repaired_twin"] = twin_reads()
        reads, error, vo = module_reads()
        report["retry"] = [reads, error]
    if vo is not None and not drop:
        KEY = vo.KEY
        records = [{KEY.TLWH: [5, 5, 20, 10], KEY.LABEL: "a"}, {KEY.TLWH: [30, 20, 20, 10], KEY.LABEL: "b"}]
        renderer = vo.VizObjectDraw((255, 0, 0, 255), 1, 12)
        frame = np.zeros((48, 64, 3), np.uint8)
        del LOG[:]
        out = renderer.draw_detections(frame, records)
        report["drawing"] = list(LOG)
        report["changed"] = int((out != frame).any(axis=2).sum())
    print(json.dumps(report))
    """
)

EXPECTED = (
    [("constants", "KEY")]
    + [("palette", "get_rgba_color_with_palette_id"), ("palette", "get_rgba_color")]
    + [("utils", "DEFAULT_TXT_COLOR")]
    + [
        ("utils", "DEFAULT_ROI_OUTLINE_COLOR"),
        ("utils", "DEFAULT_LABEL_COLOR"),
        ("utils", "DEFAULT_ROI_OUTLINE_COLOR"),
    ]
    * 3
)


def run_child(drop, repair):
    report = child_report("-c", CHILD, json.dumps(drop), json.dumps(repair))
    for key in ("twin", "repaired_twin", "first", "retry"):
        if key in report:
            report[key][0] = [tuple(r) for r in report[key][0]]
    return report


def named(reads):
    return [r for r in reads if not r[1].startswith("__")]


UTILS = "lumra_sdk.visualize.utils"


@pytest.mark.parametrize(
    "drop",
    [{}, {UTILS: ["put_text", "init_font"]}],
    ids=["complete-siblings", "utils-without-text-services"],
)
def test_loading_reads_the_imports_and_the_eleven_defaults_only(drop):
    report = run_child(drop, {})
    reads, error = report["first"]
    assert error is None
    assert reads == report["twin"][0]
    assert named(reads) == EXPECTED


def test_a_failed_import_and_its_retry_read_what_python_would():
    report = run_child({UTILS: ["DEFAULT_LABEL_COLOR"]}, {UTILS: ["DEFAULT_LABEL_COLOR"]})
    reads, error = report["first"]
    twin_reads, twin_error = report["twin"]
    assert error == twin_error == "AttributeError"
    assert reads == twin_reads
    assert named(reads)[-1] == ("utils", "DEFAULT_LABEL_COLOR")

    reads, error = report["retry"]
    assert error is None
    assert reads == report["repaired_twin"][0]
    assert named(reads) == EXPECTED


def test_drawing_reads_put_text_once_per_label():
    report = run_child({}, {})
    assert report["drawing"] == [["utils", "put_text"], ["utils", "put_text"]]
    assert report["changed"] > 0
