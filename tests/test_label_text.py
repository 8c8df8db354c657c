"""Label text: glyphs from the font chain, readable spaces, labels that keep off each other.

A label is laid out from cached glyphs of the label font, falling back glyph
by glyph to the broad-coverage font installed with the package; a character
no font has is drawn as a replacement glyph and reported once. On one drawing
surface labels never cover each other while the image has room.
"""

from __future__ import annotations

import threading
import tracemalloc
import warnings

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from lumra_sdk.visualize import utils

WHITE = (255, 255, 255, 255)
RED = (200, 30, 40, 255)


def mask_of(text, size=15, font=None):
    rendered = utils._label_mask(font or utils.init_font(font_size=size), text)
    return np.asarray(rendered.mask)[: max(rendered.height, 1), : max(rendered.width, 1)]


def surface(size=(320, 200)):
    image = Image.new("RGBA", size, (0, 0, 0, 0))
    return image, ImageDraw.Draw(image, "RGBA")


def put(draw, pos, text, size=15, **kw):
    return utils.put_text(
        font=utils.init_font(font_size=size),
        draw=draw,
        pos=pos,
        text=text,
        text_color=WHITE,
        bg_color=RED,
        **kw,
    )


# --- glyphs and fonts ---------------------------------------------------------


@pytest.mark.parametrize("size", [11, 16, 24, 40])
@pytest.mark.parametrize("text", ["person", "0.93", "AVATAR", "truck17"])
def test_glyph_layout_looks_like_pillows_own_for_the_built_in_font(size, text):
    """Text without spaces: the glyphs composed one by one give Pillow's picture of the whole text."""
    font = utils.init_font(font_size=size)
    ours = mask_of(text, font=font)
    theirs = np.asarray(utils._render_whole(font, text).mask)
    assert ours.shape == theirs.shape
    assert np.count_nonzero(ours != theirs) <= ours.size // 100


@pytest.mark.parametrize("text", ["voiture é", "Ünïcödé", "Жук", "Ωμέγα", "Łódź ŞĞ"])
def test_accented_greek_and_cyrillic_come_from_the_fallback_without_warning(text):
    font = utils.init_font(font_size=20)
    chain = utils._chain_of(font)
    assert len(chain.fonts) == 2, "the fallback font is installed with the package"
    replacement = mask_of("\U0010fffd", font=font)
    for ch in text.replace(" ", ""):
        glyph = mask_of(ch, font=font)
        assert glyph.any(), ch
        assert not (glyph.shape == replacement.shape and np.array_equal(glyph, replacement)), ch
    # pytest turns warnings into errors, and MissingGlyphWarning is checked here.
    with warnings.catch_warnings():
        warnings.simplefilter("error", utils.MissingGlyphWarning)
        mask_of(text + " 0.93", font=font)


def test_built_in_glyphs_keep_the_built_in_look():
    font = utils.init_font(font_size=20)
    builtin = ImageFont.load_default(size=20)
    chain = utils._chain_of(font)
    glyph, lacking = chain.find_glyph("a")
    assert not lacking and glyph.font_index == 0
    assert chain.fonts[0].getname() == builtin.getname()
    assert chain.find_glyph("Ж")[0].font_index == 1


def test_missing_character_is_drawn_as_replacement_and_reported_once(monkeypatch):
    monkeypatch.setattr(utils, "_reported_missing", set())
    utils.clear_label_cache()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, draw = surface()
        put(draw, (10, 40), "人 1")
        put(draw, (10, 90), "人 2")  # same character: no second report
        put(draw, (10, 140), "車")  # another one: reported too
    missing = [w for w in caught if issubclass(w.category, utils.MissingGlyphWarning)]
    assert len(missing) == 2
    assert "U+4EBA" in str(missing[0].message) and "U+8ECA" in str(missing[1].message)
    font = utils.init_font(font_size=15)
    replacement = mask_of("\U0010fffd", font=font)
    assert replacement.any(), "the replacement glyph is visible"


def test_font_file_gives_its_own_glyphs_and_one_shared_font(tmp_path):
    path = utils._fallback_path()
    assert path is not None
    font = utils.init_font(font_size=18, font_path=path)
    assert isinstance(font, ImageFont.FreeTypeFont) and font.path == path
    assert utils.init_font(font_size=18, font_path=path) is font
    assert utils.init_font(font_size=18) is utils.init_font(font_size=18)
    assert utils.init_font(font_size=18) is not font
    with pytest.raises(OSError):
        utils.init_font(font_size=18, font_path=tmp_path / "missing.ttf")


def test_decomposed_accents_are_drawn_as_the_composed_character():
    assert np.array_equal(mask_of("e\u0301"), mask_of("\u00e9"))


# --- spacing ------------------------------------------------------------------


def ink_gap(mask):
    """The widest run of empty columns between inked ones."""
    cols = mask.any(axis=0)
    inked = np.flatnonzero(cols)
    return int(np.diff(inked).max()) - 1 if len(inked) > 1 else 0


@pytest.mark.parametrize("size", [6, 9, 11, 13, 16, 20, 27, 40, 64])
@pytest.mark.parametrize("pair", [("1", "0"), ("7", "2"), ("d", "1")])
def test_a_space_is_plainly_wider_than_the_gap_inside_a_word(size, pair):
    a, b = pair
    together = ink_gap(mask_of(a + b, size))
    apart = ink_gap(mask_of(a + " " + b, size))
    assert apart - together >= size / 4


# --- placement ----------------------------------------------------------------


def overlaps(a, b):
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


def test_labels_at_one_anchor_go_above_then_inside_then_below():
    _, draw = surface()
    first = put(draw, (100, 80), "car 0.93")
    second = put(draw, (100, 80), "car 0.91")
    third = put(draw, (100, 80), "car 0.90")
    height = first[3] - first[1] + 1
    assert first[3] == 79  # standing on the anchor
    assert second[1] == 80  # hanging from it, inside the box's top edge
    assert third[1] == 80 + height  # below that
    assert first[0] == second[0] == third[0] == 100


@pytest.mark.parametrize("seed", range(4))
def test_crowded_labels_never_cover_each_other_and_stay_inside(seed):
    rng = np.random.default_rng(seed)
    image, draw = surface((400, 300))
    boxes = []
    for i in range(20):  # half the image, as crowded as a busy frame gets
        pos = (int(rng.integers(-20, 420)), int(rng.integers(-20, 320)))
        boxes.append(put(draw, pos, f"tid {i} person {rng.random():.2f}"))
    for i, a in enumerate(boxes):
        assert 0 <= a[0] <= a[2] < 400 and 0 <= a[1] <= a[3] < 300
        for b in boxes[:i]:
            assert not overlaps(a, b), (a, b)
    # Every label is still visible in full: its corners keep the background.
    for left, top, right, bottom in boxes:
        for corner in [(left, top), (right, bottom)]:
            assert image.getpixel(corner) == RED


def test_same_records_give_the_same_picture():
    pictures = []
    for _ in range(2):
        image, draw = surface((200, 120))
        for i in range(30):
            put(draw, ((i * 37) % 200, (i * 23) % 120), f"obj {i}")
        pictures.append(image.tobytes())
    assert pictures[0] == pictures[1]


def test_a_frame_without_room_still_draws_every_label_inside_it():
    image, draw = surface((60, 30))
    boxes = [put(draw, (5, 20), f"label {i}") for i in range(12)]
    assert all(0 <= b[0] and 0 <= b[1] and b[2] < 60 and b[3] < 30 for b in boxes)


def test_surfaces_do_not_share_their_labels():
    _, one = surface()
    _, other = surface()
    assert put(one, (50, 60), "bus") == put(other, (50, 60), "bus")


def test_labels_on_renderer_frames_keep_off_each_other(vo):
    """Two objects almost on top of each other: both labels stay fully visible."""
    from lumra_sdk.constants import KEY

    renderer = vo.VizObjectDraw((0, 0, 255), 1, 15)
    frame = np.zeros((120, 200, 3), np.uint8)
    one = [{KEY.TLWH: [20, 50, 60, 40], KEY.LABEL: "person", KEY.SCORE: 0.9}]
    two = one + [{KEY.TLWH: [30, 52, 60, 40], KEY.LABEL: "person", KEY.SCORE: 0.8}]
    for call in (renderer.draw_detections, renderer.draw_tracks):
        single = np.count_nonzero(call(frame, one, show_bbox=False).any(axis=2))
        double = np.count_nonzero(call(frame, two, show_bbox=False).any(axis=2))
        assert double >= 1.9 * single


# --- caches -------------------------------------------------------------------


def test_caches_stay_within_their_byte_bounds_with_labels_that_never_repeat(monkeypatch):
    """Long distinct labels at a large size: what the calls leave behind is bounded, not growing."""
    monkeypatch.setattr(utils, "LABEL_CACHE_BYTES", 2 << 20)
    monkeypatch.setattr(utils, "LABEL_TILE_CACHE_BYTES", 2 << 20)
    utils.clear_label_cache()
    font = utils.init_font(font_size=60)
    image, draw = surface((1200, 200))

    class Other(ImageDraw.ImageDraw):  # not a plain surface: labels go through their masks
        pass

    other = Other(image, "RGBA")
    tracemalloc.start()
    try:
        for i in range(120):
            text = f"{i:04d} " + "label " * 6
            for target in (draw, other):
                utils.put_text(
                    font=font, draw=target, pos=(0, 150), text=text, text_color=WHITE, bg_color=RED
                )
            if i == 20:
                early, _ = tracemalloc.get_traced_memory()
        late, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    held = utils.label_cache_bytes()
    assert held["masks"] <= 2 << 20 and held["tiles"] <= 2 << 20
    # This font's glyphs within their own bound; other live fonts' (earlier tests') within all fonts'.
    assert utils._chain_of(font).table.nbytes <= utils.GLYPH_CACHE_BYTES
    assert held["glyphs"] <= utils.GLYPH_CACHE_TOTAL_BYTES
    assert late - early < 6 << 20  # flat: the bounds, not 100 more labels' worth


def test_glyph_table_starts_afresh_at_its_bound(monkeypatch):
    monkeypatch.setattr(utils, "GLYPH_CACHE_BYTES", 40_000)
    font = ImageFont.load_default(size=30)  # a font of its own: a fresh table with this bound
    chain = utils._chain_of(font)
    for start in range(0x410, 0x450, 8):
        text = "".join(chr(c) for c in range(start, start + 8))
        utils._label_mask(font, text)
        assert chain.table.nbytes <= 40_000
    assert np.array_equal(mask_of("Жук", font=font), mask_of("Жук", font=font))


def test_threads_drawing_labels_match_a_serial_run():
    texts = [f"tid {i} Ωμέγα {i / 7:.2f}" for i in range(60)]

    def draw_all(offset):
        image, draw = surface((400, 300))
        for i, text in enumerate(texts):
            put(draw, ((i * 53 + offset) % 400, (i * 31) % 300), text)
        return image.tobytes()

    utils.clear_label_cache()
    serial = [draw_all(k) for k in range(8)]
    utils.clear_label_cache()
    results = [None] * 8

    def work(k):
        results[k] = draw_all(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


@pytest.mark.parametrize("text", ["\x1e", "\x1f\x1e", "a\x08b", "\ufeff", "\u200b x", "\x00"])
def test_control_and_format_characters_draw_a_label(text):
    """Characters a font's layout rejects on their own still give a label, never an error."""
    image, draw = surface()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", utils.MissingGlyphWarning)
        box = put(draw, (10, 40), text)
    assert image.getpixel((box[0], box[3])) == RED


# --- the native helpers refuse what they cannot hold ---------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.GlyphTable(10, 12, 1 << 20).add_glyph(65, b"\x00" * 5, 2, 2, 0, 0, 3.0, 0, False),
        lambda t: t.GlyphTable(10, 12, 1 << 20).add_glyph(65, b"", -1, 0, 0, 0, 3.0, 0, False),
        lambda t: t.GlyphTable(10, 12, 1 << 20).add_glyph(65, b"", 0, 0, 0, 0, float("nan"), 0, False),
        lambda t: t.GlyphTable(10, 12, 1 << 20).add_kerning(65, 66, float("inf")),
        lambda t: t.GlyphTable(10, 12, 1 << 20).compose(b"not a str"),
        lambda t: t.GlyphTable(10, 12, 1 << 20).tile("A", 2, 1, b"\x00" * 10),
        lambda t: t.colorize(b"\x00" * 3, 2, 2, 2, 1, b"\x00" * 1024),
        lambda t: t.colorize(b"\x00" * 4, 2, 2, -1, 1, b"\x00" * 1024),
        lambda t: t.LabelSpace().place(1 << 50, 0, 10, 10, 100, 100),
    ],
    ids=[
        "short-mask",
        "negative-size",
        "nan-advance",
        "inf-kerning",
        "bytes-text",
        "short-table",
        "colorize-short",
        "negative-pad",
        "far-away",
    ],
)
def test_native_helpers_raise_on_bad_input(call):
    from lumra_sdk.visualize import _text

    with pytest.raises((ValueError, TypeError, IndexError, OverflowError)):
        call(_text)


def test_glyph_table_composes_what_it_was_given():
    from lumra_sdk.visualize import _text

    table = _text.GlyphTable(2, 3, 1 << 20)
    assert table.compose("ab") is None  # nothing known yet
    assert table.missing("ab") == ([97, 98], [])
    table.add_glyph(97, bytes([255, 128]), 2, 1, 0, -1, 2.0, 0, False)
    table.add_glyph(98, bytes([10]), 1, 1, 0, -2, 1.0, 0, False)
    assert table.missing("ab") == ([], [(97, 98, 0)])
    table.add_kerning(97, 98, -1.0)
    data, width, height = table.compose("ab")
    # a at x 0..1 on the row above the baseline (y 1); b at x 1 (kerned back one), row 0.
    assert (width, height) == (2, 3)
    assert data == bytes([0, 10, 255, 128, 0, 0])
