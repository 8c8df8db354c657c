"""Typed surface of lumra_sdk.visualize._text: the label engine that utils drives (glyph tables,
label placement, the finished-label cache). Regenerate with `python -m nanobind.stubgen -m
lumra_sdk.visualize._text` after changing the bindings, then give back the return types that the
generator writes as `object`: LabelTiles.get (whatever was put: Any) and LabelTiles.put_label
(a box or None)."""

from typing import Any

def colorize(mask: bytes, w: int, h: int, pad_x: int, pad_y: int, lut: bytes) -> bytes:
    """A finished RGBA label from its mask, padding and a 256-colour table."""

class GlyphTable:
    """The glyphs of one label font and its fallbacks."""

    def __init__(self, ascent: int, line_height: int, max_bytes: int) -> None: ...
    def add_glyph(
        self,
        codepoint: int,
        mask: bytes,
        w: int,
        h: int,
        x: int,
        y: int,
        advance: float,
        font_index: int,
        space: bool,
        lacking: bool = False,
    ) -> None: ...
    def add_kerning(self, a: int, b: int, kerning: float) -> None: ...
    def missing(self, text: object) -> tuple[list[int], list[tuple[int, int, int]]]: ...
    def compose(self, text: object) -> tuple[bytes, int, int] | None: ...
    def tile(self, text: object, pad_x: int, pad_y: int, lut: bytes) -> tuple[bytes, int, int] | None: ...
    @property
    def nbytes(self) -> int: ...

class LabelSpace:
    """The labels placed so far on one drawing surface."""

    def __init__(self) -> None: ...
    def place(
        self, x: int, y: int, width: int, height: int, image_width: int, image_height: int
    ) -> tuple[int, int, int, int]:
        """
        Place a width x height label standing on (x, y); returns its box (left, top, right, bottom).
        """

    def __len__(self) -> int: ...

class LabelTiles:
    """
    Finished labels, bounded in bytes, and the copying of them onto surfaces.
    """

    def __init__(
        self,
        plain_draw_type: object,
        map_buffer: object | None = None,
        is_normalized: object | None = None,
        pad_x: int = 2,
        pad_y: int = 1,
        entry_overhead: int = 200,
    ) -> None: ...
    def get(self, key: object) -> Any: ...
    def put(self, key: object, value: object, nbytes: int, limit: int) -> None: ...
    def put_tile(
        self,
        key: object,
        tile: object,
        core: object,
        width: int,
        height: int,
        nbytes: int,
        limit: int,
        font: object,
        token: object,
        glyphs: object | None = None,
    ) -> None: ...
    def put_label(
        self,
        font: object | None,
        draw: object | None,
        pos: object | None,
        text: object | None,
        text_color: object | None,
        show_bg: object | None,
        bg_thickness: object | None,
        bg_color: object | None,
        space_of: object,
        limit: int,
    ) -> tuple[int, int, int, int] | None:
        """
        Put a label onto a plain RGBA surface from its cached tile, or from a tile finished and cached now; returns its box, or None when the call is not of that kind or the tile needs Python's way.
        """

    def clear(self) -> None: ...
    @property
    def nbytes(self) -> int: ...
    def __len__(self) -> int: ...
