"""Per-frame cost of the shapes engine next to supervision's annotators.

Run from the project root with the extension installed:

    python bench/bench_shapes.py            # about a minute
    python bench/bench_shapes.py --quick    # a fast look
    python bench/bench_shapes.py obb        # only the named shapes

The peer needs the benchmark extra (`pip install .[bench]`).

On a 1920x1080 frame with 10 and 30 objects, every contender draws the same
objects in place onto its own copy of the same frame (the copy untimed), interleaved round by round so that
machine noise hits both alike; figures are medians of per-frame wall times in
milliseconds. The objects change every round (new masks, points and boxes), so
no cache can stand in for drawing.

    masks       full-frame boolean masks of 2-10 % of the frame each, filled
                at alpha 0.5 (MaskAnnotator)
    polygons    the outline of each mask, 2 px (PolygonAnnotator, which finds
                the outline from the mask; the engine is given the polygon a
                segmentation model writes)
    skeletons   17 COCO keypoints with scores, edges 2 px and points radius 4
                (EdgeAnnotator + VertexAnnotator)
    obb         the outlines of oriented boxes, opaque, in the class's colour
                (OrientedBoxAnnotator(thickness=2): cv2.drawContours, 8-connected,
                on the corners cut to integers, whose 2-px lines cover about as
                many pixels as a 3-px band, 45 000 on 10 boxes; the engine draws
                the band 3 px wide, round-joined, along the corners as given, so
                both draw the same pixels but for rounding at the band's edges)
    blur        boxes blurred by a 15-px square (BlurAnnotator(kernel_size=15),
                which is cv2.blur(box, (15, 15)) on each box's crop: the engine
                gives each pixel the mean of the same 15x15 square, reading the
                pixels around the box where the crop mirrors its own edge)
    pixelate    boxes pixelated in 20-px cells (PixelateAnnotator(pixel_size=20),
                which shrinks each box's crop 20 times with cv2.resize and blows
                it up again: the engine gives each cell the mean of its pixels,
                on a grid laid from the frame's corner)

The engine shares a frame's pixel work out over threads of its own when there is
enough of it (blur and pixelate up to eight, blending up to four); the peer's OpenCV calls run
as OpenCV runs them (cv2.blur and cv2.resize on one box at a time).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

# NumPy's BLAS threads spin between calls and take cores from both contenders; neither draws
# with BLAS. The setting only counts before NumPy is first imported.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from lumra_sdk.visualize import _shapes
from lumra_sdk.visualize.palette import get_rgba_color_with_palette_id

try:
    import supervision as sv
except ImportError:  # the benchmark extra is not installed
    sv = None

WIDTH, HEIGHT = 1920, 1080
COUNTS = [10, 30]
GOALS = {"masks": 3.0, "polygons": 2.0, "skeletons": 2.0, "obb": 2.0, "blur": 2.0, "pixelate": 2.0}


class Scene:
    """n objects of one frame: boxes, masks, their polygons, skeletons and oriented boxes."""

    def __init__(self, n: int, seed: int):
        rng = np.random.default_rng(seed)
        area = WIDTH * HEIGHT
        self.masks = np.zeros((n, HEIGHT, WIDTH), bool)
        self.polygons, boxes, obb, keypoints = [], [], [], []
        for i in range(n):
            share = rng.uniform(0.02, 0.10)
            a = np.sqrt(share * area / np.pi / rng.uniform(0.5, 2.0))
            b = share * area / np.pi / a
            cx, cy = rng.uniform(a, WIDTH - a), rng.uniform(min(b, HEIGHT / 2), max(HEIGHT - b, HEIGHT / 2))
            angle = rng.uniform(0, 180)
            m = np.zeros((HEIGHT, WIDTH), np.uint8)
            cv2.ellipse(m, (int(cx), int(cy)), (int(a), int(b)), angle, 0, 360, 1, -1)
            # A ragged edge, as a segmentation model's masks have.
            for _ in range(6):
                r = rng.uniform(0.1, 0.3) * min(a, b)
                t = rng.uniform(0, 2 * np.pi)
                cv2.circle(m, (int(cx + a * np.cos(t)), int(cy + b * np.sin(t))), int(r), 1, -1)
            self.masks[i] = m > 0
            contours, _ = cv2.findContours(m, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            self.polygons.append(max(contours, key=len).reshape(-1, 2).astype(np.float64))
            ys, xs = np.nonzero(m)
            boxes.append([xs.min(), ys.min(), xs.max() + 1, ys.max() + 1])
            corners = cv2.boxPoints(((cx, cy), (2 * a, 2 * b), angle))
            obb.append(corners)
            kp = np.stack([rng.uniform(cx - a / 2, cx + a / 2, 17), rng.uniform(cy - b, cy + b, 17)], axis=1)
            keypoints.append(kp)
        self.boxes = np.array(boxes, np.float32)
        self.obb = np.array(obb, np.float32)
        self.keypoints = np.array(keypoints, np.float32)
        self.scores = rng.uniform(0.2, 1.0, (n, 17)).astype(np.float32)
        self.class_ids = rng.integers(0, 8, n)
        self.colors = [get_rgba_color_with_palette_id(int(c)) for c in self.class_ids]
        if sv is not None:
            self.detections = sv.Detections(
                xyxy=self.boxes,
                mask=self.masks,
                class_id=self.class_ids,
                data={sv.config.ORIENTED_BOX_COORDINATES: self.obb},
            )


# --- the engine ---------------------------------------------------------------


def ours(kind: str, out: np.ndarray, s: Scene) -> np.ndarray:
    canvas = _shapes.Canvas(HEIGHT, WIDTH)
    if kind == "masks":
        for m, c in zip(s.masks, s.colors):
            canvas.mask(m, c, alpha=0.5)
    elif kind == "polygons":
        for p, c in zip(s.polygons, s.colors):
            canvas.polygon(p, c, thickness=2)
    elif kind == "skeletons":
        for kp, sc, c in zip(s.keypoints, s.scores, s.colors):
            canvas.keypoints(np.column_stack([kp, sc]), c, threshold=0.5, radius=4, thickness=2)
    elif kind == "obb":
        for corners, c in zip(s.obb, s.colors):
            canvas.oriented_box(corners, c, thickness=3)  # as many pixels as OpenCV's 2 px
    elif kind == "blur":
        for box in s.boxes:
            canvas.blur(box, kernel=15)
    elif kind == "pixelate":
        for box in s.boxes:
            canvas.pixelate(box, block=20)
    canvas.draw(out)
    return out


# --- the peer -----------------------------------------------------------------

_PEERS: dict = {}


def peer(kind: str, out: np.ndarray, s: Scene) -> np.ndarray:
    if not _PEERS:
        _PEERS.update(
            masks=[sv.MaskAnnotator(opacity=0.5)],
            polygons=[sv.PolygonAnnotator(thickness=2)],
            skeletons=[sv.EdgeAnnotator(thickness=2), sv.VertexAnnotator(radius=4)],
            obb=[sv.OrientedBoxAnnotator(thickness=2)],
            blur=[sv.BlurAnnotator(kernel_size=15)],
            pixelate=[sv.PixelateAnnotator(pixel_size=20)],
        )
    for annotator in _PEERS[kind]:
        if kind == "skeletons":
            # The same rule as the engine's threshold: points scored above 0.5.
            shown = s.scores > 0.5
            kp = sv.KeyPoints(
                xy=np.where(shown[..., None], s.keypoints, 0), keypoint_confidence=s.scores, visible=shown
            )
            out = annotator.annotate(out, kp)
        else:
            out = annotator.annotate(out, s.detections)
    return out


def timed(fn, kind: str, frame: np.ndarray, s: Scene) -> float:
    out = frame.copy()  # both draw in place, onto a frame of their own
    start = time.perf_counter()
    fn(kind, out, s)
    return (time.perf_counter() - start) * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("shapes", nargs="*", metavar="SHAPE", help=f"only these, of {', '.join(GOALS)} (all)")
    args = parser.parse_args()
    unknown = sorted(set(args.shapes) - set(GOALS))
    if unknown:
        parser.error(f"no such shape: {', '.join(unknown)}")
    rounds = 5 if args.quick else 15
    rng = np.random.default_rng(1)
    frame = rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    frame = cv2.GaussianBlur(frame, (0, 0), 3)  # a picture's smoothness, not noise
    print(f"{WIDTH}x{HEIGHT}, medians of {rounds} interleaved rounds, ms per frame")
    print(f"{'shape':<10} {'objects':>7} {'engine':>8} {'supervision':>12} {'ratio':>7} {'goal':>6}")
    kinds = args.shapes or list(GOALS)
    for n in COUNTS:
        scenes = [Scene(n, seed) for seed in range(4)]
        times = {(k, who): [] for k in kinds for who in ("ours", "peer")}
        for r in range(rounds + 1):
            s = scenes[r % len(scenes)]
            for k in kinds:
                t_ours = timed(ours, k, frame, s)
                t_peer = timed(peer, k, frame, s) if sv is not None else float("nan")
                if r:  # the first round warms up
                    times[k, "ours"].append(t_ours)
                    times[k, "peer"].append(t_peer)
        for k in kinds:
            mine, theirs = statistics.median(times[k, "ours"]), statistics.median(times[k, "peer"])
            ratio = theirs / mine
            mark = "ok" if ratio >= GOALS[k] else "MISS"
            print(f"{k:<10} {n:>7} {mine:>8.2f} {theirs:>12.2f} {ratio:>6.1f}x {GOALS[k]:>5.0f}x {mark}")


if __name__ == "__main__":
    main()
