"""Label font, label drawing and default colours of the visualisation module.

A label is laid out from glyphs cached per font: each character's mask,
advance and kerning come from the first font of the font's chain that has the
character (the font itself, then a broad-coverage font installed with the
package), and the label's mask is composed natively from them. Finished
labels are cached as masks and, on plain RGBA surfaces, as tiles; on the
overlay of the module's own fast path a label is written straight into the
pixels instead. Every cache is bounded in bytes and shared by all renderers
that use the font.

On one drawing surface a label never covers an earlier one while the image
has room for it elsewhere: it moves to the nearest free place next to its
anchor.
"""

from __future__ import annotations

import importlib.util
import math
import os
import threading
import unicodedata
import warnings
import weakref
from collections import OrderedDict

from PIL import Image, ImageDraw, ImageFont

from . import _text

# Label text colour a renderer starts from (goes through palette.get_rgba_color).
DEFAULT_TXT_COLOR = (255, 255, 255)
# Label text colour handed to Pillow as it stands.
DEFAULT_LABEL_COLOR = (255, 255, 255, 255)
# Outline and label background of markers without a colour of their own.
DEFAULT_ROI_OUTLINE_COLOR = (0, 255, 0, 255)

# Space between the label text and the edge of its background box, in pixels.
LABEL_PAD_X = 2
LABEL_PAD_Y = 1

# Byte bounds of the caches, shared by all fonts. A long video whose labels
# change every frame keeps at most this much, however many labels it draws,
# and however many text sizes and fonts it uses.
GLYPH_CACHE_BYTES = 4 << 20  # glyph masks, advances and kerning pairs, per font
GLYPH_CACHE_TOTAL_BYTES = 32 << 20  # the same, all fonts together (the least recently used go first)
LABEL_CACHE_BYTES = 8 << 20  # finished label masks
LABEL_TILE_CACHE_BYTES = 8 << 20  # finished labels (box and text) for plain RGBA surfaces

# The broad-coverage font that characters missing from a font fall back to
# (Latin with accents, Greek, Cyrillic), a package dependency under the SIL
# Open Font License.
FALLBACK_FONT_PACKAGE = "font_source_sans_pro"
FALLBACK_FONT_FILE = os.path.join("files", "SourceSansPro-Regular.ttf")

# The narrowest space, as a fraction of the text size beyond the gap inside a
# word, so that "tid 1 0.90" never reads "tid 10.90".
MIN_SPACE_FRACTION = 0.25


class MissingGlyphWarning(UserWarning):
    """No font of the label font's chain has a character; it is drawn as a replacement box.

    ``chars`` holds the characters newly reported, so that a process that
    draws for another can hand them on to be reported there, once.
    """

    chars: tuple[str, ...] = ()


# --- fonts -----------------------------------------------------------------------

_font_lock = threading.Lock()
_fonts: OrderedDict[tuple, object] = OrderedDict()  # (size, path) -> font, most recent last
_FONT_MEMO_SIZE = 32


def init_font(font_size: int, font_path: str | None = None):
    """The label font at ``font_size`` pixels.

    Without ``font_path`` it is the built-in scalable font (no file, no
    download); with it, that TrueType or OpenType file, for scripts such as
    CJK. Either way characters the font lacks are drawn from the fallback
    font. The same size and file give the same font object, so renderers share
    its caches.
    """
    size = max(1, int(font_size))
    path = None if font_path is None else os.fspath(font_path)
    key = (size, path)
    with _font_lock:
        font = _fonts.get(key)
        if font is not None:
            _fonts.move_to_end(key)
            return font
    if path is None:
        font = ImageFont.load_default(size=size)
    else:
        font = ImageFont.truetype(path, size)
    with _font_lock:
        font = _fonts.setdefault(key, font)
        _fonts.move_to_end(key)
        while len(_fonts) > _FONT_MEMO_SIZE:
            _fonts.popitem(last=False)
    return font


_fallback_fonts: dict[int | float, object] = {}


def _fallback_path() -> str | None:
    found = importlib.util.find_spec(FALLBACK_FONT_PACKAGE)
    if found is None or not found.submodule_search_locations:
        return None
    path = os.path.join(list(found.submodule_search_locations)[0], FALLBACK_FONT_FILE)
    return path if os.path.isfile(path) else None


def _fallback_font(size):
    """The fallback font at ``size``, or None when it is not installed."""
    with _font_lock:
        if size in _fallback_fonts:
            return _fallback_fonts[size]
    path = _fallback_path()
    font = ImageFont.truetype(path, size) if path else None
    with _font_lock:
        if len(_fallback_fonts) >= _FONT_MEMO_SIZE:
            _fallback_fonts.clear()
        return _fallback_fonts.setdefault(size, font)


# --- byte-bounded caches -------------------------------------------------------------


class _ByteLRU:
    """Least recently used entries go first once their bytes pass the bound.

    The bound is read from the module attribute ``limit_name`` at each insert.
    An entry larger than a quarter of the bound is not kept at all.
    """

    __slots__ = ("items", "nbytes", "limit_name")

    def __init__(self, limit_name: str):
        self.items: OrderedDict = OrderedDict()
        self.nbytes = 0
        self.limit_name = limit_name

    def get(self, key):
        hit = self.items.get(key)
        if hit is not None:
            self.items.move_to_end(key)
            return hit[0]
        return None

    def put(self, key, value, nbytes: int) -> None:
        limit = globals()[self.limit_name]
        old = self.items.pop(key, None)
        if old is not None:
            self.nbytes -= old[1]
        if nbytes > limit // 4:
            return
        self.items[key] = (value, nbytes)
        self.nbytes += nbytes
        while self.nbytes > limit and self.items:
            _, (_, n) = self.items.popitem(last=False)
            self.nbytes -= n

    def clear(self) -> None:
        self.items.clear()
        self.nbytes = 0


_ENTRY_OVERHEAD = 200  # bytes of Python objects around each cached entry, roughly

_cache_lock = threading.Lock()
_masks = _ByteLRU("LABEL_CACHE_BYTES")
# Pillow's mapping of bytes as an image core, without the Image wrapper's cost.
_map_buffer = getattr(Image.core, "map_buffer", None)
# Finished labels and their colour tables (the same byte rule, natively, so
# that put_text puts a label in one call: a cached one, or one of known glyphs
# finished there and then).
_tiles = _text.LabelTiles(
    ImageDraw.ImageDraw, _map_buffer, unicodedata.is_normalized, LABEL_PAD_X, LABEL_PAD_Y, _ENTRY_OVERHEAD
)


def label_cache_bytes() -> dict[str, int]:
    """Bytes held now by each label cache: glyphs, label masks and finished tiles."""
    with _cache_lock:
        chains = list(_chains.values())
        return {
            "glyphs": sum(c.table.nbytes for c in chains),
            "masks": _masks.nbytes,
            "tiles": _tiles.nbytes,
        }


def clear_label_cache() -> None:
    """Forget every cached glyph and label (the next use of each renders it afresh)."""
    with _cache_lock:
        chains = list(_chains.values())
        _glyph_use.clear()
        _glyph_total[0] = 0
        _masks.clear()
        _tiles.clear()
    for chain in chains:
        chain.table = chain.new_table()
        _count_glyph_bytes(chain, chain.table)


# --- glyphs ------------------------------------------------------------------------

# A character that certainly has no glyph: what a font draws for it is its
# replacement glyph.
_NO_SUCH_CHARACTER = "\U0010fffd"
# Characters laid out as a plain space.
_SPACES = frozenset(" \t\n\r\u00a0\u2007\u202f")

_reported_missing: set[str] = set()

# Characters whose advance alone a font chain keeps for kerning, before it starts again.
_MAX_LENGTHS = 1 << 16

# The characters of track ids and scores, known to every glyph table from the start.
_PRIMED = " 0123456789."


class _Glyph:
    """One character in one font: its mask placed relative to the pen on the baseline."""

    __slots__ = ("mask", "w", "h", "x", "y", "advance", "font_index", "space")

    def __init__(self, mask, w, h, x, y, advance, font_index, space=False):
        self.mask = mask
        self.w = w
        self.h = h
        self.x = x
        self.y = y
        self.advance = advance
        self.font_index = font_index
        self.space = space


def _add_glyph(table, codepoint: int, glyph: _Glyph, lacking: bool) -> None:
    """Hands ``glyph`` to a native glyph table (``lacking``: no font in the chain has the character)."""
    table.add_glyph(
        codepoint,
        glyph.mask,
        glyph.w,
        glyph.h,
        glyph.x,
        glyph.y,
        glyph.advance,
        glyph.font_index,
        glyph.space,
        lacking,
    )


def _render_glyph(font, ch: str, font_index: int) -> _Glyph:
    left, top, right, bottom = font.getbbox(ch, anchor="ls")
    w, h = max(right - left, 0), max(bottom - top, 0)
    if w and h:
        image = Image.new("L", (w, h), 0)
        ImageDraw.Draw(image).text((-left, -top), ch, fill=255, font=font, anchor="ls")
        mask = image.tobytes()
    else:
        w = h = 0
        mask = b""
    return _Glyph(mask, w, h, left, top, font.getlength(ch), font_index)


class _FontChain:
    """A label font with its fallbacks, and what laying text out in it needs."""

    __slots__ = (
        "token",
        "_font",
        "_fallback",
        "ascent",
        "line_height",
        "space_advance",
        "replacement",
        "table",
        "_lengths",
        "__weakref__",
    )

    _tokens = 0

    def __init__(self, font):
        _FontChain._tokens += 1
        self.token = _FontChain._tokens
        # The font only weakly: the chain is its value in _chains, and goes with it.
        self._font = weakref.ref(font)
        self._fallback = _fallback_font(font.size)
        ascent, descent = font.getmetrics()
        self.ascent = ascent
        self.line_height = ascent + descent
        self.space_advance = max(font.getlength(" "), math.ceil(font.size * MIN_SPACE_FRACTION) + 1)
        # What each font draws for a character it lacks, to tell a real glyph from it.
        self.replacement = [_render_glyph(f, _NO_SUCH_CHARACTER, i) for i, f in enumerate(self.fonts)]
        self._lengths: dict[tuple[int, str], float] = {}  # (font index, character) -> its advance alone
        self.table = self.new_table()

    @property
    def fonts(self) -> list:
        """The font (alive while anyone uses this chain for it) and its fallback."""
        font = self._font()
        return [font] if self._fallback is None else [font, self._fallback]

    def new_table(self):
        table = _text.GlyphTable(self.ascent, self.line_height, GLYPH_CACHE_BYTES)
        self._prime(table)
        return table

    def _prime(self, table) -> None:
        """Put the glyphs of _PRIMED and every kerning pair among them into ``table``.

        Track ids and scores bring new pairs of digits for a long while; known
        from the start, they never hold a label up.
        """
        glyphs = {}
        for ch in _PRIMED:
            glyph, lacking = self.find_glyph(ch)
            glyphs[ch] = glyph
            _add_glyph(table, ord(ch), glyph, lacking)
        for a in _PRIMED:
            for b in _PRIMED:
                index = glyphs[b].font_index
                if glyphs[a].font_index != index or glyphs[a].space or glyphs[b].space:
                    continue  # no kerning between fonts, nor around a space
                table.add_kerning(ord(a), ord(b), self.kerning(a, b, index))

    def _lacks(self, glyph: _Glyph) -> bool:
        r = self.replacement[glyph.font_index]
        return (glyph.w, glyph.h, glyph.x, glyph.y, glyph.advance, glyph.mask) == (
            r.w,
            r.h,
            r.x,
            r.y,
            r.advance,
            r.mask,
        )

    def find_glyph(self, ch: str) -> tuple[_Glyph, bool]:
        """The glyph of ``ch`` from the first font that has it; True when none has."""
        if ch in _SPACES:
            return _Glyph(b"", 0, 0, 0, 0, self.space_advance, 0, space=True), False
        for i, font in enumerate(self.fonts):
            try:
                glyph = _render_glyph(font, ch, i)
            except (OSError, RuntimeError, ValueError):  # a character this font's layout rejects
                continue
            if not self._lacks(glyph):
                return glyph, False
        return self.replacement[-1], True

    def kerning(self, a: str, b: str, font_index: int) -> float:
        font = self.fonts[font_index]
        try:
            return font.getlength(a + b) - self._length(a, font_index) - self._length(b, font_index)
        except (OSError, RuntimeError, ValueError):  # a pair this font's layout rejects: no kerning
            return 0.0

    def _length(self, ch: str, font_index: int) -> float:
        """The advance of ``ch`` alone in font ``font_index``, laid out once: every pair it is in needs it."""
        key = (font_index, ch)
        length = self._lengths.get(key)
        if length is None:
            if len(self._lengths) >= _MAX_LENGTHS:
                self._lengths.clear()
            length = self._lengths[key] = self.fonts[font_index].getlength(ch)
        return length


_chains: weakref.WeakKeyDictionary[object, _FontChain] = weakref.WeakKeyDictionary()


_last_chain: list = [(None, None)]  # (the last font asked for, its chain), replaced as one tuple


def _chain_of(font) -> _FontChain | None:
    """The glyph chain of ``font``, or None for a font laid out by Pillow as a whole."""
    last_font, last = _last_chain[0]
    if font is last_font:
        return last
    if type(font) is not ImageFont.FreeTypeFont:
        return None
    with _cache_lock:
        try:
            chain = _chains.get(font)
        except TypeError:
            return None
    if chain is None:
        chain = _FontChain(font)
        with _cache_lock:
            known = _chains.setdefault(font, chain)
        if known is chain:
            _count_glyph_bytes(chain, chain.table)  # its primed glyphs
        chain = known
    _last_chain[0] = (font, chain)
    return chain


_MAX_REPORTED = 4096  # distinct characters remembered; past that, one last report covers the rest


def report_missing_glyphs(chars) -> None:
    """Warns of the characters among ``chars`` that no label font has, each once a process."""
    if len(_reported_missing) > _MAX_REPORTED:
        return
    fresh = sorted(set(chars) - _reported_missing)
    if not fresh:
        return
    _reported_missing.update(fresh)
    if len(_reported_missing) > _MAX_REPORTED:
        text = "more than 4096 distinct characters have no glyph in the label font; no more are reported"
    else:
        names = ", ".join(f"{c!r} (U+{ord(c):04X})" for c in fresh)
        text = (
            f"no label font has a glyph for {names}; drawn as a replacement box "
            "(init_font(font_path=...) or --font gives a font that has it)"
        )
    warning = MissingGlyphWarning(text)
    warning.chars = tuple(fresh)
    warnings.warn(warning, stacklevel=3)


# --- label masks -------------------------------------------------------------------


class _LabelMask:
    """A label's text as an "L" image (``mask``) and its bytes (``data``), at least 1 x 1."""

    __slots__ = ("mask", "data", "width", "height")

    def __init__(self, mask, data, width, height):
        self.mask = mask
        self.data = data
        self.width = width
        self.height = height


_measure = ImageDraw.Draw(Image.new("L", (1, 1)))


def _render_whole(font, text: str) -> _LabelMask:
    """The text laid out by Pillow as a whole (fonts without a glyph chain)."""
    # Whole pixels at the origin (Pillow's annotation admits fractions for any anchor).
    left, top, right, bottom = (int(v) for v in _measure.textbbox((0, 0), text, font=font))
    try:
        ascent, descent = font.getmetrics()
        line_height = ascent + descent
    except AttributeError:  # bitmap fonts have no metrics
        line_height = bottom
    width = max(right, 0) - min(left, 0)
    height = max(bottom, line_height) - min(top, 0)
    mask = Image.new("L", (max(width, 1), max(height, 1)), 0)
    ImageDraw.Draw(mask).text((-min(left, 0), -min(top, 0)), text, fill=255, font=font)
    return _LabelMask(mask, mask.tobytes(), width, height)


def _learn(chain: _FontChain, text: str) -> None:
    """Put the glyphs and kerning pairs of ``text`` that the table lacks into it."""
    table = chain.table
    codepoints, pairs = table.missing(text)
    missing = []
    for cp in codepoints:
        ch = chr(cp)
        glyph, lacking = chain.find_glyph(ch)
        if lacking:
            missing.append(ch)
        _add_glyph(table, cp, glyph, lacking)
    if missing:
        report_missing_glyphs(missing)
    if not codepoints:
        for a, b, font_index in pairs:
            table.add_kerning(a, b, chain.kerning(chr(a), chr(b), font_index))
    _count_glyph_bytes(chain, table)


# Font chains by token, least recently grown first: (weak reference, bytes of
# its glyph table when last counted). Their sum is held under GLYPH_CACHE_TOTAL_BYTES.
_glyph_use: OrderedDict[int, tuple] = OrderedDict()
_glyph_total = [0]


def _count_glyph_bytes(chain: _FontChain, table) -> None:
    """Counts what ``table`` holds now for ``chain``; past the bound for all fonts, the glyph
    tables of the fonts least recently given glyphs start afresh."""
    nbytes = table.nbytes
    emptied = []
    with _cache_lock:
        old = _glyph_use.pop(chain.token, None)
        _glyph_total[0] += nbytes - (old[1] if old is not None else 0)
        _glyph_use[chain.token] = (weakref.ref(chain), nbytes)
        if _glyph_total[0] > GLYPH_CACHE_TOTAL_BYTES:
            for token, (ref, n) in list(_glyph_use.items()):  # chains that died hold nothing
                if ref() is None:
                    del _glyph_use[token]
                    _glyph_total[0] -= n
        while _glyph_total[0] > GLYPH_CACHE_TOTAL_BYTES and len(_glyph_use) > 1:
            _, (ref, n) = _glyph_use.popitem(last=False)
            _glyph_total[0] -= n
            victim = ref()
            if victim is not None:
                emptied.append(victim)
    for victim in emptied:
        # An empty table (not primed: counted from its first glyphs on); the old
        # one is freed once no label in progress uses it.
        victim.table = _text.GlyphTable(victim.ascent, victim.line_height, GLYPH_CACHE_BYTES)


def _compose(chain: _FontChain, text: str) -> _LabelMask:
    """The text laid out from cached glyphs; (0, 0) is the top-left of its text area."""
    for _ in range(4):
        done = chain.table.compose(text)
        if done is not None:
            break
        _learn(chain, text)
    else:  # a table too small to hold one label's glyphs: lay it out from a table of its own
        table = chain.table
        chain.table = _text.GlyphTable(chain.ascent, chain.line_height, 1 << 62)
        try:
            _learn(chain, text)
            _learn(chain, text)
            done = chain.table.compose(text)
        finally:
            chain.table = table
    data, width, height = done
    mask = Image.frombuffer("L", (max(width, 1), max(height, 1)), data, "raw", "L", 0, 1)
    return _LabelMask(mask, data, width, height)


def _label_mask(font, text: str) -> _LabelMask:
    chain = _chain_of(font)
    if chain is None:
        try:
            key = (_whole_token(font), text)
        except TypeError:
            return _render_whole(font, text)
    else:
        text = unicodedata.normalize("NFC", text)
        key = (chain.token, text)
    with _cache_lock:
        hit = _masks.get(key)
        if hit is not None:
            return hit
    rendered = _compose(chain, text) if chain is not None else _render_whole(font, text)
    with _cache_lock:
        _masks.put(key, rendered, rendered.width * rendered.height + len(text) + _ENTRY_OVERHEAD)
    return rendered


class _Token:
    __slots__ = ("value", "__weakref__")

    _count = 0

    def __init__(self):
        _Token._count += 1
        self.value = -_Token._count


_whole_tokens: weakref.WeakKeyDictionary[object, _Token] = weakref.WeakKeyDictionary()


def _whole_token(font) -> int:
    """A number that stands for ``font`` in cache keys as long as it lives (TypeError if it cannot)."""
    with _cache_lock:
        token = _whole_tokens.get(font)
        if token is None:
            token = _whole_tokens[font] = _Token()
        return token.value


# --- placement ---------------------------------------------------------------------

_spaces: weakref.WeakKeyDictionary[object, _text.LabelSpace] = weakref.WeakKeyDictionary()
_COORD_LIMIT = 1 << 32


def _clamp_coord(v) -> int:
    return max(-_COORD_LIMIT, min(int(v), _COORD_LIMIT))


# (weak reference to the last surface, its LabelSpace), replaced as one tuple
# so that another thread never sees the surface of one pair with the space of another.
_last_space: list = [(lambda: None, None)]


def _space_of(draw):
    ref, space = _last_space[0]
    if ref() is draw:
        return space
    try:
        with _cache_lock:
            space = _spaces.get(draw)
            if space is None:
                space = _spaces[draw] = _text.LabelSpace()
        _last_space[0] = (weakref.ref(draw), space)
    except TypeError:  # a surface that cannot be weakly referenced: no memory of its labels
        space = _text.LabelSpace()
    return space


def _place(draw, pos, box_w: int, box_h: int) -> tuple[int, int, int, int]:
    """The box of a label standing on ``pos``, inside the image, off earlier labels."""
    img_w, img_h = draw.im.size[:2]
    x, y = int(pos[0]), int(pos[1])
    if not (-_COORD_LIMIT < x < _COORD_LIMIT and -_COORD_LIMIT < y < _COORD_LIMIT):
        x, y = _clamp_coord(x), _clamp_coord(y)
    if not (
        type(img_w) is int and type(img_h) is int and 0 <= img_w < _COORD_LIMIT and 0 <= img_h < _COORD_LIMIT
    ):
        img_w, img_h = _clamp_coord(img_w), _clamp_coord(img_h)  # a surface of another kind
    return _space_of(draw).place(x, y, box_w, box_h, img_w, img_h)


def _standing_box(draw, pos, box_w: int, box_h: int) -> tuple[int, int, int, int]:
    img_w, img_h = draw.im.size[:2]
    left = max(0, min(int(pos[0]), img_w - box_w))
    top = max(0, min(int(pos[1]) - box_h, img_h - box_h))
    return left, top, left + box_w - 1, top + box_h - 1


def label_box(draw, pos, text: str, font) -> tuple[int, int, int, int]:
    """The label's background box (left, top, right, bottom) for ``text`` at ``pos``.

    The box stands on ``pos``: its bottom edge is the row above ``pos[1]``, its
    left edge ``pos[0]``. A box that would leave the image is moved inside it.
    (Where put_text draws it can differ: there it also keeps off other labels.)
    """
    rendered = _label_mask(font, text)
    return _standing_box(draw, pos, rendered.width + 2 * LABEL_PAD_X, rendered.height + 2 * LABEL_PAD_Y)


# --- finished tiles ----------------------------------------------------------------


_INT_TUPLES = frozenset({(int,) * 3, (int,) * 4})


# Colours already found exact, by identity (renderers hand the same objects
# over and over); each is held, so its id is not reused while it is listed.
_exact_colours: dict[int, object] = {}


def _exact_colour(colour) -> bool:
    """True for a colour that a cache key can stand for exactly: a str or a tuple of ints.

    (1.0 and True equal 1 as dict keys, but Pillow may treat them differently.)
    """
    if _exact_colours.get(id(colour)) is colour:
        return True
    if type(colour) is str:
        exact = True
    elif type(colour) is not tuple:
        return False
    else:
        exact = tuple(map(type, colour)) in _INT_TUPLES or all(type(c) is int for c in colour)
    if exact:
        if len(_exact_colours) >= 1024:
            _exact_colours.clear()
        _exact_colours[id(colour)] = colour
    return exact


# On a plain Pillow surface over an RGBA image (this type, both modes "RGBA") a
# filled box followed by the text mask gives pixels that depend on nothing but
# the colours and the mask.
_PlainDraw = ImageDraw.ImageDraw


def _tile_key(font, chain, text, text_color, bg_color):
    """The tile cache key, or None for colours a key cannot stand for exactly."""
    if not (_exact_colour(text_color) and _exact_colour(bg_color)):
        return None
    try:
        token = chain.token if chain is not None else _whole_token(font)
    except TypeError:
        return None
    return (token, text, text_color, bg_color)


_ramp = Image.frombytes("L", (256, 1), bytes(range(256)))


def _colour_table(text_color, bg_color) -> bytes | None:
    """What Pillow makes of each mask value drawn in ``text_color`` over a box in ``bg_color``.

    256 RGBA pixels, asked of Pillow itself (a filled box, then the text
    colour through a mask of every value), so a label coloured from it has
    the very pixels drawing it in place gives. None for a colour Pillow rejects.
    """
    key = ("colours", text_color, bg_color)
    with _cache_lock:
        table = _tiles.get(key)
    if table is None:
        image = Image.new("RGBA", (256, 1), 0)
        ramp_draw = ImageDraw.Draw(image, "RGBA")
        try:
            ramp_draw.rectangle((0, 0, 255, 0), fill=bg_color)
            ramp_draw.bitmap((0, 0), _ramp, fill=text_color)
        except Exception:  # drawing in place raises it, after the box
            return None
        table = image.tobytes()
        with _cache_lock:
            _tiles.put(key, table, len(table) + _ENTRY_OVERHEAD, LABEL_TILE_CACHE_BYTES)
    return table


def _map_rgba(data: bytes, size):
    """An RGBA image core over ``data`` (Pillow's own mapping, without the Image wrapper's cost)."""
    if _map_buffer is not None:
        try:
            return _map_buffer(data, size, "raw", 0, ("RGBA", 0, 1))
        except Exception:  # another Pillow's signature: the public way
            pass
    return Image.frombuffer("RGBA", size, data, "raw", "RGBA", 0, 1).im


def _tile_image(data: bytes, width: int, height: int) -> tuple:
    """The tile (image core, width, height) from colorized bytes of a text area of
    ``width`` x ``height`` (each at least 1 in the bytes); the core holds the bytes."""
    size = (max(width, 1) + 2 * LABEL_PAD_X, max(height, 1) + 2 * LABEL_PAD_Y)
    core = _map_rgba(data, size)
    tw, th = width + 2 * LABEL_PAD_X, height + 2 * LABEL_PAD_Y
    if (tw, th) != size:  # an empty text area: the box alone
        core = core.crop((0, 0, tw, th))
    return core, tw, th


def _finished_tile(font, chain, text: str, table: bytes) -> tuple:
    if chain is not None:
        text = unicodedata.normalize("NFC", text)
        for _ in range(3):
            done = chain.table.tile(text, LABEL_PAD_X, LABEL_PAD_Y, table)
            if done is not None:
                return _tile_image(*done)
            _learn(chain, text)
    rendered = _label_mask(font, text)
    w, h = max(rendered.width, 1), max(rendered.height, 1)
    data = _text.colorize(rendered.data, w, h, LABEL_PAD_X, LABEL_PAD_Y, table)
    return _tile_image(data, rendered.width, rendered.height)


# --- drawing -------------------------------------------------------------------------


def put_text(
    font,
    draw,
    pos,
    text,
    text_color=DEFAULT_LABEL_COLOR,
    show_bg=True,
    bg_thickness=-1,
    bg_color=DEFAULT_ROI_OUTLINE_COLOR,
):
    """Draw ``text`` on ``draw`` as a label standing on ``pos``.

    With ``show_bg`` the text sits on a box in ``bg_color``: filled when
    ``bg_thickness`` is negative, else an outline of that width. The label is
    kept inside the image and, on one surface, off the labels drawn before it
    (above its anchor, else just under it, else the nearest free place).
    Returns the box (left, top, right, bottom).
    """
    # A label on a plain RGBA surface whose finished tile is cached, or can be
    # finished from known glyphs of the font itself: the key, the lookup, the
    # tile, the placement and the copy below, in one native call.
    limit = LABEL_TILE_CACHE_BYTES
    box = _tiles.put_label(
        font, draw, pos, text, text_color, show_bg, bg_thickness, bg_color, _space_of, limit
    )
    if box is not None:
        return box
    text = str(text)
    if not text:
        return None
    filled = show_bg and (bg_thickness is None or bg_thickness < 0)
    chain = _chain_of(font)
    key = None
    if filled and type(draw) is _PlainDraw and draw.mode == "RGBA" and draw.im.mode == "RGBA":
        # A plain RGBA surface writes colours as given: a finished label can be copied in.
        key = _tile_key(font, chain, text, text_color, bg_color)
    if key is not None:
        with _cache_lock:
            tile = _tiles.get(key)
        if tile is None:
            table = _colour_table(text_color, bg_color)
            if table is not None:
                glyphs = chain.table if chain is not None else None
                tile = _finished_tile(font, chain, text, table)
                core, tw, th = tile
                with _cache_lock:
                    _tiles.put_tile(
                        key, tile, core, tw, th, 4 * tw * th + _ENTRY_OVERHEAD, limit, font, key[0], glyphs
                    )
        if tile is not None:
            # The same pixels as the box and then the text drawn onto it: the
            # tile just cached, copied in as at the top, else here.
            box = _tiles.put_label(
                font, draw, pos, text, text_color, show_bg, bg_thickness, bg_color, _space_of, limit
            )
            if box is None:
                core, tw, th = tile
                box = _place(draw, pos, tw, th)
                draw.im.paste(core, (box[0], box[1], box[2] + 1, box[3] + 1))
            return box
    rendered = _label_mask(font, text)
    box = _place(draw, pos, rendered.width + 2 * LABEL_PAD_X, rendered.height + 2 * LABEL_PAD_Y)
    if show_bg:
        if filled:
            draw.rectangle(box, fill=bg_color)
        else:
            draw.rectangle(box, outline=bg_color, width=int(bg_thickness))
    draw.bitmap((box[0] + LABEL_PAD_X, box[1] + LABEL_PAD_Y), rendered.mask, fill=text_color)
    return box
