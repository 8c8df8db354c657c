"""put_text copies finished labels onto plain RGBA surfaces.

A repeated label on a plain Pillow RGBA surface is one copy of a cached tile
(its box and text drawn once). That copy must leave exactly the pixels that
drawing the box and then the text in place leaves, whatever lies under the
label, wherever it stands and whatever colours it has; surfaces it cannot
stand for get the drawing itself.
"""

import numpy as np
import pytest
from label_calls import put_label
from PIL import Image, ImageDraw

from lumra_sdk.visualize import utils


class InPlaceDraw(ImageDraw.ImageDraw):
    """A Pillow surface of another type: put_text draws on it box, then text."""


def surfaces(size, seed):
    """The same random RGBA picture under a plain surface and an in-place one."""
    pixels = np.random.default_rng(seed).integers(0, 256, (size[1], size[0], 4), dtype=np.uint8)
    plain_image, in_place_image = Image.fromarray(pixels), Image.fromarray(pixels.copy())
    return (plain_image, ImageDraw.Draw(plain_image, "RGBA")), (
        in_place_image,
        InPlaceDraw(in_place_image, "RGBA"),
    )


FONTS = {}


def font(size):
    """One font object per size, as a renderer keeps one: the cache is per font object."""
    if size not in FONTS:
        FONTS[size] = utils.init_font(font_size=size)
    return FONTS[size]


def label(draw, pos, text, text_color, bg_color, size=15):
    return put_label(draw, pos, text, text_color, bg_color, font(size))


COLOURS = [
    ((255, 255, 255, 255), (230, 25, 75, 255)),
    ((0, 0, 0, 128), (60, 180, 75, 77)),
    ((255, 255, 255, 0), (0, 130, 200, 0)),
    ((12, 34, 56), (200, 100, 0)),
    ("#ffffff80", "navy"),
]


@pytest.mark.parametrize(
    "text_color, bg_color", COLOURS, ids=["opaque", "translucent", "clear", "rgb", "names"]
)
@pytest.mark.parametrize(
    "image_size, pos",
    [
        ((200, 100), (50, 60)),
        ((200, 100), (-30, 5)),
        ((200, 100), (190, 300)),
        ((40, 12), (3, 9)),
        ((7, 3), (0, 0)),
        ((1, 1), (5, 5)),
    ],
    ids=["inside", "top-left", "bottom-right", "tight", "smaller-than-label", "one-pixel"],
)
def test_copied_label_equals_label_drawn_in_place(text_color, bg_color, image_size, pos):
    (plain, plain_draw), (in_place, in_place_draw) = surfaces(image_size, seed=len(str(pos)))
    for text in [
        "car 0.93",
        "tid 7 person",
        "Ünïcødé Жук Ωμέγα 人",
        "car 0.93",
    ]:  # the last one from the cache
        assert label(plain_draw, pos, text, text_color, bg_color) == label(
            in_place_draw, pos, text, text_color, bg_color
        )
        assert plain.tobytes() == in_place.tobytes(), text


@pytest.mark.parametrize("size", [6, 15, 31])
def test_cache_serves_each_font_its_own_labels(size):
    (plain, plain_draw), (in_place, in_place_draw) = surfaces((300, 80), seed=size)
    for s in (size, size + 1, size):
        label(plain_draw, (10, 70), "bus 12", (255, 255, 255, 255), (0, 0, 128, 255), size=s)
        label(in_place_draw, (10, 70), "bus 12", (255, 255, 255, 255), (0, 0, 128, 255), size=s)
        assert plain.tobytes() == in_place.tobytes()


@pytest.mark.parametrize(
    "first, second",
    [((1, 0, 0, 255), (True, 0, 0, 255)), ((1, 0, 0, 255), (1.0, 0, 0, 255)), ((1, 2, 3, 4), [1, 2, 3, 4])],
    ids=["bool", "float", "list"],
)
def test_equal_colours_of_other_types_are_drawn_as_pillow_takes_them(first, second):
    """A tile cached for one colour never stands in for a colour of other types that == it."""
    outcomes = []
    for kind in ("plain", "in-place"):
        (image, draw), (other_image, other_draw) = surfaces((120, 40), seed=3)
        if kind == "in-place":
            image, draw = other_image, other_draw
        label(draw, (5, 30), "car", (255, 255, 255, 255), first)
        try:
            label(draw, (60, 30), "car", (255, 255, 255, 255), second)
            outcomes.append(image.tobytes())
        except Exception as error:  # what Pillow raises must reach the caller, after the same drawing
            outcomes.append((type(error), str(error), image.tobytes()))
    assert outcomes[0] == outcomes[1]


def test_rejected_text_colour_raises_after_drawing_the_box_as_in_place():
    results = []
    for _, draw in surfaces((120, 40), seed=4):
        with pytest.raises(ValueError):
            label(draw, (5, 30), "car", "no-such-colour", (0, 255, 0, 255))
        results.append(draw._image.tobytes())
    assert results[0] == results[1]


def test_tile_cache_stays_within_its_byte_bound(monkeypatch):
    monkeypatch.setattr(utils, "LABEL_TILE_CACHE_BYTES", 30_000)
    utils.clear_label_cache()
    font = utils.init_font(font_size=13)
    (plain, plain_draw), (in_place, in_place_draw) = surfaces((400, 300), seed=5)
    held = []
    for i in range(60):
        for draw in (plain_draw, in_place_draw):
            utils.put_text(
                font=font,
                draw=draw,
                pos=(i * 6, 20 + i * 4),
                text=f"object {i}",
                text_color=(255, 255, 255, 255),
                bg_color=(i * 4, 0, 0, 255),
            )
        held.append(utils.label_cache_bytes()["tiles"])
    assert plain.tobytes() == in_place.tobytes()
    assert 0 < max(held) <= 30_000
    # Full after a while, and then it stays full rather than growing.
    assert held[-1] > 30_000 // 2


# --- cached labels copied in one call ------------------------------------------


def count_calls(monkeypatch, name):
    """Replaces utils.<name> with a wrapper that counts its calls; returns the one-item count list."""
    count = [0]
    original = getattr(utils, name)

    def counting(*args):
        count[0] += 1
        return original(*args)

    monkeypatch.setattr(utils, name, counting)
    return count


@pytest.fixture
def python_placements(monkeypatch):
    """Counts the labels placed by put_text's Python code (the one-call copy places its own)."""
    return count_calls(monkeypatch, "_place")


def crowd(draws, texts, colours):
    """Labels crowded onto alternating surfaces, so that placement moves most of them."""
    boxes = []
    for i, text in enumerate(texts):
        draw = draws[i % len(draws)]
        pos = (15 + (i * 37) % 160, 12 + (i * 23) % 70)
        boxes.append(label(draw, pos, text, *colours[i % len(colours)]))
    return boxes


def test_cached_labels_are_copied_in_one_call_with_the_pixels_and_places_of_drawing(python_placements):
    texts = [f"{i % 7} car 0.{i % 10}" for i in range(40)]
    colours = COLOURS[:4]
    crowd(surfaces((200, 100), seed=9)[0][1:], texts, colours)  # every tile cached
    (a, a_draw), (a_in_place, a_in_place_draw) = surfaces((200, 100), seed=10)
    (b, b_draw), (b_in_place, b_in_place_draw) = surfaces((200, 100), seed=11)
    python_placements[0] = 0
    copied = crowd([a_draw, b_draw], texts, colours)
    assert python_placements[0] == 0  # every one through the one-call copy
    drawn = crowd([a_in_place_draw, b_in_place_draw], texts, colours)
    assert python_placements[0] == len(texts)
    assert copied == drawn
    assert a.tobytes() == a_in_place.tobytes() and b.tobytes() == b_in_place.tobytes()


@pytest.mark.parametrize(
    "change, copied",
    [
        (dict(), True),
        (dict(font=None), False),
        (dict(text_color=None), False),
        (dict(pos=(2**40, -(2**40))), True),
        (dict(bg_thickness=None), True),
        (dict(pos=(20.7, 30.2)), False),
        (dict(pos=(np.int64(20), 30)), False),
        (dict(pos=[20, 30]), False),
        (dict(show_bg=1), False),
        (dict(bg_thickness=np.int64(-1)), False),
        (dict(text=12345), True),  # as its str
        (dict(bg_color=[230, 25, 75, 255]), False),
        (dict(text_color=(255.0, 255, 255, 255)), False),
    ],
    ids=lambda v: repr(v),
)
def test_only_plain_calls_are_copied_in_one_call_and_all_draw_as_before(python_placements, change, copied):
    call = dict(pos=(20, 30), text="12345", text_color=(255, 255, 255, 255), show_bg=True, bg_thickness=-1)
    call["bg_color"] = (230, 25, 75, 255)
    call.update(change)
    utils.clear_label_cache()
    results = []
    for image, draw in surfaces((120, 60), seed=12):
        for _ in range(2):  # the second time with the tile of the first cached, where one is
            try:
                results.append(utils.put_text(draw=draw, **{"font": font(15), **call}))
            except Exception as error:  # what Pillow raises must reach the caller alike
                results.append((type(error), str(error)))
        results.append(image.tobytes())
    assert results[:3] == results[3:]
    # the plain surface's labels, where copied, never reached the Python placement
    assert python_placements[0] == (2 if copied else 4)


def test_tile_cache_keeps_least_recently_used_order_and_its_bound():
    from lumra_sdk.visualize import _text

    tiles = _text.LabelTiles(ImageDraw.ImageDraw)
    for i in range(4):
        tiles.put(("k", i), f"v{i}", 100, 400)
    assert tiles.get(("k", 0)) == "v0"  # now the most recent
    tiles.put(("k", 4), "v4", 100, 400)  # pushes out the least recent, 1
    assert [tiles.get(("k", i)) for i in range(5)] == ["v0", None, "v2", "v3", "v4"]
    assert (len(tiles), tiles.nbytes) == (4, 400)
    tiles.put(("k", 2), "again", 50, 400)  # replacing an entry gives back its bytes
    assert (tiles.get(("k", 2)), tiles.nbytes) == ("again", 350)
    tiles.put(("big",), "x", 101, 400)  # over a quarter of the bound: not kept
    assert tiles.get(("big",)) is None and tiles.nbytes == 350
    tiles.clear()
    assert (len(tiles), tiles.nbytes, tiles.get(("k", 0))) == (0, 0, None)


def test_tile_cache_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    from lumra_sdk.visualize import _text

    class Holder:
        pass

    holder = Holder()
    holder.tiles = _text.LabelTiles(ImageDraw.ImageDraw)
    holder.tiles.put(("k",), holder, 10, 1000)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


# --- labels never seen before, finished in the same call ----------------------

WARM = ((255, 255, 255, 255), (230, 25, 75, 255))  # colours that learn the glyphs
FRESH = ((250, 240, 0, 200), (20, 30, 160, 255))  # colours whose tiles the tests make


@pytest.fixture
def python_tiles(monkeypatch):
    """Counts the tiles finished by put_text's Python code (the one-call route finishes its own)."""
    return count_calls(monkeypatch, "_finished_tile")


def learn(texts, size=15):
    """Glyphs, kerning pairs and both colour tables known; no tile of FRESH cached."""
    utils.clear_label_cache()
    _, draw = surfaces((64, 32), seed=0)[0]
    for text in texts:
        label(draw, (0, 20), text, *WARM, size=size)
    label(draw, (0, 20), "x", *FRESH, size=size)


NEW_ROUTE_TEXTS = [
    ("tid 17 person 0.83", True),
    ("AVATAR Type WAVE To", True),  # kerning pairs
    ("  two  spaces ", True),
    ("0123456789", True),
    ("°", True),
    ("voiture é", False),  # fallback glyphs: put_text's own way
    ("Жук Ωμέγα", False),
    ("cafe\u0301", False),  # not in NFC
    ("a\x08b", False),  # a control character
    ("tid 人 3", False),  # a glyph no font has
]


@pytest.mark.parametrize("text, one_call", NEW_ROUTE_TEXTS, ids=[repr(t) for t, _ in NEW_ROUTE_TEXTS])
@pytest.mark.parametrize(
    "image_size, pos",
    [
        ((200, 100), (50, 60)),
        ((200, 100), (0, 0)),
        ((200, 100), (-40, -40)),
        ((200, 100), (199, 50)),
        ((200, 100), (300, 300)),
        ((200, 100), (100, 99)),
        ((9, 4), (2, 3)),
    ],
    ids=[
        "inside",
        "corner",
        "off-top-left",
        "right-edge",
        "off-bottom-right",
        "bottom-edge",
        "smaller-than-label",
    ],
)
def test_new_label_finished_in_one_call_equals_label_drawn_in_place(
    python_tiles, text, one_call, image_size, pos
):
    learn([text])
    (plain, plain_draw), (in_place, in_place_draw) = surfaces(image_size, seed=7)
    python_tiles[0] = 0
    copied = label(plain_draw, pos, text, *FRESH)
    assert python_tiles[0] == (0 if one_call else 1)
    # a second label on the same surface: placed off the first one alike
    copied_again = label(plain_draw, pos, text + " ", *FRESH)
    drawn = label(in_place_draw, pos, text, *FRESH)
    drawn_again = label(in_place_draw, pos, text + " ", *FRESH)
    assert (copied, copied_again) == (drawn, drawn_again)
    assert plain.tobytes() == in_place.tobytes()


def test_empty_label_draws_nothing_on_either_route():
    learn(["car"])
    for image, draw in surfaces((50, 30), seed=8):
        before = image.tobytes()
        assert label(draw, (5, 20), "", *FRESH) is None
        assert image.tobytes() == before


def test_new_labels_keep_the_tile_cache_within_its_bound(monkeypatch, python_tiles):
    texts = [f"tid {i} person {i % 10}" for i in range(80)]
    learn(texts)
    monkeypatch.setattr(utils, "LABEL_TILE_CACHE_BYTES", 40_000)
    _, draw = surfaces((400, 300), seed=9)[0]
    python_tiles[0] = 0
    held = []
    for i, text in enumerate(texts):
        label(draw, (i * 4, 20 + i * 3), text, *FRESH)
        held.append(utils.label_cache_bytes()["tiles"])
    assert python_tiles[0] == 0
    assert 40_000 // 2 < held[-1] <= 40_000 and max(held) <= 40_000


def test_clearing_the_cache_sends_the_next_new_label_through_python(python_tiles):
    learn(["bus 12"])
    _, draw = surfaces((200, 100), seed=10)[0]
    utils.clear_label_cache()  # the glyph tables are new, and empty
    python_tiles[0] = 0
    label(draw, (10, 50), "bus 12", *FRESH)
    label(draw, (10, 90), "bus 1", *FRESH)  # its glyphs and pairs known by now
    assert python_tiles[0] == 1


@pytest.mark.parametrize("size", [15, 90], ids=["small", "large"])  # large: the pixel work without the GIL
def test_threads_finishing_new_labels_at_once_match_a_serial_run(size):
    import faulthandler
    import threading

    texts = [f"tid {i} traffic light 0.{i % 97:02d}" for i in range(40)]

    def draw_all(offset):
        image, draw = surfaces((900, 400), seed=11)[0]
        for i, text in enumerate(texts):
            label(draw, ((i * 53 + offset) % 900, (i * 31) % 400), text, *FRESH, size=size)
        return image.tobytes()

    learn(texts, size=size)
    serial = [draw_all(k) for k in range(6)]
    learn(texts, size=size)
    results = [None] * 6

    def work(k):
        results[k] = draw_all(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    # Threads that deadlock hold the GIL, so no Python code could notice:
    # the watchdog thread of faulthandler ends the run with their tracebacks.
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert results == serial


def test_new_digits_of_ids_and_scores_take_the_one_call_route_from_the_start(python_tiles):
    utils.clear_label_cache()
    _, draw = surfaces((300, 100), seed=12)[0]
    python_tiles[0] = 0
    label(draw, (10, 30), "car", *FRESH)  # the font's first label: its glyphs learned
    label(draw, (10, 60), "car 98.7", *FRESH)  # digit pairs never drawn before
    label(draw, (10, 90), "car 0.5362", *FRESH)
    assert python_tiles[0] == 1


def test_primed_kerning_is_the_kerning_learned_from_labels():
    font = utils.init_font(font_size=27)
    chain = utils._chain_of(font)
    primed = chain.table
    learned = utils._text.GlyphTable(chain.ascent, chain.line_height, 1 << 30)
    chain.table = learned
    try:
        text = "0.1234567890 98.76"
        for _ in range(3):
            utils._learn(chain, text)
        assert learned.compose(text) == primed.compose(text)
        assert learned.missing(text) == ([], [])
    finally:
        chain.table = primed
