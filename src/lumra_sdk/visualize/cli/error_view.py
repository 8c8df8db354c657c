"""The picture of a tracker's errors: each frame's matches, switches, misses and false positives.

Boxes take the colour of the ground-truth object they belong to, so a track
that jumps to another person changes colour. Matched track boxes are drawn
plain; a switch is drawn bold inside a halo, labelled with what happened
("gt 3: track 7 -> 12"), and stays so for a second of video; a miss is the
ground truth's box, dashed and tinted, with a label in its middle; a false
positive is a track box in one fixed colour. Boxes that the evaluation
leaves out (ground truth not evaluated, track boxes on distractors) are
dotted grey. Along the bottom, a legend and a timeline of the whole
sequence show where the errors cluster, with the current frame marked.
"""

from __future__ import annotations

import bisect
from dataclasses import dataclass

import cv2
import numpy as np
from PIL import Image, ImageDraw

from ...constants import KEY
from .. import palette, utils
from .evaluation import FP, MATCH, MISS, SWITCH, Event, SequenceResult
from .render import default_text_size, default_thickness, load_font, load_renderer_module

FP_COLOR = (255, 214, 0, 255)  # a pale tone, unlike any ground-truth colour of the palette
MISS_COLOR = (235, 64, 52, 255)
SWITCH_COLOR = (0, 225, 255, 255)
IGNORED_COLOR = (200, 200, 200, 150)
TEXT = (255, 255, 255, 255)
DARK_TEXT = (0, 0, 0, 255)
PANEL = (0, 0, 0, 150)
MISS_TINT_ALPHA = 45

# Timeline lanes, top to bottom.
LANES = ((SWITCH, "switch", SWITCH_COLOR), (MISS, "miss", MISS_COLOR), (FP, "fp", FP_COLOR))


@dataclass
class ViewStyle:
    thickness: int | None = None  # None: scaled to the frame
    text_size: int | None = None
    font_path: str | None = None
    show_labels: bool = True
    highlight_frames: int = 25  # how long a switch stays highlighted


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
    """The outline of box (left, top, right, bottom) in dashes."""
    left, top, right, bottom = box
    for (x0, y0), (x1, y1) in (
        ((left, top), (right, top)),
        ((right, top), (right, bottom)),
        ((left, bottom), (right, bottom)),
        ((left, top), (left, bottom)),
    ):
        length = max(abs(x1 - x0), abs(y1 - y0))
        start = 0
        while start < length:
            end = min(start + dash, length)
            if x0 == x1:
                draw.line([(x0, y0 + start), (x0, y0 + end)], fill=color, width=width)
            else:
                draw.line([(x0 + start, y0), (x0 + end, y0)], fill=color, width=width)
            start = end + gap


def _pixel_box(box) -> list[int]:
    x, y, w, h = box
    return [int(x), int(y), max(1, int(w)), int(h)]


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
                        e.gt_id == switch.gt_id
                        and e.track_id == switch.track_id
                        and e.kind in (MATCH, SWITCH)
                    ):
                        highlights.setdefault(number, {})[e.gt_id] = switch
        return highlights

    def error_frames(self) -> list[int]:
        return sorted(n for n, events in self.events.items() if any(e.kind != MATCH for e in events))

    def counts(self, number: int) -> dict[str, int]:
        return {kind: self._counts[kind].get(number, 0) for kind, _, _ in LANES}

    # -- drawing ------------------------------------------------------------

    def sized(self, width: int, height: int) -> _Sized:
        key = (width, height)
        if key not in self._sized:
            self._sized[key] = _Sized(self, width, height)
        return self._sized[key]

    def draw(self, image: np.ndarray, number: int) -> tuple[np.ndarray, int]:
        """The frame with its errors drawn; returns (image, boxes drawn)."""
        height, width = image.shape[:2]
        sized = self.sized(width, height)
        base = Image.fromarray(cv2.cvtColor(image, cv2.COLOR_BGR2RGBA))
        overlay = Image.new("RGBA", base.size, (0, 0, 0, 0))
        draw = ImageDraw.Draw(overlay)
        drawn = sized.draw_boxes(draw, number)
        sized.draw_bottom(overlay, draw, number)
        out = Image.alpha_composite(base, overlay)
        return cv2.cvtColor(np.asarray(out), cv2.COLOR_RGBA2BGR), drawn


class _Sized:
    """The renderers, fonts and timeline of one frame size."""

    def __init__(self, view: ErrorView, width: int, height: int):
        self.view = view
        style = view.style
        self.width, self.height = width, height
        self.thickness = t = style.thickness or default_thickness(width, height)
        self.text_size = size = style.text_size or default_text_size(width, height)
        module = view._module
        self.plain = module.VizObjectDraw(None, t, size)
        self.bold = module.VizObjectDraw(None, 2 * t, size)
        self.fp = module.VizObjectDraw(FP_COLOR, t, size, DARK_TEXT)
        self.font = self.plain.default_font
        if style.font_path is not None:
            self.font = load_font(style.font_path, size)
            for renderer in (self.plain, self.bold, self.fp):
                renderer.default_font = self.font
        self.arrow = _arrow(self.font)
        self.margin = max(2, size // 3)
        self.row = size + 2 * self.margin  # one line of text in the bottom panel
        self.lane = max(6, round(size * 0.8))
        self.lane_font = (
            utils.init_font(self.lane) if style.font_path is None else load_font(style.font_path, self.lane)
        )
        self.panel_height = self.row + len(LANES) * self.lane + 2 * self.margin
        self.timeline_left = self._lane_label_width() + 2 * self.margin
        self.timeline_right = width - self.margin
        self._timeline = self._timeline_image()

    # -- boxes --

    def draw_boxes(self, draw, number: int) -> int:
        view = self.view
        t = self.thickness
        labels = view.style.show_labels
        events = view.events.get(number, [])
        highlights = view._highlights.get(number, {})
        ignored_gt, removed = view.ignored.get(number, (np.empty((0, 4)), np.empty((0, 4))))
        for box in list(ignored_gt) + list(removed):
            x, y, w, h = _pixel_box(box)
            dashed_rectangle(draw, (x, y, x + w, y + h), IGNORED_COLOR, max(1, t // 2), t, 2 * t)

        misses = [e for e in events if e.kind == MISS]
        for e in misses:
            x, y, w, h = _pixel_box(e.box)
            r, g, b, _ = gt_color(e.gt_id)
            draw.rectangle([(x, y), (x + w, y + h)], fill=(r, g, b, MISS_TINT_ALPHA))
            dashed_rectangle(draw, (x, y, x + w, y + h), (r, g, b, 255), max(2, t), 4 * t + 2, 3 * t + 1)
        if misses and labels:
            # The label sits in the middle of the box, on the error's colour.
            for e in misses:
                self.plain.represent_rect(
                    draw,
                    _pixel_box(e.box),
                    show_border=False,
                    show_label=True,
                    label=f"miss gt {e.gt_id}",
                    label_color=TEXT,
                    label_bg_color=MISS_COLOR,
                )

        plain, bold = [], []
        for e in events:
            if e.kind not in (MATCH, SWITCH):
                continue
            switch = highlights.get(e.gt_id)
            record = {KEY.TLWH: _pixel_box(e.box), KEY.TID: e.gt_id}
            if switch is not None:
                record[KEY.LABEL] = (
                    f"gt {e.gt_id}: track {switch.previous_track}{self.arrow}{switch.track_id}"
                )
                x, y, w, h = record[KEY.TLWH]
                pad = 2 * t
                draw.rectangle(
                    [(x - pad, y - pad), (x + w + pad, y + h + pad)], outline=SWITCH_COLOR, width=t
                )
                bold.append(record)
            else:
                record[KEY.LABEL] = f"gt {e.gt_id} / t {e.track_id}"
                plain.append(record)
        self.plain.draw_objects(draw, plain, random_color=True, show_label=labels, show_confidence=False)
        self.bold.draw_objects(draw, bold, random_color=True, show_label=labels, show_confidence=False)

        fps = [{KEY.TLWH: _pixel_box(e.box), KEY.LABEL: f"fp t {e.track_id}"} for e in events if e.kind == FP]
        self.fp.draw_objects(draw, fps, show_label=labels, show_confidence=False)
        return len(events)

    # -- legend and timeline --

    def _lane_label_width(self) -> int:
        return max(int(self.lane_font.getlength(name)) for _, name, _ in LANES)

    def _timeline_image(self) -> Image.Image:
        """The lanes of the whole sequence, drawn once; each frame adds its marker."""
        view = self.view
        width = max(1, self.timeline_right - self.timeline_left)
        lanes_height = len(LANES) * self.lane
        image = Image.new("RGBA", (width, lanes_height), (255, 255, 255, 40))
        pixels = np.array(image)
        for i, (kind, _, color) in enumerate(LANES):
            # Each frame covers its share of the width; where frames outnumber
            # columns, a column shows the most of the frames it covers.
            per_column = np.zeros(width, np.int64)
            for number, count in view._counts[kind].items():
                left = self._x_of(number) - self.timeline_left
                right = max(left + 1, self._x_of(number + 1) - self.timeline_left)
                per_column[left:right] = np.maximum(per_column[left:right], count)
            peak = max(1, int(per_column.max()))
            top = i * self.lane
            for x in np.nonzero(per_column)[0]:
                # A switch is an instant: a full tick. Misses and false positives
                # are bars as high as their count in that frame.
                fill = (
                    self.lane - 1 if kind == SWITCH else max(1, round((self.lane - 1) * per_column[x] / peak))
                )
                pixels[top + self.lane - fill : top + self.lane, x] = color
        return Image.fromarray(pixels, "RGBA")

    def _x_of(self, number: int) -> int:
        view = self.view
        frames = view.last - view.first + 1
        width = max(1, self.timeline_right - self.timeline_left)
        return self.timeline_left + min(width, max(0, (number - view.first) * width // frames))

    def draw_bottom(self, overlay: Image.Image, draw, number: int) -> None:
        m = self.margin
        top = self.height - self.panel_height
        draw.rectangle([(0, top), (self.width, self.height)], fill=PANEL)
        self._legend(draw, number, top + m)
        lanes_top = top + self.row + m
        overlay.alpha_composite(self._timeline, (self.timeline_left, lanes_top))
        for i, (_, name, color) in enumerate(LANES):
            y = lanes_top + i * self.lane + self.lane // 2
            draw.text((m, y), name, font=self.lane_font, fill=color, anchor="lm")
        x = min(self._x_of(number), self.timeline_right - 1)
        marker = max(1, self.thickness // 2 + 1)
        draw.rectangle(
            [(x - marker // 2, lanes_top - m), (x + marker // 2, lanes_top + len(LANES) * self.lane)],
            fill=TEXT,
        )

    def _legend(self, draw, number: int, top: int) -> None:
        """'frame 42   1 switch  2 miss  1 fp  |  legend...' on one line."""
        m, size, t = self.margin, self.text_size, max(1, self.thickness)
        counts = self.view.counts(number)
        x = m
        y = top + size // 2
        x = self._text(draw, x, y, f"frame {number}", TEXT) + 2 * size
        swatch = size
        items = [
            (
                "match",
                lambda x0: draw.rectangle(
                    [(x0, y - swatch // 2), (x0 + swatch, y + swatch // 2)], outline=TEXT, width=t
                ),
            ),
            (
                f"switch {counts[SWITCH]}",
                lambda x0: draw.rectangle(
                    [(x0, y - swatch // 2), (x0 + swatch, y + swatch // 2)], outline=SWITCH_COLOR, width=t
                ),
            ),
            (
                f"miss {counts[MISS]}",
                lambda x0: dashed_rectangle(
                    draw,
                    (x0, y - swatch // 2, x0 + swatch, y + swatch // 2),
                    MISS_COLOR,
                    t,
                    max(2, swatch // 4),
                    max(2, swatch // 5),
                ),
            ),
            (
                f"false positive {counts[FP]}",
                lambda x0: draw.rectangle(
                    [(x0, y - swatch // 2), (x0 + swatch, y + swatch // 2)], outline=FP_COLOR, width=t
                ),
            ),
        ]
        if self.view.has_ignored:
            items.append(
                (
                    "not evaluated",
                    lambda x0: dashed_rectangle(
                        draw,
                        (x0, y - swatch // 2, x0 + swatch, y + swatch // 2),
                        IGNORED_COLOR,
                        max(1, t // 2),
                        2,
                        3,
                    ),
                )
            )
        for text, icon in items:
            if x + swatch + m + self.font.getlength(text) > self.width - m:
                break
            icon(x)
            x = self._text(draw, x + swatch + m, y, text, TEXT) + size
        note = "colour: ground-truth id"
        if x + self.font.getlength(note) <= self.width - m:
            self._text(draw, x, y, note, (210, 210, 210, 255))

    def _text(self, draw, x: int, y: int, text: str, color) -> int:
        draw.text((x, y), text, font=self.font, fill=color, anchor="lm")
        return x + int(self.font.getlength(text))


__all__ = ["ErrorView", "ViewStyle", "gt_color"]
