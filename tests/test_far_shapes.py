"""Thin lines and outlines reaching far beyond the image.

Pillow's one-pixel line, and the columns of a rectangle's outline, visit
every pixel of the line whether it lies in the image or not, so a segment or
a box a million pixels long costs a million steps. On Pillow's own surface
the module hands Pillow only what those steps write inside the image: a
segment's visible pixels from the same stepping arithmetic, an outline's box
clamped to a margin of its width about the image. The pixels must stay
Pillow's own for the whole shape, byte for byte, in every mode and blend;
here coordinates up to about 10**5 keep Pillow's own drawing quick enough to
be the reference.
"""

import numpy as np
import pytest
from child_process import run_snippet_in_time
from PIL import Image, ImageDraw

W, H = 64, 48
FAR = 100_000
OPAQUE, TRANSLUCENT = (255, 0, 0, 255), (10, 200, 30, 128)
# (image mode, surface mode): overwriting, blending onto RGB, the image's own mode.
MODES = [("RGBA", "RGBA"), ("RGB", "RGBA"), ("RGBA", None)]


def background(mode):
    rng = np.random.default_rng(5)
    return Image.fromarray(rng.integers(0, 256, (H, W, 4), dtype=np.uint8), "RGBA").convert(mode)


def twins(image_mode, mode):
    ours, theirs = background(image_mode), background(image_mode)
    return ours, ImageDraw.Draw(ours, mode), theirs, ImageDraw.Draw(theirs, mode)


# Polylines, each point a pixel; every case has a segment far longer than the image.
SEGMENTS = {
    "steep-through-the-image": [(30, -FAR), (33, FAR)],
    "steep-the-other-way": [(33, FAR), (30, -FAR)],
    "shallow-through-the-image": [(-FAR, 20), (FAR, 27)],
    "shallow-the-other-way": [(FAR, 27), (-FAR, 20)],
    "into-the-top-left-corner": [(-FAR, -FAR), (0, 0)],
    "out-of-the-top-left-corner": [(0, 0), (-FAR, -FAR)],
    "through-the-bottom-right-corner": [(63 - FAR, 47 - FAR), (63 + FAR, 47 + FAR)],
    "grazing-a-corner": [(-FAR, 1 - FAR), (FAR, 1 + FAR)],
    "across-the-diagonal": [(-FAR, -int(FAR * 0.75)), (FAR, int(FAR * 0.75))],
    "just-steeper-than-diagonal": [(-FAR, -FAR - 7), (FAR, FAR + 7)],
    "just-shallower-than-diagonal": [(-FAR - 7, -FAR), (FAR + 7, FAR)],
    "ending-inside": [(-FAR, 3 * FAR // 7), (40, 30)],
    "starting-inside": [(40, 30), (FAR, -3 * FAR // 11)],
    "vertical-on-the-left-edge": [(0, -FAR), (0, FAR)],
    "vertical-beside-the-image": [(-1, -FAR), (-1, FAR)],
    "vertical-on-the-right-edge": [(63, FAR), (63, -FAR)],
    "horizontal-on-the-bottom-row": [(FAR, 47), (-FAR, 47)],
    "horizontal-below-the-image": [(-FAR, 48), (FAR, 48)],
    "wholly-outside": [(-FAR, -FAR), (-FAR, FAR)],
    "missing-the-image-diagonally": [(-FAR, 100 - FAR), (FAR, 100 + FAR)],
    "far-then-near-then-far": [(-FAR, 10), (20, 20), (40, 30), (45, FAR), (10, 40)],
    "back-and-forth": [(5, 5), (FAR, 40), (5, 5), (FAR, 40)],
    "jumping-track": [(100, 20) if i % 2 else (FAR, 40) for i in range(9)],
}


@pytest.mark.parametrize("image_mode, mode", MODES, ids=str)
@pytest.mark.parametrize("colour", [OPAQUE, TRANSLUCENT, "#00ff00"], ids=["opaque", "translucent", "named"])
@pytest.mark.parametrize("points", list(SEGMENTS.values()), ids=list(SEGMENTS))
def test_far_trace_segments_are_pillows_own(renderer, image_mode, mode, colour, points):
    # A named colour takes the segment-by-segment route, the others one call for the polyline.
    ours, our_draw, theirs, their_draw = twins(image_mode, mode)
    boxes = [[x, y, 1, 1] for x, y in points]  # pixel boxes whose top-left corner is the point
    renderer.draw_trace_line(our_draw, boxes, colour, 1, ref_pos=(0, 0), limit=len(points))
    for p, q in zip(points, points[1:]):
        their_draw.line([p, q], fill=colour, width=1)
    assert ours.tobytes() == theirs.tobytes()


BOXES = {
    "tall-through-the-image": [10, -FAR, 10, 2 * FAR],
    "wide-through-the-image": [-FAR, 10, 2 * FAR, 10],
    "around-the-image": [-FAR, -FAR, 2 * FAR, 2 * FAR],
    "just-around-the-image": [-3, -2, 70, 52],
    "top-edge-in-the-image": [-FAR, 20, 2 * FAR, FAR],
    "left-edge-in-the-image": [30, -FAR, FAR, 2 * FAR],
    "bottom-right-corner-in-the-image": [-FAR, -FAR, FAR + 40, FAR + 30],
    "top-left-corner-in-the-image": [5, 7, FAR, FAR],
    "beside-the-image": [-FAR, -FAR, FAR - 40, 2 * FAR],
    "above-the-image": [-FAR, -FAR, 2 * FAR, FAR - 60],
    "thin-column-through": [40, -FAR, 0, 2 * FAR],
    "flat-row-through": [-FAR, 30, 2 * FAR, 0],
    "short-box-above": [-FAR, -9, 2 * FAR, 3],
    "short-box-at-the-top": [-FAR, -4, 2 * FAR, 6],
}


@pytest.mark.parametrize("image_mode, mode", MODES, ids=str)
@pytest.mark.parametrize("width", [1, 2, 5, 32])
@pytest.mark.parametrize("tlwh", list(BOXES.values()), ids=list(BOXES))
def test_far_outlines_are_pillows_own(renderer, image_mode, mode, width, tlwh):
    x, y, w, h = tlwh
    for colour in (OPAQUE, TRANSLUCENT):
        ours, our_draw, theirs, their_draw = twins(image_mode, mode)
        renderer.represent_rect(our_draw, list(tlwh), outline_color=colour, thickness=width, show_label=False)
        their_draw.rectangle([(x, y), (x + w, y + h)], outline=colour, width=width)
        assert ours.tobytes() == theirs.tobytes(), colour


def test_a_box_out_of_order_still_raises_pillows_error(renderer):
    for tlwh in ([5, 5, -FAR, 10], [5, 5, 10, -FAR]):
        with pytest.raises(ValueError) as ours:
            renderer.represent_rect(twins("RGBA", "RGBA")[1], tlwh, show_label=False)
        x, y, w, h = tlwh
        with pytest.raises(ValueError) as theirs:
            twins("RGBA", "RGBA")[3].rectangle([(x, y), (x + w, y + h)], outline=OPAQUE)
        assert str(ours.value) == str(theirs.value)


LIMIT = """
    import numpy as np
    from lumra_sdk.constants import KEY
    from lumra_sdk.visualize.viz_object import VizObjectDraw

    frame = np.zeros((48, 64, 3), np.uint8)
    r = VizObjectDraw((0, 0, 255, 255), 1, 12)
    for far in (16_777_216, 10**9):
        for tlwh in ([10, -far, 10, 2 * far], [-far, -far, 2 * far, 2 * far], [-far, 20, 2 * far, far]):
            r.draw_detections(frame, [{KEY.TLWH: tlwh}] * 20, show_label=False)
        slanted = [[(-far, -far // 3), (far, far // 3)], [(100, 20), (far, 40)] * 5] if far < 2**29 else []
        for points in [[(-far, -far), (-far, far)], [(-far, 30), (far, 30)]] + slanted:
            trace = [[x, y, 1, 1] for x, y in points]
            r.draw_tracks(frame, [{KEY.TLWH: [1, 2, 3, 4], KEY.TRACE: trace}] * 20, trace_len_limit=10)
    print("done")
"""


def test_boxes_and_traces_at_and_past_the_command_lines_limit_finish():
    run_snippet_in_time(LIMIT, "drawing boxes and traces 1.6e7 to 1e9 pixels long", timeout=30)
