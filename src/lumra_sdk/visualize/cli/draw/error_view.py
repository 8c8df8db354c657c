"""The picture of a tracker's errors: each frame's matches, switches, misses and false positives.

Boxes take the colour of the ground-truth object they belong to, so a track
that jumps to another person changes colour. Matched track boxes are drawn
plain; a switch is drawn bold inside a halo, labelled with what happened
("gt 3: track 7 -> 12"), and stays so for a second of video; a miss is the
ground truth's box, dashed and tinted, with a label in its middle; a false
positive is a track box in one fixed colour; a fragmentation (an object
tracked again after a gap) is marked by corner brackets. Boxes that the
evaluation leaves out (ground truth not evaluated, track boxes on
distractors) are dotted grey. Every label is drawn after every box, so no
box covers one. Below the frame, in a strip of its own (the output is that
much taller, and no box is ever under it), a legend counts what the frame
shows and a timeline of the whole sequence shows where the errors cluster,
with the current frame marked.

For chroma-subsampled video (4:2:0, where a colour covers 2x2 pixels),
lines are at least 2 px wide and lie on even pixels, so they keep their
colour through encoding.
"""

from __future__ import annotations

import bisect
import threading
from dataclasses import dataclass

import cv2
import numpy as np
from PIL import Image, ImageDraw

from ... import palette, utils
from ..evaluation import ERRORS, FP, FRAG, KIND_BY_NAME, KINDS, MATCH, MISS, SWITCH, Event, SequenceResult
from .error_shapes import Strokes, dashes
from .painter import default_text_size, default_thickness, load_font, load_renderer_module

FP_COLOR = KIND_BY_NAME[FP].color  # a pale tone, unlike any ground-truth colour of the palette
MISS_COLOR = KIND_BY_NAME[MISS].color
SWITCH_COLOR = KIND_BY_NAME[SWITCH].color
FRAG_COLOR = KIND_BY_NAME[FRAG].color
IGNORED_COLOR = (200, 200, 200, 150)
TEXT = (255, 255, 255, 255)
DARK_TEXT = (0, 0, 0, 255)
PANEL_BACKGROUND = (24, 24, 24, 255)
MISS_TINT_ALPHA = 45
TEXT_CACHE = 1024  # rendered legend texts and items kept

# Timeline lanes, top to bottom: one per kind of error.
LANES = tuple((k.name, k.name, k.color) for k in KINDS if k.error)


@dataclass
class ViewStyle:
    thickness: int | None = None  # None: scaled to the frame
    text_size: int | None = None
    font_path: str | None = None
    show_labels: bool = True
    highlight_frames: int = 25  # how long a switch stays highlighted
    chroma_subsampled: bool = False  # 4:2:0 video: lines >= 2 px on even pixels


def gt_color(gt_id: int) -> tuple:
    return palette.get_rgba_color_with_palette_id(palette_id=gt_id)


def _arrow(font) -> str:
    """A right arrow, where the font has one."""
    try:
        missing = font.getmask("\uffff").tobytes()
        return " -> " if font.getmask("\u2192").tobytes() == missing else " \u2192 "
    except (AttributeError, OSError, ValueError):
        return " -> "


def dashed_rectangle(draw, box, color, width: int, dash: int, gap: int) -> None:
    """The outline of box (left, top, right, bottom) in dashes, on a Pillow surface."""
    for x0, y0, x1, y1 in dashes(box, width, dash, gap):
        draw.line([(x0, y0), (x1, y1)], fill=color, width=width)


def _pixel_box(box, even: bool = False) -> list[int]:
    x, y, w, h = box
    x, y, w, h = int(x), int(y), max(1, int(w)), int(h)
    if even:
        x, y = x & ~1, y & ~1
        w, h = max(2, (w + 1) & ~1), (h + 1) & ~1
    return [x, y, w, h]


def _disjoint(boxes: list[tuple[int, int, int, int]]) -> list[tuple[tuple[int, int, int, int], bool]]:
    """Boxes that cover what BOXES cover, none overlapping another (overlapping ones merged into
    the box around them), so that no pixel is blended twice; each with whether it is one of BOXES."""
    merged = [(box, False) for box in boxes]
    changed = True
    while changed:
        changed = False
        out: list[tuple[tuple[int, int, int, int], bool]] = []
        for box, joined in merged:
            for i, (other, _) in enumerate(out):
                if box[0] < other[2] and other[0] < box[2] and box[1] < other[3] and other[1] < box[3]:
                    out[i] = (
                        (
                            min(box[0], other[0]),
                            min(box[1], other[1]),
                            max(box[2], other[2]),
                            max(box[3], other[3]),
                        ),
                        True,
                    )
                    changed = True
                    break
            else:
                out.append((box, joined))
        merged = out
    return merged


def _put(row: np.ndarray, tile: np.ndarray, x: int) -> None:
    """TILE copied into ROW (the same height) from column X, as much as fits."""
    left = max(0, x)
    right = min(row.shape[1], x + tile.shape[1])
    if left < right:
        row[:, left:right] = tile[:, left - x : right - x]


class _Overlay:
    """A clear RGBA layer that Pillow draws on and NumPy reads, in the same memory (no copies)."""

    def __init__(self, width: int, height: int):
        self.pixels = np.zeros((height, width, 4), np.uint8)
        self.image = Image.frombuffer("RGBA", (width, height), self.pixels, "raw", "RGBA", 0, 1)
        # frombuffer maps the array and marks the image read-only (drawing would copy it first);
        # the array is ours and writable, so drawing may change it in place.
        self.image.readonly = 0


def blend(region: np.ndarray, layer: np.ndarray) -> None:
    """Blends the RGBA LAYER over the BGR REGION (the same size) in place: an opaque pixel comes
    out exactly its colour, a clear one exactly the frame's (OpenCV's arithmetic, without the GIL)."""
    alpha = cv2.cvtColor(layer[..., 3], cv2.COLOR_GRAY2BGR)
    fg = cv2.multiply(cv2.cvtColor(layer, cv2.COLOR_RGBA2BGR), alpha, scale=1 / 255)
    bg = cv2.multiply(region, cv2.bitwise_not(alpha), scale=1 / 255)
    cv2.add(fg, bg, dst=region)


class ErrorView:
    """Draws one sequence's evaluation onto its frames."""

    def __init__(self, result: SequenceResult, style: ViewStyle):
        self.style = style
        self.events = result.events
        self.ignored = {f.number: (f.ignored_gt, f.removed) for f in result.sequence.frames}
        self.has_ignored = any(len(g) or len(r) for g, r in self.ignored.values())
        self.numbers = sorted(self.events)
        self.first = self.numbers[0] if self.numbers else 1
        self.last = self.numbers[-1] if self.numbers else 1
        # Per kind, frame -> count, for the frames that have one (a file may
        # name frame 1 and frame 10**9; nothing here grows with the gap).
        self._counts: dict[str, dict[int, int]] = {kind: {} for kind, _, _ in LANES}
        for number, events in self.events.items():
            for e in events:
                if e.kind in self._counts:
                    self._counts[e.kind][number] = self._counts[e.kind].get(number, 0) + 1
        self._highlights = self._switch_highlights()
        self._module = load_renderer_module()
        self._sized: dict[tuple[int, int], _Sized] = {}

    def _switch_highlights(self) -> dict[int, dict[int, Event]]:
        """Frame -> ground-truth id -> the switch that still marks its pairing there."""
        highlights: dict[int, dict[int, Event]] = {}
        switches = sorted(
            (e for events in self.events.values() for e in events if e.kind == SWITCH), key=lambda e: e.frame
        )
        for switch in switches:
            start = bisect.bisect_left(self.numbers, switch.frame)
            end = bisect.bisect_left(self.numbers, switch.frame + self.style.highlight_frames)
            for number in self.numbers[start:end]:
                for e in self.events[number]:
                    if (
                        e.gt_id is not None
                        and e.gt_id == switch.gt_id
                        and e.track_id == switch.track_id
                        and e.kind in (MATCH, SWITCH)
                    ):
                        highlights.setdefault(number, {})[e.gt_id] = switch
        return highlights

    def error_frames(self, kinds=ERRORS) -> list[int]:
        """Frames where an error of these kinds happens: a switch or fragmentation, or a miss or
        false positive that begins there (one that goes on from the frame before is the same error)."""
        return sorted(
            n for n, events in self.events.items() if any(e.kind in kinds and e.onset for e in events)
        )

    def worst_frames(self, count: int, kinds=ERRORS) -> list[int]:
        """The COUNT frames with the most errors of these kinds (the earlier first on a tie), in order."""
        scored = [(-sum(e.kind in kinds for e in events), n) for n, events in self.events.items()]
        return sorted(n for score, n in sorted(s for s in scored if s[0] < 0)[:count])

    def counts(self, number: int) -> dict[str, int]:
        """What the frame shows of each kind: a switch counts while it is highlighted."""
        counts = {kind: self._counts[kind].get(number, 0) for kind, _, _ in LANES}
        counts[SWITCH] = len(self._highlights.get(number, {}))
        return counts

    # -- drawing ------------------------------------------------------------

    def sized(self, width: int, height: int) -> _Sized:
        key = (width, height)
        if key not in self._sized:
            self._sized[key] = _Sized(self, width, height)
        return self._sized[key]

    def drawn_size(self, width: int, height: int) -> tuple[int, int]:
        """The size (width, height) a frame of this size is drawn at: the strip below adds rows."""
        return width, height + self.sized(width, height).panel_height

    def draw(self, image: np.ndarray, number: int) -> tuple[np.ndarray, int]:
        """The frame with its errors drawn, the legend and timeline below it; returns (image, boxes drawn)."""
        height, width = image.shape[:2]
        sized = self.sized(width, height)
        out = np.empty((height + sized.panel_height, width, 3), np.uint8)
        out[:height] = image
        drawn = sized.draw_frame(out[:height], number)
        out[height:] = sized.panel(number)
        return out, drawn


class _Sized:
    """The renderers, fonts and timeline of one frame size."""

    def __init__(self, view: ErrorView, width: int, height: int):
        self.view = view
        style = view.style
        self.width, self.height = width, height
        self.even = style.chroma_subsampled
        t = style.thickness or default_thickness(width, height)
        if self.even:
            t = max(2, (t + 1) & ~1)
        self.thickness = t
        self.text_size = size = style.text_size or default_text_size(width, height)
        # The labels' font: the renderers' own for the size, unless --font names one.
        self.font = view._module.VizObjectDraw(None, t, size).default_font
        if style.font_path is not None:
            self.font = load_font(style.font_path, size)
        self.arrow = _arrow(self.font)
        self.margin = max(2, size // 3)
        self.row = size + 2 * self.margin  # one line of text in the bottom panel
        self.lane = max(6, round(size * 0.8))
        self.lane += self.lane % 2 if self.even else 0
        self.lane_font = (
            utils.init_font(self.lane) if style.font_path is None else load_font(style.font_path, self.lane)
        )
        self.panel_height = self.row + len(LANES) * self.lane + 2 * self.margin
        self.panel_height += self.panel_height % 2  # keeps a 4:2:0 frame's height even
        self.timeline_left = self._lane_label_width() + 2 * self.margin
        self.timeline_right = width - self.margin
        self._timeline = self._timeline_image()
        self._base: np.ndarray | None = None  # the strip's parts every frame shares
        self._tiles: dict[str, tuple] = {}  # text -> (coverage, left, top, length)
        self._items: dict[tuple, tuple] = {}  # (text, icon) -> the legend item, drawn
        self._row: np.ndarray | None = None  # the legend's empty row
        self._overlays = threading.local()  # each drawing thread's label overlay, kept clear between frames

    # -- boxes --

    def draw_frame(self, frame: np.ndarray, number: int) -> int:
        """Every box of the frame (BGR, changed in place), then every label over them; returns the
        boxes drawn. The boxes go through the native shapes engine, the labels through the label
        engine onto an overlay of this thread's, blended in only where they lie."""
        strokes = Strokes(self.height, self.width, self.even)
        labels = self._boxes(strokes, number)
        strokes.draw(frame)
        if labels and self.view.style.show_labels:
            self._labels(frame, labels)
        return sum(e.kind != FRAG for e in self.view.events.get(number, []))

    def _boxes(self, strokes: Strokes, number: int) -> list[tuple[list[int], str, tuple, tuple, bool]]:
        """Adds the frame's boxes to STROKES; returns the labels (box, text, colour, background, centred)."""
        view = self.view
        t = self.thickness
        even = self.even
        events = view.events.get(number, [])
        highlights = view._highlights.get(number, {})
        ignored_gt, removed = view.ignored.get(number, (np.empty((0, 4)), np.empty((0, 4))))
        thin = max(2, t // 2) if even else max(1, t // 2)
        for box in list(ignored_gt) + list(removed):
            x, y, w, h = _pixel_box(box, even)
            strokes.dashed_rectangle((x, y, x + w, y + h), IGNORED_COLOR, thin, 2 * t, 2 * t)

        labels: list[tuple[list[int], str, tuple, tuple, bool]] = []
        for e in events:
            if e.kind != MISS or e.gt_id is None:  # a miss always has its object
                continue
            x, y, w, h = box = _pixel_box(e.box, even)
            r, g, b, _ = gt_color(e.gt_id)
            strokes.fill(x, y, x + w, y + h, (r, g, b, MISS_TINT_ALPHA))
            dash = 4 * t + 2
            strokes.dashed_rectangle((x, y, x + w, y + h), (r, g, b, 255), max(2, t), dash, 3 * t + 2)
            labels.append((box, f"miss gt {e.gt_id}{self._why(e, 't')}", TEXT, MISS_COLOR, True))

        fragmented = {e.gt_id for e in events if e.kind == FRAG}
        plain, bold = [], []  # drawn after every halo and bracket, the plain ones first
        for e in events:
            if e.kind not in (MATCH, SWITCH) or e.gt_id is None:  # as does a match
                continue
            switch = highlights.get(e.gt_id)
            box = _pixel_box(e.box, even)
            color = gt_color(e.gt_id)
            x, y, w, h = box
            if switch is not None:
                text = f"gt {e.gt_id}: track {switch.previous_track}{self.arrow}{switch.track_id}"
                pad = 2 * t
                strokes.rectangle(x - pad, y - pad, x + w + pad, y + h + pad, SWITCH_COLOR, t)
                bold.append((box, color, 2 * t))
            else:
                text = f"gt {e.gt_id} / t {e.track_id}"
                plain.append((box, color, t))
            if e.gt_id in fragmented:
                self._brackets(strokes, box, FRAG_COLOR)
                text += " (frag)"
            labels.append((box, text, TEXT, color, False))
        for (x, y, w, h), color, width in plain + bold:
            strokes.rectangle(x, y, x + w, y + h, color, width)
        for e in events:
            if e.kind == FP:
                box = x, y, w, h = _pixel_box(e.box, even)
                strokes.rectangle(x, y, x + w, y + h, FP_COLOR, t)
                labels.append((box, f"fp t {e.track_id}{self._why(e, 'gt')}", DARK_TEXT, FP_COLOR, False))
        return labels

    def _labels(self, frame: np.ndarray, labels) -> None:
        """The labels, placed off each other on this thread's overlay and blended where they lie."""
        overlay = getattr(self._overlays, "layer", None)
        if overlay is None:
            overlay = self._overlays.layer = _Overlay(self.width, self.height)
        draw = ImageDraw.Draw(overlay.image)  # a new surface: the label engine places these labels afresh
        boxes = []
        opaque = True  # every label on a background of its own, as all the view's colours are
        try:
            for (x, y, w, h), text, color, background, centred in labels:
                opaque = opaque and color[3] == 255 and background[3] == 255
                # A label stands on the box's top-left corner; a miss's on its centre (a one-pixel
                # box at the corner puts it just above the box).
                at = (x + w // 2, y + h // 2) if centred else (x, y)
                box = utils.put_text(self.font, draw, at, text, color, True, -1, background)
                if box is not None:
                    left, top, right, bottom = (int(v) for v in box)
                    box = (
                        max(0, left),
                        max(0, top),
                        min(self.width, right + 1),
                        min(self.height, bottom + 1),
                    )
                    if box[0] < box[2] and box[1] < box[3]:
                        boxes.append(box)
            for (left, top, right, bottom), joined in _disjoint(boxes):
                layer = overlay.pixels[top:bottom, left:right]
                region = frame[top:bottom, left:right]
                if opaque and not joined:
                    region[:] = layer[..., 2::-1]  # one label, opaque throughout its box
                else:
                    blend(region, layer)
        finally:
            for left, top, right, bottom in boxes:
                overlay.pixels[top:bottom, left:right] = 0  # clear for the next frame

    @staticmethod
    def _why(e: Event, partner: str) -> str:
        """', best t 7 IoU 0.42': the box of the other side that overlaps most (or is nearest)."""
        if e.partner is None:
            return ""
        if not e.best_iou:
            return f", nearest {partner} {e.partner}"
        return f", best {partner} {e.partner} IoU {e.best_iou:.2f}"

    def _brackets(self, strokes: Strokes, box, color) -> None:
        """Corner brackets just outside a box: the mark of a fragmentation."""
        x, y, w, h = box
        t = self.thickness
        pad = 3 * t
        arm = max(4 * t, min(w, h) // 4)
        left, top, right, bottom = x - pad, y - pad, x + w + pad, y + h + pad
        for cx, cy, dx, dy in (
            (left, top, 1, 1),
            (right, top, -1, 1),
            (left, bottom, 1, -1),
            (right, bottom, -1, -1),
        ):
            strokes.line(cx, cy, cx + dx * arm, cy, color, t)
            strokes.line(cx, cy, cx, cy + dy * arm, color, t)

    # -- legend and timeline --

    def _lane_label_width(self) -> int:
        return max(int(self.lane_font.getlength(name)) for _, name, _ in LANES)

    def _timeline_image(self) -> Image.Image:
        """The lanes of the whole sequence, drawn once; each frame adds its marker.

        For 4:2:0 video the lanes are drawn at half the width and each column
        doubled, so that every tick is 2 px wide on even pixels.
        """
        view = self.view
        width = max(1, self.timeline_right - self.timeline_left)
        step = 2 if self.even else 1
        columns = max(1, width // step)
        lanes_height = len(LANES) * self.lane
        pixels = np.zeros((lanes_height, columns, 4), np.uint8)
        pixels[:] = (60, 60, 60, 255)
        for i, (kind, _, color) in enumerate(LANES):
            # Each frame covers its share of the width; where frames outnumber
            # columns, a column shows the most of the frames it covers.
            per_column = np.zeros(columns, np.int64)
            for number, count in view._counts[kind].items():
                left = (self._x_of(number) - self.timeline_left) // step
                right = max(left + 1, (self._x_of(number + 1) - self.timeline_left) // step)
                per_column[left:right] = np.maximum(per_column[left:right], count)
            peak = max(1, int(per_column.max()))
            top = i * self.lane
            for x in np.nonzero(per_column)[0]:
                # A switch or fragmentation is an instant: a full tick. Misses and
                # false positives are bars as high as their count in that frame.
                full = KIND_BY_NAME[kind].instant
                fill = self.lane - 2 if full else max(2, round((self.lane - 2) * per_column[x] / peak))
                pixels[top + self.lane - fill : top + self.lane, x] = color
        if step == 2:
            pixels = np.repeat(pixels, 2, axis=1)
        return Image.fromarray(np.ascontiguousarray(pixels), "RGBA")

    def _x_of(self, number: int) -> int:
        view = self.view
        frames = view.last - view.first + 1
        width = max(1, self.timeline_right - self.timeline_left)
        x = self.timeline_left + min(width, max(0, (number - view.first) * width // frames))
        return x & ~1 if self.even else x

    def _panel_base(self) -> np.ndarray:
        """The strip's parts that every frame shares (BGR): its background, the lanes and their names."""
        strip = Image.new("RGBA", (self.width, self.panel_height), PANEL_BACKGROUND)
        draw = ImageDraw.Draw(strip)
        m = self.margin
        lanes_top = self.row + m
        strip.alpha_composite(self._timeline, (self.timeline_left, lanes_top))
        for i, (_, name, color) in enumerate(LANES):
            y = lanes_top + i * self.lane + self.lane // 2
            draw.text((m, y), name, font=self.lane_font, fill=color, anchor="lm")
        return cv2.cvtColor(np.asarray(strip), cv2.COLOR_RGBA2BGR)

    def panel(self, number: int) -> np.ndarray:
        """The strip below the frame (BGR): the legend, the lanes and the current frame's marker."""
        if self._base is None:
            self._base = self._panel_base()
        out = self._base.copy()
        out[: self.row] = self._legend_row(number)
        m = self.margin
        lanes_top = self.row + m
        x = min(self._x_of(number), self.timeline_right - 2)
        marker = max(2, (self.thickness // 2 + 2) & ~1) if self.even else max(1, self.thickness // 2 + 1)
        out[lanes_top - m : lanes_top + len(LANES) * self.lane, x : x + marker] = TEXT[2::-1]
        return out

    def _legend_row(self, number: int) -> np.ndarray:
        """The legend's row (BGR): 'frame 42', then its items, each drawn once for each text it
        shows and then copied into place."""
        m, size = self.margin, self.text_size
        y = m + size // 2
        label = f"frame {number}"
        if self._row is None:
            self._row = np.empty((self.row, self.width, 3), np.uint8)
            self._row[:] = PANEL_BACKGROUND[2::-1]
        row = self._row.copy()
        self._legend(row, m + int(self.font.getlength(label)) + 2 * size, y, self.view.counts(number))
        self._text_bgr(row, m, y, label, TEXT)
        return row

    def _legend(self, row: np.ndarray, x: int, y: int, counts: dict[str, int]) -> None:
        """'match  switch 1  fragmentation 0  miss 2  false positive 1 ...' on one line from X, its
        middle at Y (after 'frame 42').

        The counts are of what the frame shows: a switch counts while it is highlighted.
        """
        m, size = self.margin, self.text_size
        swatch = size
        items: list[
            tuple[str, str | None]
        ] = []  # (text, the kind whose swatch it shows; None: not evaluated)
        for kind in KINDS:
            text = kind.legend if not kind.error else f"{kind.legend} {counts[kind.name]}"
            items.append((text, kind.name))
        if self.view.has_ignored:
            items.append(("not evaluated", None))
        for text, icon in items:
            tile, pad, length = self._item(text, icon, y)
            if x + swatch + m + length > self.width - m:
                break
            _put(row, tile, x - pad)
            x += swatch + m + length + size
        note = "colour: ground-truth id"
        tile, pad, length = self._item(note, "note", y)
        if x + length <= self.width - m:
            _put(row, tile, x - pad)

    def _item(self, text: str, icon: str | None, y: int) -> tuple[np.ndarray, int, int]:
        """One legend item, its icon (a kind's swatch; None: not evaluated; 'note': none) and its
        text, drawn once on the strip's background: (BGR tile, pixels left of its start, length)."""
        key = (text, icon)
        item = self._items.get(key)
        if item is not None:
            return item
        m, size = self.margin, self.text_size
        t = max(2, self.thickness) if self.even else max(1, self.thickness)
        swatch, half = size, size // 2
        pad = 2 * t  # a dashed swatch's lines are centred on its edge
        length = int(self.font.getlength(text))
        right = max(length, self.font.getbbox(text, anchor="lm")[2])
        start = pad if icon == "note" else pad + swatch + m
        image = Image.new("RGB", (start + right + pad, self.row), PANEL_BACKGROUND[:3])
        draw = ImageDraw.Draw(image, "RGBA")
        box = (pad, y - half, pad + swatch, y + half)
        if icon == MISS:
            dashed_rectangle(draw, box, KIND_BY_NAME[MISS].color, t, max(2, swatch // 4), max(2, swatch // 5))
        elif icon is None:
            dashed_rectangle(
                draw, box, IGNORED_COLOR, max(1, t // 2), max(2, swatch // 4), max(2, swatch // 5)
            )
        elif icon != "note":
            draw.rectangle([box[:2], box[2:]], outline=KIND_BY_NAME[icon].color, width=t)
        self._text(image, start, y, text, (210, 210, 210, 255) if icon == "note" else TEXT)
        item = (cv2.cvtColor(np.asarray(image), cv2.COLOR_RGB2BGR), pad, length)
        if len(self._items) >= TEXT_CACHE:
            self._items.clear()
        self._items[key] = item
        return item

    def _text_bgr(self, row: np.ndarray, x: int, y: int, text: str, color) -> None:
        """TEXT as _text draws it, onto a BGR array: its colour blended in by its coverage."""
        mask, left, top, _ = self._tile(text)
        coverage = np.asarray(mask)
        x0, y0 = x + left, y + top
        x1, y1 = min(row.shape[1], x0 + coverage.shape[1]), min(row.shape[0], y0 + coverage.shape[0])
        if x0 < 0 or y0 < 0 or x1 <= x0 or y1 <= y0:
            return
        region = row[y0:y1, x0:x1].astype(np.uint16)
        a = coverage[: y1 - y0, : x1 - x0, None].astype(np.uint16)
        ink = np.array(color[2::-1], np.uint16)
        row[y0:y1, x0:x1] = (ink * a + region * (255 - a) + 127) // 255

    def _tile(self, text: str) -> tuple:
        tile = self._tiles.get(text)
        if tile is None:
            left, top, right, bottom = self.font.getbbox(text, anchor="lm")
            mask = Image.new("L", (max(1, right - left), max(1, bottom - top)), 0)
            ImageDraw.Draw(mask).text((-left, -top), text, font=self.font, fill=255, anchor="lm")
            if len(self._tiles) >= TEXT_CACHE:
                self._tiles.clear()
            tile = self._tiles[text] = (mask, left, top, int(self.font.getlength(text)))
        return tile

    def _text(self, image: Image.Image, x: int, y: int, text: str, color) -> int:
        """TEXT with its left middle at (x, y), in COLOR; returns where it ends.

        Each text's coverage is rendered once (under the interpreter's lock, as
        all of Pillow's text is) and then pasted through in its colour."""
        mask, left, top, length = self._tile(text)
        image.paste(tuple(color[:3]), (x + left, y + top), mask)
        return x + length


__all__ = ["ErrorView", "ViewStyle", "gt_color"]
