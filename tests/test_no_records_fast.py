"""Frames without records on the native path against the general path.

With no records and the module's own draw_objects, the native path returns
the frame's copy without making an overlay at all. Whatever a caller has
replaced on the way (the method, the records' iteration, the border type,
Pillow's drawing surface, a library name rebound while draw_objects is looked
up) must still be reached exactly as the general path reaches it, with the
same bytes as the result.
"""

from __future__ import annotations

import numpy as np
import pytest
from PIL import ImageDraw
from recording import general_path_cv2

from lumra_sdk.constants import KEY

ENTRIES = ["draw_detections", "draw_tracks"]


def plain(vo, monkeypatch, events, frame):
    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), []


def plain_tuple(vo, monkeypatch, events, frame):
    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), ()


def subclass_method(vo, monkeypatch, events, frame):
    class Overrides(vo.VizObjectDraw):
        def draw_objects(self, **kwargs):
            events.append(("draw_objects", tuple(kwargs)))
            return super().draw_objects(**kwargs)

    return Overrides((255, 0, 0, 255), 2, 10), []


def instance_method(vo, monkeypatch, events, frame):
    renderer = vo.VizObjectDraw((255, 0, 0, 255), 2, 10)
    original = renderer.draw_objects

    def draw_objects(**kwargs):
        events.append(("draw_objects", tuple(kwargs)))
        return original(**kwargs)

    renderer.draw_objects = draw_objects
    return renderer, []


def counted_lookup(vo, monkeypatch, events, frame):
    class Counted(vo.VizObjectDraw):
        def __getattribute__(self, name):
            events.append(("lookup", name))
            return super().__getattribute__(name)

    renderer = Counted((255, 0, 0, 255), 2, 10)
    events.clear()  # __init__'s own reads
    return renderer, []


def list_subclass(vo, monkeypatch, events, frame):
    class Records(list):
        def __iter__(self):
            events.append(("iter",))
            return super().__iter__()

    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), Records()


def empty_generator(vo, monkeypatch, events, frame):
    def records():
        events.append(("iter",))
        yield from ()

    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), records()


def border_type_rebound(vo, monkeypatch, events, frame):
    real = vo.BorderType

    class Proxy:
        def __getattr__(self, name):
            events.append(("BorderType", name))
            return getattr(real, name)

    monkeypatch.setattr(vo, "BorderType", Proxy())
    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), []


def surface_class_replaced(vo, monkeypatch, events, frame):
    class Surface(ImageDraw.ImageDraw):
        def __init__(self, *args, **kwargs):
            events.append(("surface", args[1:]))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(ImageDraw, "ImageDraw", Surface)
    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), []


def surface_init_replaced(vo, monkeypatch, events, frame):
    real = ImageDraw.ImageDraw.__init__

    def __init__(self, *args, **kwargs):
        events.append(("surface", args[1:]))
        real(self, *args, **kwargs)

    monkeypatch.setattr(ImageDraw.ImageDraw, "__init__", __init__)
    return vo.VizObjectDraw((255, 0, 0, 255), 2, 10), []


def lookup_rebinds_image(vo, monkeypatch, events, frame):
    """draw_objects is the module's own, but finding it rebinds Image."""
    real = vo.Image

    class Proxy:
        def __getattr__(self, name):
            events.append(("Image", name))
            return getattr(real, name)

    class Rebinds(vo.VizObjectDraw):
        @property
        def draw_objects(self):
            monkeypatch.setattr(vo, "Image", Proxy())
            return vo.VizObjectDraw.draw_objects.__get__(self)

    return Rebinds((255, 0, 0, 255), 2, 10), []


def lookup_writes_frame(vo, monkeypatch, events, frame):
    """Finding draw_objects blanks the input frame: the copy was made before."""

    class Writes(vo.VizObjectDraw):
        @property
        def draw_objects(self):
            frame[:] = 0
            return vo.VizObjectDraw.draw_objects.__get__(self)

    return Writes((255, 0, 0, 255), 2, 10), []


# What each scene must show on both paths: the events it records (None: none).
SCENES = {
    "plain list": (plain, None),
    "plain tuple": (plain_tuple, None),
    "subclass method": (subclass_method, "draw_objects"),
    "instance method": (instance_method, "draw_objects"),
    "lookup on the renderer": (counted_lookup, "lookup"),
    "list subclass": (list_subclass, "iter"),
    "empty generator": (empty_generator, "iter"),
    "BorderType rebound": (border_type_rebound, "BorderType"),
    "surface class replaced": (surface_class_replaced, "surface"),
    "surface constructor replaced": (surface_init_replaced, "surface"),
    "lookup rebinds Image": (lookup_rebinds_image, "Image"),
    "lookup writes the frame": (lookup_writes_frame, None),
}


def run_scene(vo, monkeypatch, scene, entry, general):
    make, _ = SCENES[scene]
    frame = np.random.default_rng(3).integers(0, 256, (30, 40, 3), dtype=np.uint8)
    before = frame.copy()
    events = []
    with monkeypatch.context() as m:
        if general:
            m.setattr(vo, "cv2", general_path_cv2(vo.cv2))
        renderer, records = make(vo, m, events, frame)
        got = getattr(renderer, entry)(frame, records)
    return got, before, events


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("scene", list(SCENES))
def test_no_records_reach_what_the_general_path_reaches(vo, monkeypatch, scene, entry):
    expected, before, expected_events = run_scene(vo, monkeypatch, scene, entry, general=True)
    for _ in range(2):  # a second call finds the state the first one left
        got, _, events = run_scene(vo, monkeypatch, scene, entry, general=False)
        assert events == expected_events
        assert np.array_equal(got, expected)
        assert np.array_equal(got, before)  # nothing drawn, the frame as the call found it
        assert got.flags.c_contiguous and got.flags.writeable
    wanted = SCENES[scene][1]
    assert {e[0] for e in events} == ({wanted} if wanted else set())


@pytest.mark.parametrize("entry", ENTRIES)
def test_records_after_frames_without_any_are_drawn(vo, entry):
    renderer = vo.VizObjectDraw((255, 0, 0, 255), 2, 10)
    frame = np.zeros((30, 40, 3), np.uint8)
    assert np.array_equal(getattr(renderer, entry)(frame, []), frame)
    drawn = getattr(renderer, entry)(frame, [{KEY.TLWH: [5, 5, 20, 15], KEY.LABEL: "car"}])
    assert drawn[19, 12].tolist() == [0, 0, 255]  # the bottom border, red in BGR
    assert np.array_equal(getattr(renderer, entry)(frame, ()), frame)
