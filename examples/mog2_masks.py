"""Real, noisy instance masks for trying the shapes drawing: OpenCV's MOG2
background subtractor run over a video, each moving blob one object.

    python examples/mog2_masks.py /usr/share/doc/opencv-doc/examples/data/vtest.avi out/

writes, for the first --frames frames:
    out/labels/NNNNNN.txt   YOLO segmentation labels (class 0, the blob's outline, normalised)
    out/results.json        COCO results: bbox, score and the mask as compressed RLE
    out/mots.txt            MOTS text: frame id class height width rle, ids kept by box overlap
    out/img1/NNNNNN.jpg     the frames themselves
"""

from __future__ import annotations

import argparse
import json
import os

import cv2
import numpy as np


def rle_counts(mask: np.ndarray) -> list[int]:
    """Run lengths of a mask in column-major order, zeros first (COCO's layout)."""
    flat = mask.reshape(-1, order="F").astype(bool)
    bounds = np.concatenate([[0], np.flatnonzero(flat[1:] != flat[:-1]) + 1, [flat.size]])
    counts = np.diff(bounds).tolist()
    return [0, *counts] if flat[0] else counts


def rle_text(counts: list[int]) -> str:
    """COCO's compressed text form of run lengths."""
    out = []
    for i, c in enumerate(counts):
        x = c - counts[i - 2] if i > 2 else c
        more = True
        while more:
            ch = x & 0x1F
            x >>= 5
            more = not ((x == 0 and not ch & 0x10) or (x == -1 and ch & 0x10))
            if more:
                ch |= 0x20
            out.append(chr(ch + 48))
    return "".join(out)


def iou(a, b) -> float:
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    w = max(0, min(ax + aw, bx + bw) - max(ax, bx))
    h = max(0, min(ay + ah, by + bh) - max(ay, by))
    inter = w * h
    return inter / (aw * ah + bw * bh - inter) if inter else 0.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("video")
    parser.add_argument("out")
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--min-area", type=int, default=400)
    args = parser.parse_args()
    for sub in ("labels", "img1"):
        os.makedirs(os.path.join(args.out, sub), exist_ok=True)
    capture = cv2.VideoCapture(args.video)
    subtractor = cv2.createBackgroundSubtractorMOG2(history=200, varThreshold=25, detectShadows=True)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (5, 5))
    coco, mots, previous, next_id = [], [], [], 1
    for number in range(1, args.frames + 1):
        ok, frame = capture.read()
        if not ok:
            break
        h, w = frame.shape[:2]
        cv2.imwrite(os.path.join(args.out, "img1", f"{number:06d}.jpg"), frame)
        foreground = subtractor.apply(frame)
        moving = cv2.morphologyEx((foreground == 255).astype(np.uint8), cv2.MORPH_OPEN, kernel)
        moving = cv2.morphologyEx(moving, cv2.MORPH_CLOSE, kernel)
        count, labels, stats, _ = cv2.connectedComponentsWithStats(moving)
        lines, current = [], []
        for i in range(1, count):
            x, y, bw, bh, area = (int(v) for v in stats[i])
            if area < args.min_area:
                continue
            mask = labels == i
            contours, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            contour = max(contours, key=len).reshape(-1, 2)
            if len(contour) < 3:
                continue
            score = round(float(min(1.0, area / (bw * bh) + 0.1 * np.sin(number + i))), 3)
            lines.append("0 " + " ".join(f"{px / w:.5f} {py / h:.5f}" for px, py in contour))
            text = rle_text(rle_counts(mask))
            coco.append(
                {
                    "image_id": number,
                    "category_id": 1,
                    "bbox": [x, y, bw, bh],
                    "score": score,
                    "segmentation": {"size": [h, w], "counts": text},
                }
            )
            best = max(previous, key=lambda p: iou(p[1], (x, y, bw, bh)), default=None)
            if (
                best is not None
                and iou(best[1], (x, y, bw, bh)) > 0.3
                and best[0] not in [c[0] for c in current]
            ):
                track = best[0]
            else:
                track, next_id = next_id, next_id + 1
            current.append((track, (x, y, bw, bh)))
            mots.append(f"{number} {2000 + track} 2 {h} {w} {text}")
        previous = current
        with open(os.path.join(args.out, "labels", f"{number:06d}.txt"), "w") as f:
            f.write("\n".join(lines) + ("\n" if lines else ""))
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(coco, f)
    with open(os.path.join(args.out, "mots.txt"), "w") as f:
        f.write("\n".join(mots) + "\n")
    print(f"{number} frames, {len(coco)} masks, {next_id - 1} tracks in {args.out}")


if __name__ == "__main__":
    main()
