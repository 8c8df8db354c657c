"""Frames drawn in place: the shapes engine's InPlace handed to the renderer as the frame.

On the native path the renderer blends the canvas into the frame itself, composites its
overlay into the same pixels and returns the frame; on the general path it draws on
InPlace.copy() and returns a new array. Both give the pixels of the shapes blended into a
copy of the frame and that copy handed to the renderer as an ndarray.
"""

from __future__ import annotations

import numpy as np
import pytest

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import _shapes

H, W = 90, 120


def picture(seed=3):
    return np.random.default_rng(seed).integers(0, 256, (H, W, 3), dtype=np.uint8)


def canvas():
    """Blur before markers, shapes under boxes: every kind of work a frame's canvas holds."""
    c = _shapes.Canvas(H, W)
    c.blur((60, 40, 118, 88), kernel=9)
    c.pixelate([[0, 60], [40, 50], [30, 89]], block=6)
    mask = np.zeros((H, W), bool)
    mask[15:50, 10:55] = True
    c.mask(mask, (255, 0, 0), alpha=0.5, outline=2)
    c.polygon([[50, 5], [110, 20], [80, 60]], (0, 200, 0, 200), alpha=0.4, thickness=2)
    c.oriented_box([[20, 60], [50, 55], [55, 80], [25, 85]], (0, 0, 255), thickness=2)
    c.keypoints(np.array([[30 + k, 20 + 3 * k, k % 3] for k in range(17)], float), (255, 255, 0))
    return c


RECORDS = [
    {
        KEY.TLWH: [12, 14, 45, 38],
        KEY.TID: 4,
        KEY.LABEL: "person 0.91",
        KEY.TRACE: [[10, 10, 40, 30], [12, 14, 45, 38]],
    },
    {KEY.TLWH: [48, 30, 50, 40], KEY.TID: 9, KEY.CLASS_ID: 2, KEY.SCORE: 0.375, KEY.LABEL: "car"},
]


@pytest.fixture
def renderer(vo):
    return vo.VizObjectDraw((40, 180, 250, 255), 2, 12)


@pytest.fixture
def ignored_renderer(vo):
    return vo.VizObjectDraw((170, 170, 170, 150), 1, 12)


def composited_on_copies(frame, shapes, *calls):
    """The reference: the shapes blended into a copy of the frame, then each call on a plain array."""
    image = frame.copy()
    if shapes is not None:
        shapes.draw(image)
    for call in calls:
        image = call(image)
    return image


ENTRIES = {
    "tracks": lambda r, img: r.draw_tracks(img, RECORDS, show_trace=True, trace_len_limit=5),
    "detections": lambda r, img: r.draw_detections(img, RECORDS),
    "no records": lambda r, img: r.draw_tracks(img, []),
}


@pytest.mark.parametrize("with_canvas", [True, False], ids=["canvas", "no-canvas"])
@pytest.mark.parametrize("entry", ENTRIES, ids=list(ENTRIES))
@pytest.mark.parametrize("path", ["native", "general"])
def test_in_place_gives_the_pixels_of_a_copy_on_either_path(renderer, general, entry, with_canvas, path):
    draw = ENTRIES[entry]
    expected = composited_on_copies(picture(), canvas() if with_canvas else None, lambda i: draw(renderer, i))
    frame = picture()
    target = _shapes.InPlace(frame, canvas() if with_canvas else None)
    result = draw(renderer, target) if path == "native" else general(lambda: draw(renderer, target))
    assert np.array_equal(result, expected)
    if path == "native":
        assert result is frame  # drawn where it lies
        assert target.canvas is None  # its shapes are in the frame now
    else:
        assert result is not frame
        assert np.array_equal(frame, picture())  # the general path draws on a copy
        assert (target.canvas is not None) == with_canvas


@pytest.mark.parametrize("path", ["native", "general"])
def test_ignored_boxes_then_tracks_in_one_frame(renderer, ignored_renderer, general, path):
    """The command's frame with ignored ground truth: two passes over one frame, never copied."""
    ignored = [{KEY.TLWH: [70, 50, 40, 30], KEY.LABEL: "ignored person"}, {KEY.TLWH: [5, 5, 30, 70]}]
    first = lambda r, i: r.draw_tracks(i, ignored, random_color=False, show_trace=False)  # noqa: E731
    expected = composited_on_copies(
        picture(), canvas(), lambda i: first(ignored_renderer, i), lambda i: ENTRIES["tracks"](renderer, i)
    )

    def run():
        frame = picture()
        out = first(ignored_renderer, _shapes.InPlace(frame, canvas()))
        out = ENTRIES["tracks"](renderer, _shapes.InPlace(out))
        return frame, out

    frame, out = run() if path == "native" else general(run)
    assert np.array_equal(out, expected)
    assert (out is frame) == (path == "native")


def test_shapes_are_blended_once_when_a_target_is_drawn_twice(renderer):
    frame = picture()
    target = _shapes.InPlace(frame, canvas())
    renderer.draw_tracks(target, RECORDS)
    again = renderer.draw_tracks(target, RECORDS[1:])
    expected = composited_on_copies(
        picture(),
        canvas(),
        lambda i: renderer.draw_tracks(i, RECORDS),
        lambda i: renderer.draw_tracks(i, RECORDS[1:]),
    )
    assert again is frame
    assert np.array_equal(again, expected)


def test_caller_code_in_the_drawing_sees_the_shapes_already_blended(vo):
    """A subclass's draw_objects runs where the general path has made its copy: the shapes are in."""
    seen = []

    class Looking(vo.VizObjectDraw):
        def draw_objects(self, draw, objs, **kwargs):
            seen.append(np.array(frame))
            return super().draw_objects(draw, objs, **kwargs)

    renderer = Looking((40, 180, 250, 255), 2, 12)
    frame = picture()
    out = renderer.draw_detections(_shapes.InPlace(frame, canvas()), RECORDS)
    assert np.array_equal(seen[0], composited_on_copies(picture(), canvas()))
    assert np.array_equal(
        out, composited_on_copies(picture(), canvas(), lambda i: renderer.draw_detections(i, RECORDS))
    )


def read_only():
    f = picture()
    f.flags.writeable = False
    return f


BAD = {
    "read-only": (read_only, None, ValueError, "writable"),
    "strided": (lambda: picture()[:, ::2], None, ValueError, "C-contiguous"),
    "fortran order": (lambda: np.asfortranarray(picture()), None, ValueError, "C-contiguous"),
    "float": (lambda: picture().astype(np.float32), None, ValueError, "uint8"),
    "grey": (lambda: picture()[:, :, 0].copy(), None, ValueError, "uint8"),
    "bgra": (lambda: np.zeros((H, W, 4), np.uint8), None, ValueError, "uint8"),
    "a list": (lambda: picture().tolist(), None, TypeError, "NumPy array"),
    "canvas of another size": (picture, lambda: _shapes.Canvas(H, W + 1), ValueError, "does not fit"),
    "not a canvas": (picture, lambda: "shapes", TypeError, "Canvas or None"),
}


@pytest.mark.parametrize("case", BAD, ids=list(BAD))
def test_a_frame_that_cannot_be_drawn_in_place_is_refused(case):
    frame, shapes, error, words = BAD[case]
    with pytest.raises(error, match=words):
        _shapes.InPlace(frame(), shapes() if shapes else None)


def test_in_place_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (_shapes.InPlace,), {})
