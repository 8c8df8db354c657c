"""The glyph caches of label fonts: bounded in bytes over all fonts, and let go with the fonts."""

from __future__ import annotations

import gc
import weakref

import pytest
from PIL import Image, ImageDraw, ImageFont

from lumra_sdk.visualize import utils

TEXT = "tid 17 0.93 person ÄÖ"


def draw_label(font, text=TEXT):
    image = Image.new("RGBA", (400, 120))
    utils.put_text(
        font=font,
        draw=ImageDraw.Draw(image, "RGBA"),
        pos=(0, 100),
        text=text,
        text_color=(255, 255, 255, 255),
        show_bg=True,
        bg_thickness=-1,
        bg_color=(0, 255, 0, 255),
    )


@pytest.fixture
def fresh_caches():
    utils.clear_label_cache()
    utils._last_chain[0] = (None, None)
    yield
    utils._last_chain[0] = (None, None)
    utils.clear_label_cache()


def fonts_of_many_sizes(n, first=60):
    # Fonts of their own (not the memo of init_font): nothing but the caller holds them.
    return [ImageFont.load_default(size=size) for size in range(first, first + n)]


def test_glyphs_of_fonts_no_one_uses_are_freed(fresh_caches):
    chains, held = len(utils._chains), utils.label_cache_bytes()["glyphs"]  # other tests' fonts
    fonts = fonts_of_many_sizes(40)
    tables = []
    for font in fonts:
        draw_label(font)
        tables.append(weakref.ref(utils._chain_of(font).table))
    assert utils.label_cache_bytes()["glyphs"] > 0
    utils._last_chain[0] = (None, None)
    del fonts, font
    gc.collect()
    assert len(utils._chains) <= chains
    assert [t for t in tables if t() is not None] == []  # the chains and the finished-tile cache let go
    assert utils.label_cache_bytes()["glyphs"] <= held


@pytest.mark.parametrize("bound", [1 << 20, 4 << 20], ids=["1MiB", "4MiB"])
def test_glyphs_of_many_live_fonts_stay_under_the_bound_for_all(fresh_caches, monkeypatch, bound):
    monkeypatch.setattr(utils, "GLYPH_CACHE_TOTAL_BYTES", bound)
    fonts = fonts_of_many_sizes(60, first=40)  # all alive at once: ~5 MiB of glyphs unbounded
    for i, font in enumerate(fonts):
        draw_label(font, f"{TEXT} {i}")
        assert utils.label_cache_bytes()["glyphs"] <= bound
    # The fonts whose glyphs were let go still draw the same labels, learning them again.
    first = Image.new("RGBA", (400, 120))
    again = Image.new("RGBA", (400, 120))
    for image in (first, again):
        utils.put_text(font=fonts[0], draw=ImageDraw.Draw(image, "RGBA"), pos=(0, 100), text=TEXT)
        if image is first:
            for font in fonts[1:]:
                draw_label(font, "wxyz" + TEXT)
    assert first.tobytes() == again.tobytes()


def test_many_text_sizes_through_init_font_keep_only_the_recent_ones(fresh_caches):
    chains = len(utils._chains)  # other tests' fonts
    for size in range(200, 300):
        draw_label(utils.init_font(font_size=size))
    gc.collect()
    assert len(utils._chains) <= chains + utils._FONT_MEMO_SIZE + 1  # the memo of recent fonts, the last one
    assert utils.label_cache_bytes()["glyphs"] <= utils.GLYPH_CACHE_TOTAL_BYTES
