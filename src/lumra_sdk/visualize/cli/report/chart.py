"""A still picture of a sequence's errors, for those who do not open a browser: the timeline and a row per track.

Top: one lane per kind of error, each frame a column. Below: one row per
ground-truth object over the frames it is present in, matched frames in
its colour, missed frames red, with a tick where its track switches and
where it is tracked again after a gap (a fragmentation).
"""

from __future__ import annotations

import os

from PIL import Image, ImageDraw

from ... import utils
from ..draw.error_view import gt_color
from ..evaluation import KIND_BY_NAME, KINDS, MATCH, MISS, SWITCH, SequenceResult

WIDTH = 1200
LABEL = 110
LANE = 14
ROW = 10
BACKGROUND = (250, 250, 250)
TRACK_BACKGROUND = (225, 225, 225)
TEXT = (30, 30, 30)
# The kinds marked as a tick on the object's row, as the legend lists them.
TICKS = tuple(k.name for k in KINDS if k.instant)


def chart(result: SequenceResult, width: int = WIDTH) -> Image.Image:
    numbers = sorted(result.events) or [1]
    first, last = numbers[0], numbers[-1]
    span = last - first + 1
    plot = width - LABEL - 10

    def x(n: int) -> int:
        return LABEL + (n - first) * plot // span

    def x_end(n: int) -> int:
        return max(x(n) + 1, x(n + 1))

    lanes = [k for k in KINDS if k.error]
    tracks: dict[int, list] = {}
    for n in numbers:
        for e in result.events[n]:
            if e.gt_id is not None:
                tracks.setdefault(e.gt_id, []).append(e)
    font = utils.init_font(11)
    top_tracks = 28 + LANE * len(lanes) + 24
    height = top_tracks + ROW * 2 * len(tracks) + 30
    image = Image.new("RGB", (width, height), BACKGROUND)
    draw = ImageDraw.Draw(image)
    draw.text((8, 6), f"{result.sequence.name}: frames {first} to {last}", font=font, fill=TEXT)
    for i, kind in enumerate(lanes):
        y = 24 + i * LANE
        draw.text((8, y + LANE // 2), kind.legend, font=font, fill=TEXT, anchor="lm")
        draw.rectangle([(LABEL, y), (LABEL + plot, y + LANE - 3)], fill=TRACK_BACKGROUND)
        for n in numbers:
            if any(e.kind == kind.name for e in result.events[n]):
                draw.rectangle([(x(n), y), (x_end(n) - 1, y + LANE - 3)], fill=kind.color[:3])
    draw.text((8, top_tracks - 12), "ground-truth objects", font=font, fill=TEXT, anchor="lm")
    miss = KIND_BY_NAME[MISS].color[:3]
    for row, gt_id in enumerate(sorted(tracks)):
        y = top_tracks + row * 2 * ROW
        draw.text((8, y + ROW // 2), f"gt {gt_id}", font=font, fill=TEXT, anchor="lm")
        colour = gt_color(gt_id)[:3]
        for e in tracks[gt_id]:
            left, right = x(e.frame), x_end(e.frame) - 1
            if e.kind in (MATCH, SWITCH):
                draw.rectangle([(left, y), (right, y + ROW - 1)], fill=colour)
            elif e.kind == MISS:
                draw.rectangle([(left, y), (right, y + ROW - 1)], fill=miss)
        for e in tracks[gt_id]:
            if e.kind in TICKS:
                tick = KIND_BY_NAME[e.kind].color[:3]
                draw.rectangle([(x(e.frame), y - 2), (x(e.frame) + 1, y + ROW + 1)], fill=tick)
    legend_y = height - 18
    lx = LABEL
    for name, colour in (("matched", (120, 120, 120)), ("missed", miss)) + tuple(
        (KIND_BY_NAME[k].legend, KIND_BY_NAME[k].color[:3]) for k in TICKS
    ):
        draw.rectangle([(lx, legend_y - 5), (lx + 10, legend_y + 5)], fill=colour)
        draw.text((lx + 14, legend_y), name, font=font, fill=TEXT, anchor="lm")
        lx += 24 + int(font.getlength(name))
    return image


def write_chart(path: str, result: SequenceResult) -> None:
    """The chart as PNG, written under a temporary name beside PATH and moved into place."""
    from ..errors import OutputError

    temp = os.path.join(
        os.path.dirname(os.path.abspath(path)), f".{os.path.basename(path)}.{os.getpid()}.partial"
    )
    try:
        chart(result).save(temp, "PNG")
        os.replace(temp, path)
    except OSError as e:
        try:
            os.remove(temp)
        except OSError:
            pass
        raise OutputError(f"{path}: cannot write: {e.strerror or e}") from None


__all__ = ["chart", "write_chart"]
