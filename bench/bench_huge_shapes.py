"""Dots and circles far larger than the image, next to Pillow's own ellipse.

Run from the project root, with the extension built into src/:

    PYTHONPATH=src python bench/bench_huge_shapes.py           # about 10 seconds
    PYTHONPATH=src python bench/bench_huge_shapes.py --slow    # adds Pillow at 10**6 (half a minute or more)

On a 64x48 RGBA surface it times, interleaved round by round, the module's
represent_point (a filled dot as wide as twice its thickness) and Pillow's
ImageDraw.ellipse with the same box and colours, and the module's
represent_circle with an outline about the image. Figures are medians in
milliseconds; Pillow's column is "-" where one call would take too long.
"""

from __future__ import annotations

import argparse
import statistics
import time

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
    args = parser.parse_args()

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


if __name__ == "__main__":
    main()
