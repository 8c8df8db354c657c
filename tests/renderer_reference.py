"""The renderer as its callers see it, written out in Python for the tests and the fuzzers.

tests/fuzz/run_fuzz.py finds this module on PYTHONPATH (test_fuzz.py puts this folder there).
"""

from __future__ import annotations

# The renderer class's methods, in the order the class binds them.
METHODS = (
    "__init__",
    "represent_rect",
    "represent_circle",
    "represent_point",
    "draw_trace_line",
    "draw_objects",
    "draw_detections",
    "draw_tracks",
)


def trace_to_pts(trace, img_sz, ref_pos=(0.5, 0.5)):
    """The trace mapping as Python statements: Python's arithmetic on the caller's own values."""
    img_w, img_h = img_sz
    pts = []
    for tlwh in trace:
        x, y, w, h = tlwh
        pos_x = x + w * ref_pos[0]
        pos_y = y + h * ref_pos[1]
        if w < 1.0 and h < 1.0:
            pts.append((int(pos_x * img_w), int(pos_y * img_h)))
        else:
            pts.append((int(pos_x), int(pos_y)))
    return pts
