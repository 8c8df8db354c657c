"""Realistic streams: labels that change every frame, drifting boxes, long traces.

Run from the project root, with the extension built into src/:

    PYTHONPATH=src python bench/bench_streams.py            # full run, 2 to 4 minutes
    PYTHONPATH=src python bench/bench_streams.py --quick    # a fast look

The peer needs the benchmark extra (`pip install -e .[bench]`); without it its
columns show "-".

A stream is a sequence of frames whose records change the way a detector's or
a tracker's do, so a label is rarely drawn twice:

    tracks      draw_tracks: tracks whose label carries the current score
                ("tid 17 person 0.83"), boxes that drift, 30-point traces
    detections  draw_detections: 80 classes, scores that change every frame
                ("12 traffic light 0.43")
    new-ids     draw_tracks without traces, new track ids every frame, so
                every label is one never seen before

For 768x576 (the MOTChallenge and PETS sequences' size), 1280x720 and
1920x1080 and 10, 30 and 100 objects, and at 0 objects, the
contenders draw the same frames of the same stream in turn, interleaved in
chunks of frames so that machine noise hits all of them alike:

    floor   frame.copy(), the least any frame-in, frame-out call must do
    lumra   the module as called normally
    sv      supervision's box + label (+ trace) annotators on a frame copy
    opencv  cv2.rectangle + cv2.putText (+ cv2.polylines) on a frame copy

"cold" is the median per-frame time over the first 100 frames, after the
module's label caches are emptied; "steady" the median over the frames after
those. Figures are milliseconds; "x sv" is supervision's time over the
module's (above 1 the module is faster). The goals are reported, never
asserted: every stream at least 1.5x supervision, the tracks stream (boxes,
labels and traces: what a tracker's output is drawn as) at least 2x at
768x576 and 1920x1080, and 0 objects within 1.5x frame.copy().
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import statistics
import sys
import time
from collections.abc import Callable

# NumPy's BLAS threads spin between calls and take cores from both contenders; neither draws
# with BLAS. The setting only counts before NumPy is first imported.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import utils, viz_object

try:
    import supervision as sv
except ImportError:  # the benchmark extra is not installed
    sv = None

SIZES = [(768, 576), (1280, 720), (1920, 1080)]
COUNTS = [10, 30, 100]
# Tracker output (boxes, labels, traces) against supervision's box + label + trace annotators.
TRACKS_GOAL = 2.0
TRACKS_GOAL_SIZES = {(768, 576), (1920, 1080)}
STREAMS = ["tracks", "detections", "new-ids"]
TRACE_POINTS = 30
COLD_FRAMES = 100
CHUNK = 10  # frames per contender before the next one takes its turn
BORDER_THICKNESS = 2
COCO = (
    "person bicycle car motorcycle airplane bus train truck boat traffic-light fire-hydrant stop-sign "
    "parking-meter bench bird cat dog horse sheep cow elephant bear zebra giraffe backpack umbrella "
    "handbag tie suitcase frisbee skis snowboard sports-ball kite baseball-bat baseball-glove skateboard "
    "surfboard tennis-racket bottle wine-glass cup fork knife spoon bowl banana apple sandwich orange "
    "broccoli carrot hot-dog pizza donut cake chair couch potted-plant bed dining-table toilet tv laptop "
    "mouse remote keyboard cell-phone microwave oven toaster sink refrigerator book clock vase scissors "
    "teddy-bear hair-drier toothbrush"
).split()
CLASS_NAMES = [name.replace("-", " ") for name in COCO]
assert len(CLASS_NAMES) == 80


def text_size(h: int) -> int:
    return max(11, round(h / 48))


# --- streams ------------------------------------------------------------------


class Frame:
    """One frame of a stream: the module's records and the same objects for the peers."""

    __slots__ = ("records", "xyxy", "labels", "ids", "class_ids", "traces")

    def __init__(self, records, xyxy, labels, ids, class_ids, traces):
        self.records = records
        self.xyxy = xyxy
        self.labels = labels
        self.ids = ids
        self.class_ids = class_ids
        self.traces = traces


def make_stream(kind: str, w: int, h: int, n: int, frames: int, seed: int) -> list[Frame]:
    rng = np.random.default_rng(seed)
    size = rng.uniform((0.03 * w, 0.06 * h), (0.12 * w, 0.25 * h), (n, 2))
    pos = rng.uniform(0, 1, (n, 2)) * ((w, h) - size)
    vel = rng.normal(0, 0.002, (n, 2)) * (w, h)
    classes = rng.integers(0, 80, n)
    history: list[list[tuple]] = [[] for _ in range(n)]
    stream = []
    for f in range(frames):
        vel += rng.normal(0, 0.0005, (n, 2)) * (w, h)
        pos = np.clip(pos + vel, 0, (w, h) - size)
        jitter = rng.normal(0, 1.5, (n, 4))
        scores = np.clip(rng.normal(0.7, 0.15, n), 0.05, 0.999)
        records, xyxy, labels, ids, traces = [], [], [], [], []
        for i in range(n):
            x, y = pos[i] + jitter[i, :2]
            bw, bh = size[i] + jitter[i, 2:]
            box = (float(x), float(y), float(max(bw, 4)), float(max(bh, 4)))
            history[i].append(box)
            del history[i][:-TRACE_POINTS]
            name = CLASS_NAMES[classes[i]]
            if kind == "tracks":
                tid = i + 1
                record = {
                    KEY.TLWH: box,
                    KEY.TID: tid,
                    KEY.LABEL: f"{name} {scores[i]:.2f}",
                    KEY.TRACE: list(history[i]),
                }
                label = f"tid {tid} {name} {scores[i]:.2f}"
            elif kind == "detections":
                tid = i + 1
                record = {
                    KEY.TLWH: box,
                    KEY.CLASS_ID: int(classes[i]),
                    KEY.LABEL: name,
                    KEY.SCORE: float(scores[i]),
                }
                label = f"{classes[i]} {name} {scores[i]:.2f}"
            else:  # new-ids
                tid = 1000 + f * n + i
                record = {KEY.TLWH: box, KEY.TID: tid, KEY.LABEL: name}
                label = f"tid {tid} {name}"
            records.append(record)
            xyxy.append((box[0], box[1], box[0] + box[2], box[1] + box[3]))
            labels.append(label)
            ids.append(tid)
            traces.append(
                np.array([(int(b[0] + b[2] / 2), int(b[1] + b[3] / 2)) for b in history[i]], np.int32)
            )
        stream.append(
            Frame(
                records,
                np.array(xyxy, float).reshape(-1, 4),
                labels,
                np.array(ids, int),
                classes.copy(),
                traces,
            )
        )
    return stream


# --- contenders ---------------------------------------------------------------


def module_drawer(kind: str, renderer) -> Callable:
    if kind == "tracks":
        return lambda img, fr: renderer.draw_tracks(
            img, fr.records, random_color=True, show_track_id=True, trace_len_limit=TRACE_POINTS
        )
    if kind == "detections":
        return lambda img, fr: renderer.draw_detections(img, fr.records, random_color=True)
    return lambda img, fr: renderer.draw_tracks(
        img, fr.records, random_color=True, show_track_id=True, show_trace=False
    )


def peer_drawer(kind: str, font_size: int) -> Callable | None:
    if sv is None:
        return None
    lookup = sv.ColorLookup.CLASS if kind == "detections" else sv.ColorLookup.TRACK
    boxes = sv.BoxAnnotator(thickness=BORDER_THICKNESS, color_lookup=lookup)
    labels = sv.LabelAnnotator(color_lookup=lookup, text_scale=font_size / 30)
    traces = (
        sv.TraceAnnotator(trace_length=TRACE_POINTS, thickness=BORDER_THICKNESS, color_lookup=lookup)
        if kind == "tracks"
        else None
    )

    def draw(img, fr):
        detections = sv.Detections(xyxy=fr.xyxy, class_id=fr.class_ids, tracker_id=fr.ids)
        out = img.copy()
        boxes.annotate(out, detections)
        labels.annotate(out, detections, labels=fr.labels)
        if traces is not None:
            traces.annotate(out, detections)
        return out

    return draw


def opencv_drawer(kind: str, font_size: int) -> Callable:
    font, scale, thick = cv2.FONT_HERSHEY_SIMPLEX, font_size / 30, 1

    def draw(img, fr):
        out = img.copy()
        for (x0, y0, x1, y1), text, tid, pts in zip(fr.xyxy.tolist(), fr.labels, fr.ids.tolist(), fr.traces):
            colour = ((tid * 97) % 256, (tid * 57) % 256, (tid * 17) % 256)
            p0, p1 = (int(x0), int(y0)), (int(x1), int(y1))
            cv2.rectangle(out, p0, p1, colour, BORDER_THICKNESS)
            (tw, th), base = cv2.getTextSize(text, font, scale, thick)
            top = max(p0[1] - th - base - 2, 0)
            cv2.rectangle(out, (p0[0], top), (p0[0] + tw + 4, top + th + base + 2), colour, -1)
            cv2.putText(
                out, text, (p0[0] + 2, top + th + 1), font, scale, (255, 255, 255), thick, cv2.LINE_AA
            )
            if kind == "tracks":
                cv2.polylines(out, [pts], False, colour, BORDER_THICKNESS)
        return out

    return draw


# --- timing -------------------------------------------------------------------


def run_stream(frame, stream, drawers: dict[str, Callable | None], cold: int):
    """Per-frame times of each drawer over the stream, interleaved in chunks."""
    active = {name: d for name, d in drawers.items() if d is not None}
    times: dict[str, list[float]] = {name: [] for name in active}
    utils.clear_label_cache()
    gc.collect()
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        names = list(active)
        for start in range(0, len(stream), CHUNK):
            shift = (start // CHUNK) % len(names)
            for name in names[shift:] + names[:shift]:
                draw = active[name]
                for fr in stream[start : start + CHUNK]:
                    t0 = time.perf_counter()
                    result = draw(frame, fr)
                    times[name].append(time.perf_counter() - t0)
                    del result
            gc.collect()
    finally:
        if gc_was_enabled:
            gc.enable()
    out = {}
    for name, ts in times.items():
        out[name] = (
            statistics.median(ts[:cold]) * 1e3,
            statistics.median(ts[cold:]) * 1e3 if ts[cold:] else None,
        )
    return out


def label_costs(font_size: int, count: int = 2000):
    """Microseconds per label put onto a plain RGBA surface: never seen before, and repeated.

    Also the cost of Pillow laying the same text out as a whole (what a label never seen before
    used to cost), for comparison.
    """
    from PIL import Image, ImageDraw

    font = utils.init_font(font_size=font_size)
    rng = np.random.default_rng(font_size)
    texts = [f"tid {1000 + i} {CLASS_NAMES[i % 80]} {rng.random():.2f}" for i in range(count)]
    image = Image.new("RGBA", (1920, 1080))
    colours = dict(text_color=(255, 255, 255, 255), bg_color=(230, 25, 75, 255))

    def put_all(batch):
        t0 = time.perf_counter()
        for i, text in enumerate(batch):
            if i % 50 == 0:  # a frame's worth of labels per surface
                draw = ImageDraw.Draw(image, "RGBA")
            utils.put_text(
                font=font, draw=draw, pos=((i * 389) % 1800, 40 + (i * 211) % 1000), text=text, **colours
            )
        return (time.perf_counter() - t0) / len(batch) * 1e6

    utils.clear_label_cache()
    put_all(texts[:50])  # the glyphs themselves, once
    new = put_all(texts[50:])
    # The most recent labels again, as many as the tile cache surely still holds.
    repeated = put_all(texts[-150:])
    t0 = time.perf_counter()
    for text in texts[:500]:
        utils._render_whole(font, text)
    whole = (time.perf_counter() - t0) / 500 * 1e6
    return new, repeated, whole


def test_build() -> bool:
    """True when the extension was built with the test kernels, which also check every composite."""
    try:
        from lumra_sdk.visualize import _pixel_kernels  # noqa: F401
    except ImportError:
        return False
    return True


def fmt(v, digits=2):
    return "-" if v is None else f"{v:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="fewer frames, 768x576 only")
    parser.add_argument("--steady", type=int, default=200, help="frames after the cold ones (default 200)")
    args = parser.parse_args()
    sizes = SIZES[:1] if args.quick else SIZES
    steady = 50 if args.quick else args.steady

    print(
        f"# Streams: {platform.python_implementation()} {platform.python_version()}, "
        f"{platform.machine()}, {os.cpu_count()} cores; supervision {sv.__version__ if sv else '-'}"
    )
    if test_build():
        print(
            "# NOTE: a test build (VIZ_TEST_KERNELS=ON) checks the whole overlay after every frame; "
            "measure a plain Release build"
        )
    print()
    print(
        "| stream | frame | objects | floor | lumra cold | lumra steady | sv cold | sv steady "
        "| opencv steady | x sv cold | x sv steady |"
    )
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    goals = []
    for w, h in sizes:
        font_size = text_size(h)
        renderer = viz_object.VizObjectDraw(None, BORDER_THICKNESS, font_size)
        image = np.random.default_rng(w).integers(0, 256, (h, w, 3), dtype=np.uint8)
        # 0 objects: the frame-in, frame-out cost alone.
        empty = make_stream("detections", w, h, 0, COLD_FRAMES + steady, seed=1)
        drawers = {"floor": lambda img, fr: img.copy(), "lumra": module_drawer("detections", renderer)}
        r = run_stream(image, empty, drawers, COLD_FRAMES)
        floor = r["floor"][1]
        x_floor = ratio(r["lumra"][1], floor)
        print(
            f"| (none) | {w}x{h} | 0 | {fmt(floor)} | {fmt(r['lumra'][0])} | {fmt(r['lumra'][1])} "
            f"| | | | | {fmt(x_floor)}x floor |"
        )
        goals.append(
            (
                f"{w}x{h} 0 objects: within 1.5x of frame.copy()",
                x_floor is not None and x_floor <= 1.5,
                f"{fmt(x_floor)}x",
            )
        )
        for kind in STREAMS:
            for n in COUNTS:
                stream = make_stream(kind, w, h, n, COLD_FRAMES + steady, seed=n * 7 + w)
                drawers = {
                    "floor": lambda img, fr: img.copy(),
                    "lumra": module_drawer(kind, renderer),
                    "sv": peer_drawer(kind, font_size),
                    "opencv": opencv_drawer(kind, font_size),
                }
                r = run_stream(image, stream, drawers, COLD_FRAMES)
                lc, ls = r["lumra"]
                sc, ss = r.get("sv", (None, None))
                xc, xs = ratio(sc, lc), ratio(ss, ls)
                print(
                    f"| {kind} | {w}x{h} | {n} | {fmt(r['floor'][1])} | {fmt(lc)} | {fmt(ls)} | {fmt(sc)} "
                    f"| {fmt(ss)} | {fmt(r['opencv'][1])} | {fmt(xc)} | {fmt(xs)} |",
                    flush=True,
                )
                if xc is not None:
                    worst = min(xc, xs)
                    want = TRACKS_GOAL if kind == "tracks" and (w, h) in TRACKS_GOAL_SIZES else 1.5
                    goals.append(
                        (
                            f"{kind} {w}x{h} {n} objects: >= {want:g}x supervision",
                            worst >= want,
                            f"{fmt(worst)}x",
                        )
                    )
    print()
    print("| text size | new label, us | repeated label, us | Pillow's whole-text layout alone, us |")
    print("|---:|---:|---:|---:|")
    for size in sorted({text_size(h) for _, h in sizes}):
        new, repeated, whole = label_costs(size)
        print(f"| {size} | {new:.1f} | {repeated:.1f} | {whole:.1f} |")
    print()
    print("Goals (reported, not asserted):")
    for text, met, figure in goals:
        print(f"- {'met   ' if met else 'MISSED'} {text} ({figure})")
    print()
    print("label caches after the run (bytes):", utils.label_cache_bytes())


if __name__ == "__main__":
    sys.exit(main())
