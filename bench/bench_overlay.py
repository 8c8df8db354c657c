"""Per-frame cost of draw_detections / draw_tracks next to the alternatives.

Run from the project root, with the extension built into src/:

    PYTHONPATH=src python bench/bench_overlay.py            # full run, 1 to 2 minutes
    PYTHONPATH=src python bench/bench_overlay.py --quick    # a fast look, about 30 seconds

The peer needs the benchmark extra (`pip install -e .[bench]`, or just
`pip install supervision`); without it that column shows "-".

For every frame size (1280x720, 1920x1080, 3840x2160) and object count (0, 10,
100; labels on; tracks carry traces of 5 points) it times, in one run and
interleaved round by round so that machine noise hits all of them alike (each
frame size in a child process of its own, as one video stream would run):

    floor     frame.copy(), the least any frame-in, frame-out call must do
    general   the module's call-by-call pipeline (forced by a cv2 stand-in)
    fast      the module as called normally (native overlay fast path)
    cold      the fast path with the label cache emptied before every frame
    peer      supervision's box + label (+ trace) annotators on a frame copy
    opencv    cv2.rectangle + cv2.putText (+ cv2.polylines) on a frame copy

Figures are medians of per-frame wall times in milliseconds, with the ratio
to the floor; every contender draws the same records on the same frame. Then: the extra memory one frame needs (the high-water mark of
resident memory above what the process held before the call, measured in a
child process that maps every large buffer fresh), long traces drawn through
Pillow's surface natively against its Python methods, and the cost of one label.
The goals at the end are reported, never asserted.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import types
from collections.abc import Callable
from dataclasses import dataclass, field

import cv2
import numpy as np
from PIL import Image, ImageDraw

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import utils, viz_object

try:
    import supervision as sv
except ImportError:  # the benchmark extra is not installed
    sv = None

SIZES = [(1280, 720), (1920, 1080), (3840, 2160)]
COUNTS = [0, 10, 100]
KINDS = ["detections", "tracks"]
TRACE_POINTS = 5
CLASS_NAMES = ["person", "car", "bicycle", "truck", "bus", "dog", "traffic light", "backpack"]
BORDER_THICKNESS = 2
LEAD_IN, TIMED = 3, 3  # calls per contender and round: untimed, then timed
FONT_SIZE = 15


# --- scenes -------------------------------------------------------------------


def make_records(w: int, h: int, n: int, seed: int) -> list[dict]:
    """n object records with boxes inside the frame and traces of TRACE_POINTS boxes."""
    rng = np.random.default_rng(seed)
    records = []
    for i in range(n):
        bw, bh = rng.uniform(0.04, 0.2) * w, rng.uniform(0.06, 0.3) * h
        x, y = rng.uniform(0, w - bw), rng.uniform(0, h - bh)
        dx, dy = rng.uniform(-0.01, 0.01, 2) * (w, h)
        trace = [
            [float(x - k * dx), float(y - k * dy), float(bw), float(bh)]
            for k in range(TRACE_POINTS - 1, -1, -1)
        ]
        class_id = int(rng.integers(0, len(CLASS_NAMES)))
        records.append(
            {
                KEY.TLWH: [float(x), float(y), float(bw), float(bh)],
                KEY.TID: 100 + i,
                KEY.CLASS_ID: class_id,
                KEY.LABEL: CLASS_NAMES[class_id],
                KEY.SCORE: float(rng.uniform(0.3, 1.0)),
                KEY.TRACE: trace,
            }
        )
    return records


def label_of(kind: str, record: dict) -> str:
    """The label text the module draws for a record with each entry point's switches."""
    if kind == "detections":
        return f"{record[KEY.CLASS_ID]} {record[KEY.LABEL]} {float(record[KEY.SCORE]):.2f}"
    return f"tid {record[KEY.TID]} {record[KEY.LABEL]}"


def general_path_cv2(real_cv2):
    """A stand-in for cv2 with the same functions: binding it as the module's
    `cv2` makes the entry points take their call-by-call path."""
    wrapper = types.ModuleType("cv2_wrapper")
    wrapper.cvtColor = lambda *a, **k: real_cv2.cvtColor(*a, **k)
    wrapper.COLOR_BGR2RGBA = real_cv2.COLOR_BGR2RGBA
    wrapper.COLOR_RGBA2BGR = real_cv2.COLOR_RGBA2BGR
    return wrapper


def module_call(kind: str, renderer, frame, records) -> Callable[[], np.ndarray]:
    if kind == "detections":
        return lambda: renderer.draw_detections(frame, records, random_color=True)
    return lambda: renderer.draw_tracks(
        frame, records, random_color=True, show_track_id=True, trace_len_limit=TRACE_POINTS
    )


def forced_general(call):
    general_cv2 = general_path_cv2(viz_object.cv2)

    def run():
        real = viz_object.cv2
        viz_object.cv2 = general_cv2
        try:
            return call()
        finally:
            viz_object.cv2 = real

    return run


def clear_label_cache():
    utils.clear_label_cache()


def opencv_call(kind: str, frame, records):
    """Hand-written OpenCV drawing: opaque boxes, filled label boxes, text, polylines."""
    font, scale, thick = cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1
    items = []
    for r in records:
        x, y, bw, bh = r[KEY.TLWH]
        colour = tuple(int(c) for c in np.random.default_rng(r[KEY.TID]).integers(0, 256, 3))
        pts = None
        if kind == "tracks":
            pts = np.array([[int(t[0] + t[2] / 2), int(t[1] + t[3] / 2)] for t in r[KEY.TRACE]], np.int32)
        items.append(((int(x), int(y)), (int(x + bw), int(y + bh)), colour, label_of(kind, r), pts))

    def run():
        out = frame.copy()
        for p1, p2, colour, text, pts in items:
            cv2.rectangle(out, p1, p2, colour, BORDER_THICKNESS)
            (tw, th), base = cv2.getTextSize(text, font, scale, thick)
            top = max(p1[1] - th - base - 2, 0)
            cv2.rectangle(out, (p1[0], top), (p1[0] + tw + 4, top + th + base + 2), colour, -1)
            cv2.putText(
                out, text, (p1[0] + 2, top + th + 1), font, scale, (255, 255, 255), thick, cv2.LINE_AA
            )
            if pts is not None:
                cv2.polylines(out, [pts], False, colour, BORDER_THICKNESS)
        return out

    return run


def peer_call(kind: str, frame, records):
    """supervision's box, label and (for tracks) trace annotators on a frame copy."""
    if sv is None:
        return None
    boxes = sv.BoxAnnotator(thickness=BORDER_THICKNESS)
    labels = sv.LabelAnnotator()
    labels_text = [label_of(kind, r) for r in records]
    if kind == "detections":
        xyxy = np.array([[x, y, x + w, y + h] for x, y, w, h in (r[KEY.TLWH] for r in records)], float)
        detections = sv.Detections(
            xyxy=xyxy.reshape(-1, 4),
            confidence=np.array([r[KEY.SCORE] for r in records], float),
            class_id=np.array([r[KEY.CLASS_ID] for r in records], int),
        )

        def run():
            out = frame.copy()
            boxes.annotate(out, detections)
            labels.annotate(out, detections, labels=labels_text)
            return out

        return run

    lookup = sv.ColorLookup.TRACK
    boxes = sv.BoxAnnotator(thickness=BORDER_THICKNESS, color_lookup=lookup)
    labels = sv.LabelAnnotator(color_lookup=lookup)
    traces = sv.TraceAnnotator(trace_length=TRACE_POINTS, thickness=BORDER_THICKNESS, color_lookup=lookup)
    # One detection set per trace step, fed in turn, so that the annotator's
    # own history always holds TRACE_POINTS distinct positions per track.
    steps = []
    for k in range(TRACE_POINTS):
        xyxy = np.array([[x, y, x + w, y + h] for x, y, w, h in (r[KEY.TRACE][k] for r in records)], float)
        steps.append(
            sv.Detections(
                xyxy=xyxy.reshape(-1, 4),
                class_id=np.array([r[KEY.CLASS_ID] for r in records], int),
                tracker_id=np.array([r[KEY.TID] for r in records], int),
            )
        )
    state = {"k": 0}

    def run():
        detections = steps[state["k"] % TRACE_POINTS]
        state["k"] += 1
        out = frame.copy()
        boxes.annotate(out, detections)
        labels.annotate(out, detections, labels=labels_text)
        traces.annotate(out, detections)
        return out

    return run


# --- timing -----------------------------------------------------------------


@dataclass
class Contender:
    name: str
    call: Callable[[], object] | None
    before: Callable[[], None] | None = None  # untimed, before every timed call
    times: list[float] = field(default_factory=list)

    def median_ms(self) -> float | None:
        return statistics.median(self.times) * 1e3 if self.times else None


def time_interleaved(contenders: list[Contender], budget_s: float, min_rounds: int, max_rounds: int):
    """Rounds of one call per contender, the starting contender rotating each round."""
    active = [c for c in contenders if c.call is not None]
    for c in active:  # warm up: label cache, overlay buffers, annotator state
        for _ in range(TRACE_POINTS):
            if c.before:
                c.before()
            c.call()
    gc.collect()
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        deadline = time.perf_counter() + budget_s
        rounds = 0
        while rounds < min_rounds or (rounds < max_rounds and time.perf_counter() < deadline):
            shift = rounds % len(active)
            for c in active[shift:] + active[:shift]:
                # A short burst per contender: the untimed calls absorb the
                # state of caches and allocator that the previous contender
                # left (the general path's ~22 bytes a pixel of short-lived
                # buffers slow whatever runs next for several frames).
                for i in range(LEAD_IN + TIMED):
                    if c.before:
                        c.before()
                    t0 = time.perf_counter()
                    result = c.call()
                    t1 = time.perf_counter()
                    del result
                    if i >= LEAD_IN:
                        c.times.append(t1 - t0)
            rounds += 1
    finally:
        if gc_was_enabled:
            gc.enable()
    return rounds


def timing_child(size: str, budget: float, min_rounds: int, max_rounds: int):
    """Times every configuration of one frame size; prints one JSON line per row."""
    w, h = (int(v) for v in size.split("x"))
    renderer = viz_object.VizObjectDraw(None, BORDER_THICKNESS, FONT_SIZE)
    frame = np.random.default_rng(w * h).integers(0, 256, (h, w, 3), dtype=np.uint8)
    configs = []
    for kind in KINDS:
        for n in COUNTS:
            records = make_records(w, h, n, seed=n + w)
            fast = module_call(kind, renderer, frame, records)
            configs.append(
                (
                    kind,
                    n,
                    [
                        Contender("floor", frame.copy),
                        Contender("general", forced_general(fast)),
                        Contender("fast", fast),
                        Contender("cold", fast if n else None, before=clear_label_cache),
                        Contender("peer", peer_call(kind, frame, records)),
                        Contender("opencv", opencv_call(kind, frame, records)),
                    ],
                )
            )
    # Everything once before any timing: the allocator settles its thresholds
    # on the largest buffers it has seen, whichever configuration comes first.
    for _, _, contenders in configs:
        for c in contenders:
            if c.call is not None:
                c.call()
    for kind, n, contenders in configs:
        rounds = time_interleaved(contenders, budget, min_rounds, max_rounds)
        row = {"kind": kind, "size": size, "objects": n, "rounds": rounds}
        row.update({c.name: c.median_ms() for c in contenders})
        print(json.dumps(row), flush=True)


def run_timings(args):
    """One child process per frame size, as a process handling one video stream would be:
    the allocator's state then depends on that frame size alone."""
    rows = []
    env = dict(os.environ)
    # NumPy's BLAS threads spin for a while after import; no contender uses
    # BLAS, so keep them from competing with the timed calls.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    for w, h in SIZES:
        command = [
            sys.executable,
            os.path.abspath(__file__),
            "--timing-child",
            f"{w}x{h}",
            str(args.budget),
            str(args.min_rounds),
            str(args.max_rounds),
        ]
        with subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env) as child:
            for line in child.stdout:
                row = json.loads(line)
                rows.append(row)
                print_row(row, flush=True)
        if child.returncode:
            raise SystemExit(f"timing child for {w}x{h} failed ({child.returncode})")
    size_order = [f"{w}x{h}" for w, h in SIZES]
    rows.sort(key=lambda r: (KINDS.index(r["kind"]), size_order.index(r["size"]), r["objects"]))
    print("\nSorted by kind:")
    print_header()
    for row in rows:
        print_row(row)
    return rows


COLUMNS = ["general", "fast", "cold", "peer", "opencv"]


def print_header():
    print(
        f"\n{'':10} {'size':>9} {'objs':>4} {'floor':>6} |"
        + "".join(f" {name:>15}" for name in COLUMNS)
        + f" | {'gen/fast':>8} {'peer/fast':>9} {'rounds':>6}"
    )
    print(
        f"{'':10} {'':>9} {'':>4} {'ms':>6} |"
        + "".join(f" {'ms (x floor)':>15}" for _ in COLUMNS)
        + f" | {'':>8} {'':>9} {'':>6}"
    )


def cell(ms, floor):
    if ms is None:
        return f" {'-':>15}"
    return f" {ms:8.2f} ({ms / floor:4.1f}x)" if ms / floor < 99.95 else f" {ms:8.2f} ({ms / floor:4.0f}x)"


def print_row(row, flush=False):
    floor = row["floor"]
    ratio = lambda a, b: f"{row[a] / row[b]:.1f}x" if row[a] and row[b] else "-"  # noqa: E731
    print(
        f"{row['kind']:10} {row['size']:>9} {row['objects']:>4} {floor:6.2f} |"
        + "".join(cell(row[name], floor) for name in COLUMNS)
        + f" | {ratio('general', 'fast'):>8} {ratio('peer', 'fast'):>9} {row['rounds']:>6}",
        flush=flush,
    )


# --- memory -----------------------------------------------------------------

MEMORY_CONTENDERS = ["floor", "general", "fast (first frame)", "fast", "peer", "opencv"]


def _status_kib(field_name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(field_name)


def _peak_extra_bytes(call):
    """High-water mark of resident memory during `call`, above the level before it."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    before = _status_kib("VmRSS")
    result = call()
    peak = _status_kib("VmHWM")
    del result
    return (peak - before) * 1024


def memory_child():
    """Runs in a child process; prints one JSON line per (size, contender)."""
    renderer = viz_object.VizObjectDraw(None, BORDER_THICKNESS, FONT_SIZE)
    for w, h in SIZES:
        frame = np.random.default_rng(1).integers(0, 256, (h, w, 3), dtype=np.uint8)
        records = make_records(w, h, 10, seed=3)
        fast = module_call("detections", renderer, frame, records)
        calls = {
            "floor": frame.copy,
            "general": forced_general(fast),
            "fast (first frame)": fast,
            "fast": fast,
            "peer": peer_call("detections", frame, records),
            "opencv": opencv_call("detections", frame, records),
        }
        for name in MEMORY_CONTENDERS:
            call = calls[name]
            if call is None:
                continue
            if name != "fast (first frame)":
                for _ in range(3):
                    call()
            peak = min(_peak_extra_bytes(call) for _ in range(1 if name == "fast (first frame)" else 3))
            print(json.dumps({"size": f"{w}x{h}", "pixels": w * h, "name": name, "bytes": peak}), flush=True)


def run_memory():
    env = dict(os.environ)
    # Serve every allocation of 64 KiB or more from its own fresh mapping and
    # give it back on free, so that resident memory follows the live buffers.
    env["MALLOC_MMAP_THRESHOLD_"] = str(64 * 1024)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--memory-child"],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    table = {}
    for line in out.stdout.splitlines():
        item = json.loads(line)
        table.setdefault(item["size"], {"pixels": item["pixels"]})[item["name"]] = item["bytes"]
    print(
        "\nExtra memory per frame, detections, 10 objects: peak resident bytes above the level "
        "before the call, result included (MiB, bytes per pixel)"
    )
    print(f"{'size':>9} |" + "".join(f" {name:>20}" for name in MEMORY_CONTENDERS))
    for size, row in table.items():
        px = row["pixels"]
        cells = "".join(
            f" {row[n] / 2**20:8.1f} ({row[n] / px:5.2f}/px)" if n in row else f" {'-':>20}"
            for n in MEMORY_CONTENDERS
        )
        print(f"{size:>9} |{cells}")
    return table


# --- Pillow's surface methods ------------------------------------------------

LONG_TRACE_POINTS, LONG_TRACE_TRACKS = 30, 100


def through_python(method):
    def call(self, *args, **kwargs):
        return method(self, *args, **kwargs)

    return call


def surface_methods_through_python(call):
    """`call` with ImageDraw's line/rectangle/ellipse wrapped, so that the module
    draws through Pillow's Python methods instead of their core object."""
    names = ("line", "rectangle", "ellipse")
    originals = {name: getattr(ImageDraw.ImageDraw, name) for name in names}

    def run():
        for name, method in originals.items():
            setattr(ImageDraw.ImageDraw, name, through_python(method))
        try:
            return call()
        finally:
            for name, method in originals.items():
                setattr(ImageDraw.ImageDraw, name, method)

    return run


def run_surface_routes(args):
    """draw_tracks with long traces: Pillow's surface driven natively against its Python methods."""
    w, h = 1920, 1080
    renderer = viz_object.VizObjectDraw(None, BORDER_THICKNESS, FONT_SIZE)
    frame = np.random.default_rng(w * h).integers(0, 256, (h, w, 3), dtype=np.uint8)
    rng = np.random.default_rng(30)
    records = []
    for i in range(LONG_TRACE_TRACKS):
        bw, bh = rng.uniform(0.03, 0.1) * w, rng.uniform(0.06, 0.2) * h
        x, y = rng.uniform(0, w - bw), rng.uniform(0, h - bh)
        steps = rng.normal(0, 6, (LONG_TRACE_POINTS, 2)).cumsum(axis=0)
        trace = [[float(x + dx), float(y + dy), float(bw), float(bh)] for dx, dy in steps]
        records.append({KEY.TLWH: trace[-1], KEY.TID: i, KEY.LABEL: "person", KEY.TRACE: trace})
    print(
        f"\n{LONG_TRACE_TRACKS} tracks with {LONG_TRACE_POINTS}-point traces at {w}x{h} "
        f"({LONG_TRACE_TRACKS * (LONG_TRACE_POINTS - 1)} segments a frame), ms a frame:"
    )
    print(f"  {'labels':8} {'native surface calls':>22} {'Pillow methods':>16} {'methods/native':>15}")
    for show_label in (False, True):
        call = functools.partial(
            renderer.draw_tracks,
            frame,
            records,
            random_color=True,
            show_label=show_label,
            trace_len_limit=LONG_TRACE_POINTS,
        )
        contenders = [Contender("native", call), Contender("methods", surface_methods_through_python(call))]
        time_interleaved(contenders, args.budget, args.min_rounds, args.max_rounds)
        native, methods = (c.median_ms() for c in contenders)
        print(f"  {'on' if show_label else 'off':8} {native:22.2f} {methods:16.2f} {methods / native:14.2f}x")


# --- labels -----------------------------------------------------------------


def run_labels(args):
    """Cost of one label among a frame's 200 on a 1920x1080 overlay: cached, uncached, and Pillow's own text()."""
    overlay = Image.new("RGBA", (1920, 1080), (255, 255, 255, 0))
    draw = ImageDraw.Draw(overlay, "RGBA")
    font = utils.init_font(font_size=FONT_SIZE)
    texts = [f"{i % 80} {CLASS_NAMES[i % len(CLASS_NAMES)]} {(i % 100) / 100:.2f}" for i in range(200)]
    positions = [(50 + (i * 97) % 1800, 40 + (i * 53) % 1000) for i in range(200)]
    bg = (230, 25, 75, 255)

    def put_all():
        # One surface a pass, as one frame's labels get: a surface keeps its
        # labels apart from every label placed on it before.
        frame_draw = ImageDraw.Draw(overlay, "RGBA")
        for text, pos in zip(texts, positions):
            utils.put_text(
                font=font,
                draw=frame_draw,
                pos=pos,
                text=text,
                text_color=utils.DEFAULT_LABEL_COLOR,
                show_bg=True,
                bg_thickness=-1,
                bg_color=bg,
            )

    def pillow_text():
        for text, pos in zip(texts, positions):
            box = draw.textbbox(pos, text, font=font, anchor="lb")
            draw.rectangle(box, fill=bg)
            draw.text(pos, text, fill=utils.DEFAULT_LABEL_COLOR, font=font, anchor="lb")

    contenders = [
        Contender("put_text, cached", put_all),
        Contender("put_text, uncached", put_all, before=clear_label_cache),
        Contender("Pillow textbbox + rectangle + text", pillow_text),
    ]
    time_interleaved(contenders, args.budget, args.min_rounds, args.max_rounds)
    print(f"\nOne label (text and filled background) on a 1920x1080 RGBA overlay, font size {FONT_SIZE}:")
    for c in contenders:
        print(f"  {c.name:36} {c.median_ms() / len(texts) * 1e3:7.1f} us per label")
    return {c.name: c.median_ms() / len(texts) for c in contenders}


# --- goals ------------------------------------------------------------------


def print_goals(rows, memory):
    def find(kind, size, n):
        return next(r for r in rows if r["kind"] == kind and r["size"] == size and r["objects"] == n)

    print("\nCost per object at 1920x1080, (100 objects - 0 objects) / 100:")
    for kind in KINDS:
        r0, r100 = find(kind, "1920x1080", 0), find(kind, "1920x1080", 100)
        per = {
            name: (r100[name] - r0[name]) / 100 * 1e3
            for name in ("general", "fast", "peer", "opencv")
            if r100[name] is not None and r0[name] is not None
        }
        print(f"  {kind:10} " + "  ".join(f"{name} {us:6.1f} us" for name, us in per.items()))

    print("\nGoals (1920x1080)")
    for kind in KINDS:
        r = find(kind, "1920x1080", 10)
        speedup = r["general"] / r["fast"]
        print(
            f"  {kind:10} 10 objects: fast path >= 5x faster than general: {speedup:.1f}x "
            f"-> {'met' if speedup >= 5 else 'NOT met'}"
        )
        for n in (10, 100):
            r = find(kind, "1920x1080", n)
            if r["peer"] is None:
                print(f"  {kind:10} {n:3} objects: faster than the peer: peer not installed")
                continue
            ratio = r["peer"] / r["fast"]
            print(
                f"  {kind:10} {n:3} objects: fast path faster than the peer: peer/fast {ratio:.2f}x "
                f"-> {'met' if ratio > 1 else 'NOT met'}"
            )
        r = find(kind, "1920x1080", 0)
        ratio = r["fast"] / r["floor"]
        print(
            f"  {kind:10}   0 objects: fast path within 2x of frame.copy(): {ratio:.2f}x "
            f"-> {'met' if ratio <= 2 else 'NOT met'}"
        )
    if memory:
        for size, row in memory.items():
            # overlay (4 bytes a pixel) + result (3), with 1% for labels and bookkeeping
            per_px = row["fast (first frame)"] / row["pixels"], row["fast"] / row["pixels"]
            print(
                f"  {size:>9}: extra memory of the fast path <= overlay + result (7 bytes/pixel): "
                f"first frame {per_px[0]:.2f}, later frames {per_px[1]:.2f} "
                f"-> {'met' if max(per_px) <= 7 * 1.01 else 'NOT met'}"
            )


def machine():
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    import PIL

    return (
        f"{time.strftime('%Y-%m-%d %H:%M')}  CPU: {model}, {os.cpu_count()} logical CPUs  "
        f"Python {platform.python_version()}  NumPy {np.__version__}  Pillow {PIL.__version__}  "
        f"OpenCV {cv2.__version__}  supervision {sv.__version__ if sv else 'not installed'}"
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short time budget per configuration")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory table")
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--timing-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_child:
        memory_child()
        return
    if args.timing_child:
        size, budget, min_rounds, max_rounds = args.timing_child
        timing_child(size, float(budget), int(min_rounds), int(max_rounds))
        return
    args.budget, args.min_rounds, args.max_rounds = (0.2, 2, 50) if args.quick else (2.5, 5, 300)
    print(machine())
    print_header()
    rows = run_timings(args)
    memory = None if args.no_memory else run_memory()
    run_surface_routes(args)
    run_labels(args)
    print_goals(rows, memory)


if __name__ == "__main__":
    main()
