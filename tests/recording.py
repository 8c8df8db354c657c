"""Test doubles shared by the test modules."""

from __future__ import annotations

import types


class RecordingDraw:
    """A drawing surface that records its operations instead of drawing.

    Each call is kept as (operation, positional args, keyword args); the
    keyword dict keeps the order in which the caller passed them.
    """

    def __init__(self, size=(640, 480)):
        self.im = types.SimpleNamespace(size=size)
        self.calls: list[tuple[str, tuple, dict]] = []

    def rectangle(self, *args, **kwargs):
        self.calls.append(("rectangle", args, kwargs))

    def ellipse(self, *args, **kwargs):
        self.calls.append(("ellipse", args, kwargs))

    def line(self, *args, **kwargs):
        self.calls.append(("line", args, kwargs))

    def ops(self, name=None):
        return [c for c in self.calls if name is None or c[0] == name]


class Recorder:
    """A callable that records its calls and returns a fixed value."""

    def __init__(self, result=None):
        self.calls: list[tuple[tuple, dict]] = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def general_path_cv2(real_cv2):
    """A stand-in for the cv2 module with the same functions.

    Binding it as the module's `cv2` makes the entry points take their
    general, call-by-call path, since the native fast path only runs when
    every library object is the one bound at import.
    """
    wrapper = types.ModuleType("cv2_wrapper")
    wrapper.cvtColor = lambda *a, **k: real_cv2.cvtColor(*a, **k)
    wrapper.COLOR_BGR2RGBA = real_cv2.COLOR_BGR2RGBA
    wrapper.COLOR_RGBA2BGR = real_cv2.COLOR_RGBA2BGR
    return wrapper


# The keywords, in order, of the calls the renderer makes to its marker
# methods (the point marker adds ref_pos).
MARKER_KEYWORDS = [
    "draw",
    "tlwh",
    "show_border",
    "outline_color",
    "thickness",
    "fill_color",
    "show_label",
    "label",
    "label_color",
    "label_bg_color",
]
