"""Shapes far larger than the image, next to Pillow's own drawing and to the same shapes inside it.

Run from the project root, with the extension built into src/:

    PYTHONPATH=src python bench/bench_huge_shapes.py           # about 10 seconds
    PYTHONPATH=src python bench/bench_huge_shapes.py --slow    # adds Pillow at 10**6 (half a minute or more)

On a 64x48 RGBA surface it times, interleaved round by round, the module's
represent_point (a filled dot as wide as twice its thickness) and Pillow's
ImageDraw.ellipse with the same box and colours, and the module's
represent_circle with an outline about the image. Figures are medians in
milliseconds; Pillow's column is "-" where one call would take too long.

A second table draws whole frames (draw_detections, draw_tracks on a 64x48
frame) with a box, a circle and a trace whose coordinates reach the command
line's limit (+-16 777 216 px), next to the same shape inside the frame.
A circle whose bounding square reaches past 2**24 reaches Pillow as an
ellipse a pixel or two out of round (its ints pass through a C float there);
"circle, its edge across" and "circle 1e9 tall, as floats" time those.
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from PIL import Image, ImageDraw

from lumra_sdk.visualize import viz_object

SIZE = (64, 48)
COLOUR = (0, 90, 200, 120)
RENDERER = viz_object.VizObjectDraw((255, 0, 0, 255), 2, 12)


def dot_box(t: int) -> tuple[int, int, int, int]:
    # represent_point(draw, [10, 10, 20, 20], thickness=t): radius t about (20 - t + t // 2, same).
    c = 20 - t + t // 2
    return (c - t, c - t, c + t, c + t)


def module_dot(t):
    def run(draw):
        RENDERER.represent_point(draw, [10, 10, 20, 20], outline_color=COLOUR, thickness=t)

    return run


def pillow_dot(t):
    box = dot_box(t)

    def run(draw):
        draw.ellipse(box, fill=COLOUR, outline=COLOUR, width=t)

    return run


def module_ring(r, width):
    def run(draw):
        RENDERER.represent_circle(draw, [-r // 2, -r // 2, r, r], outline_color=COLOUR, thickness=width)

    return run


def time_interleaved(contenders, rounds):
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, call in contenders.items():
            draw = ImageDraw.Draw(Image.new("RGBA", SIZE, (9, 9, 9, 0)), "RGBA")
            start = time.perf_counter()
            call(draw)
            times[name].append((time.perf_counter() - start) * 1e3)
    return {name: statistics.median(v) for name, v in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slow", action="store_true", help="also time Pillow's ellipse at 10**6 (once)")
    parser.add_argument("--limit-only", action="store_true", help="only the table of shapes at the limit")
    parser.add_argument("--rounds", type=int, default=15, help="rounds of the table of shapes at the limit")
    args = parser.parse_args()
    if args.limit_only:
        limit_table(args.rounds)
        return

    print(f"{'shape':<32} {'module ms':>10} {'Pillow ms':>10} {'Pillow/module':>14}")
    rows = [
        (f"dot, thickness {t}", module_dot(t), pillow_dot(t), 15) for t in (10**3, 10**4, 10**5, 3 * 10**5)
    ]
    rows += [
        (f"dot, thickness 10**{e}", module_dot(10**e), pillow_dot(10**e) if args.slow and e == 6 else None, 1)
        for e in (6, 8, 9)
    ]
    rows += [(f"circle r 10**6, outline {w}", module_ring(10**6, w), None, 1) for w in (2, 10**5)]
    for name, ours, theirs, rounds in rows:
        contenders = {"module": ours} | ({"pillow": theirs} if theirs else {})
        medians = time_interleaved(contenders, rounds if theirs else 15)
        pillow = medians.get("pillow")
        ratio = f"{pillow / medians['module']:.0f}x" if pillow else "-"
        pillow_cell = f"{pillow:.3f}" if pillow else "-"
        print(f"{name:<32} {medians['module']:>10.3f} {pillow_cell:>10} {ratio:>14}", flush=True)
    limit_table(args.rounds)


LIMIT = 16_777_216
KEY = viz_object.KEY
FRAME = np.zeros((SIZE[1], SIZE[0], 3), np.uint8)


def frame_call(method, records, **kwargs):
    renderer = viz_object.VizObjectDraw((255, 0, 0, 255), 1, 12)

    def run():
        getattr(renderer, method)(FRAME, records, show_label=False, **kwargs)

    return run


def trace(points):
    return [{KEY.TLWH: [20, 20, 10, 10], KEY.TID: 1, KEY.TRACE: [[x - 5, y - 5, 10, 10] for x, y in points]}]


def circle_call(tlwh):
    renderer = viz_object.VizObjectDraw((255, 0, 0, 255), 1, 12)

    def run():
        renderer.draw_objects(
            ImageDraw.Draw(Image.new("RGBA", SIZE), "RGBA"),
            [{KEY.TLWH: tlwh}],
            border_type="circle",
            show_label=False,
        )

    return run


# (shape, inside the frame, reaching the limit)
LIMIT_ROWS = [
    (
        "box, tall",
        frame_call("draw_detections", [{KEY.TLWH: [10, 5, 10, 30]}]),
        frame_call("draw_detections", [{KEY.TLWH: [10, -LIMIT, 10, 2 * LIMIT]}]),
    ),
    (
        "box, wide and tall",
        frame_call("draw_detections", [{KEY.TLWH: [5, 5, 50, 30]}]),
        frame_call("draw_detections", [{KEY.TLWH: [-LIMIT, -LIMIT, 2 * LIMIT, 2 * LIMIT]}]),
    ),
    ("circle, its top in the frame", circle_call([0, 0, 10, 30]), circle_call([0, 0, 10, LIMIT])),
    ("circle, its edge across", circle_call([0, 20, 10, 30]), circle_call([0, 20, 10, LIMIT])),
    ("circle 1e9 tall, as floats", circle_call([0, 20, 10, 30]), circle_call([0.0, 20.0, 10.0, 1e9])),
    # Boxes whose circle keeps its bounding square within +-2**24, where Pillow reads every int exactly.
    ("circle 16e6 tall, edge across", circle_call([0, 20, 10, 30]), circle_call([0, 20, 10, 16_000_000])),
    (
        "circle 16e6 wide, edge across",
        circle_call([0, 20, 30, 10]),
        circle_call([-16_000_000, 24, 16_000_000, 10]),
    ),
    (
        "trace segment, outside",
        frame_call("draw_tracks", trace([(10, 10), (50, 30)]), trace_len_limit=2),
        frame_call("draw_tracks", trace([(-LIMIT, -LIMIT), (-LIMIT, LIMIT)]), trace_len_limit=2),
    ),
    (
        "trace segment, across",
        frame_call("draw_tracks", trace([(10, 10), (50, 30)]), trace_len_limit=2),
        frame_call("draw_tracks", trace([(-LIMIT, -LIMIT // 3), (LIMIT, LIMIT // 3)]), trace_len_limit=2),
    ),
    (
        "track jumping 100 <-> 16e6",
        frame_call("draw_tracks", trace([(10 + 3 * (i % 2), 10) for i in range(10)]), trace_len_limit=10),
        frame_call(
            "draw_tracks", trace([(100, 20) if i % 2 else (LIMIT, 40) for i in range(10)]), trace_len_limit=10
        ),
    ),
]


def time_calls(contenders, rounds):
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, call in contenders.items():
            start = time.perf_counter()
            call()
            times[name].append((time.perf_counter() - start) * 1e3)
    return {name: statistics.median(v) for name, v in times.items()}


def limit_table(rounds):
    print()
    print(f"{'shape at +-16 777 216 px':<32} {'inside ms':>10} {'limit ms':>10} {'limit/inside':>13}")
    for name, inside, far in LIMIT_ROWS:
        medians = time_calls({"inside": inside, "far": far}, rounds)
        ratio = medians["far"] / medians["inside"]
        print(f"{name:<32} {medians['inside']:>10.3f} {medians['far']:>10.3f} {ratio:>12.1f}x", flush=True)


if __name__ == "__main__":
    main()
