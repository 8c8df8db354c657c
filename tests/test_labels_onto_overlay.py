"""Labels written straight into the module's overlay, against labels pasted by Pillow.

While an entry point draws on an overlay of its own, a label of the font's own
glyphs is composed and coloured straight into the overlay's pixels: no tile is
made, cached or pasted. It must leave the bytes that the general path leaves
(its overlay is a Pillow image of its own, so every label there is a tile
pasted by Pillow, or a box and its text drawn in place), for every font, size,
text, colour and place: labels cut off by the frame's edges, labels larger
than the frame, labels moved off each other, labels large enough to be
written without the GIL.
"""

from __future__ import annotations

import threading

import numpy as np
import pytest
from PIL import Image, ImageDraw

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import _text, utils


def file_font(size):
    """A font from a TrueType file (the fallback font's file): a chain of two fonts of the same file."""
    return utils.init_font(size, font_path=utils._fallback_path())


FONTS = {
    "built-in-6": lambda: utils.init_font(6),
    "built-in-11": lambda: utils.init_font(11),
    "built-in-22": lambda: utils.init_font(22),
    "built-in-40": lambda: utils.init_font(40),
    "file-15": lambda: file_font(15),
    "file-33": lambda: file_font(33),
}

# (text, written straight into the overlay with the built-in font, with the file's font)
TEXTS = {
    "score": ("tid 17 person 0.83", True, True),
    "kerning": ("AVATAR Type WAVE To 7", True, True),
    "spaces": ("  two  spaces ", True, True),
    "digits": ("0.5", True, True),
    "degree": ("°", True, True),
    "accents": ("voiture é Ünïcødé", False, True),  # the built-in font's fallback, the file's own glyphs
    "cyrillic-greek": ("Жук Ωμέγα", False, True),
    "decomposed": ("cafe\u0301", False, False),  # not in NFC: put_text's own way
    "control": ("a\tb", False, False),
}


def anchors(w, h):
    """Boxes whose labels stand inside, against every edge, past the corners, and in a crowd."""
    boxes = [
        [w // 3, h // 2, w // 4, h // 4],
        [-w // 5, h // 3, w // 3, h // 4],  # past the left edge
        [w // 2, 0, w // 4, h // 4],  # at the top: the label hangs inside the box
        [w - 3, h // 2, w // 3, h // 4],  # past the right edge
        [w - 2, h - 1, 40, 40],  # the bottom-right corner
        [-w, -h, 3 * w, 3 * h],  # larger than the frame
    ]
    crowd = [[w // 2 + (i % 3), h // 2 + (i % 2), 30, 20] for i in range(18)]  # 24 labels: the grid's way
    return boxes + crowd


def renderer_for(vo, font, colours):
    text_color, bg_color = colours
    renderer = vo.VizObjectDraw(bg_color, 2, 15, text_color)
    renderer.default_font = font
    return renderer


def learn(renderer, texts):
    """The glyphs, kerning pairs and colour table of the renderer's labels known, none of their tiles."""
    image = Image.new("RGBA", (64, 32))
    draw = ImageDraw.Draw(image, "RGBA")
    for text in texts:  # in other colours: their tiles are not the ones drawn below
        utils.put_text(utils_font(renderer), draw, (0, 20), text, (1, 2, 3, 4), True, -1, (5, 6, 7, 8))
    utils.put_text(
        utils_font(renderer), draw, (0, 20), "x", renderer.text_color, True, -1, renderer.border_color
    )


def utils_font(renderer):
    return renderer.default_font


COLOURS = {
    "opaque": ((255, 255, 255), (230, 25, 75)),
    "translucent": ((0, 0, 0, 128), (60, 180, 75, 77)),
    "clear-text": ((255, 255, 255, 0), (0, 130, 200, 200)),
    "names": ("yellow", "navy"),
}


@pytest.mark.parametrize("colours", list(COLOURS.values()), ids=list(COLOURS))
@pytest.mark.parametrize("text_id", list(TEXTS))
@pytest.mark.parametrize("font_id", list(FONTS))
def test_labels_written_into_the_overlay_equal_labels_pasted_by_pillow(
    vo, general, font_id, text_id, colours
):
    font = FONTS[font_id]()
    text, built_in_direct, file_direct = TEXTS[text_id]
    direct = file_direct if font_id.startswith("file") else built_in_direct
    renderer = renderer_for(vo, font, colours)
    h, w = 90, 160
    frame = np.random.default_rng(len(text)).integers(0, 256, (h, w, 3), dtype=np.uint8)
    records = [{KEY.TLWH: box, KEY.LABEL: text} for box in anchors(w, h)]
    learn(renderer, [text])
    tiles = len(utils._tiles)
    got = renderer.draw_detections(frame, records, show_confidence=False)
    # Written into the overlay, no tile is made; put_text's own way caches the label's one tile.
    assert len(utils._tiles) == tiles + (0 if direct else 1)
    assert np.array_equal(
        got, general(lambda: renderer.draw_detections(frame, records, show_confidence=False))
    )


@pytest.mark.parametrize(
    "h, w", [(1, 1), (4, 9), (9, 4), (13, 200), (200, 13)], ids=["1x1", "4x9", "9x4", "flat", "narrow"]
)
@pytest.mark.parametrize("font_id", ["built-in-11", "built-in-40", "file-33"])
def test_labels_larger_than_the_frame_are_cut_off_as_pillow_cuts_them(vo, general, font_id, h, w):
    renderer = renderer_for(vo, FONTS[font_id](), COLOURS["translucent"])
    frame = np.random.default_rng(h * w).integers(0, 256, (h, w, 3), dtype=np.uint8)
    texts = ["tid 3 car 0.91", "7", "WAVE 12"]
    records = [{KEY.TLWH: [i - 1, i, 5, 5], KEY.LABEL: t} for i, t in enumerate(texts)]
    learn(renderer, texts)
    tiles = len(utils._tiles)
    got = renderer.draw_detections(frame, records)
    assert len(utils._tiles) == tiles
    assert np.array_equal(got, general(lambda: renderer.draw_detections(frame, records)))


def test_large_labels_written_without_the_gil_from_threads_equal_pillows(vo, general):
    """Labels of more than 65536 pixels are written with the GIL released, by several threads at once."""
    renderer = renderer_for(vo, utils.init_font(90), COLOURS["opaque"])
    frame = np.random.default_rng(5).integers(0, 256, (700, 1300, 3), dtype=np.uint8)
    scenes = [
        [
            {KEY.TLWH: [40 * i + k, 100 + 90 * i, 50, 50], KEY.LABEL: f"tid {k} person 0.{i}{k}"}
            for i in range(5)
        ]
        for k in range(6)
    ]
    learn(renderer, [r[KEY.LABEL] for scene in scenes for r in scene])
    expected = [general(lambda s=scene: renderer.draw_tracks(frame, s)) for scene in scenes]
    got = [None] * len(scenes)

    def work(k):
        got[k] = renderer.draw_tracks(frame, scenes[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(scenes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(len(scenes)):
        assert np.array_equal(got[k], expected[k]), k


def test_a_stream_of_changing_scores_gives_pillows_bytes_frame_after_frame(vo, general):
    """Tracks whose labels carry the current score, on a 1080p frame: most labels are new every frame."""
    rng = np.random.default_rng(11)
    renderer = vo.VizObjectDraw(None, 2, 22)
    frame = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    pos = rng.uniform(0, 1, (30, 2)) * (1700, 900)
    utils.clear_label_cache()
    for _ in range(6):
        pos += rng.normal(0, 15, pos.shape)
        records = [
            {
                KEY.TLWH: [float(x), float(y), 120.0, 160.0],
                KEY.TID: i,
                KEY.LABEL: f"person {rng.random():.2f}",
            }
            for i, (x, y) in enumerate(pos)
        ]
        call = lambda r=records: renderer.draw_tracks(frame, r, random_color=True)  # noqa: E731
        assert np.array_equal(call(), general(call))


def test_a_surface_kept_from_an_earlier_frame_gets_labels_pasted_as_before(vo, general):
    """The overlay's pixels are known only while its own frame draws: a surface kept past it is Pillow's."""
    kept = []

    class Keeper(vo.VizObjectDraw):
        def draw_objects(self, **kwargs):
            kept.append(kwargs["draw"])
            return super().draw_objects(**kwargs)

    renderer = Keeper((0, 0, 255), 1, 15)
    frame = np.zeros((40, 80, 3), np.uint8)
    records = [{KEY.TLWH: [10, 20, 30, 10], KEY.LABEL: "car 0.5"}]
    renderer.draw_detections(frame, records)
    draw = kept[0]
    reference = Image.frombytes("RGBA", draw.im.size, bytes(draw._image.tobytes()))
    reference_draw = ImageDraw.Draw(reference, "RGBA")
    tiles = len(utils._tiles)
    for target in (draw, reference_draw):
        utils.put_text(
            renderer.default_font,
            target,
            (30, 30),
            "bus 0.7",
            renderer.text_color,
            True,
            -1,
            renderer.border_color,
        )
    assert len(utils._tiles) == tiles + 1  # finished as a tile and pasted, not written into the pixels
    assert draw._image.tobytes() == reference.tobytes()


# --- placement ----------------------------------------------------------------


def overlaps(a, b):
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


@pytest.mark.parametrize(
    "sizes",
    [
        [(400, 300)],
        [(9000, 9000)],  # more cells than the grid's array holds: its map
        [(400, 300), (1200, 800), (3000, 2000)],  # a surface whose image grows: the grid is rebuilt
        [(400, 300), (9000, 9000), (500, 400)],  # ... and becomes a map
    ],
    ids=["small", "huge", "growing", "growing-past-the-array"],
)
def test_placed_labels_never_cover_each_other_as_the_surface_grows(sizes):
    """A surface with room to spare: every label keeps off every earlier one, wherever it was indexed."""
    rng = np.random.default_rng(len(sizes))
    space = _text.LabelSpace()
    placed = []
    for w, h in sizes:
        for i in range(40):
            # Half of them among the labels of the first, smallest image.
            right, bottom = (400, 300) if i % 2 else (w, h)
            x, y = int(rng.integers(0, right)), int(rng.integers(0, bottom))
            box = space.place(x, y, int(rng.integers(5, 50)), int(rng.integers(5, 15)), w, h)
            assert 0 <= box[0] <= box[2] < w and 0 <= box[1] <= box[3] < h
            for other in placed:
                assert not overlaps(box, other), (box, other, (w, h))
            placed.append(box)
    assert len(space) == len(placed)
