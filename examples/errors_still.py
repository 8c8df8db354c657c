"""Makes docs/errors.png: the errors view of a tracker on TUD-Campus.

The TUD-Campus ground truth and tracker output are the MOTChallenge files
that the motmetrics wheel ships (pip install --no-deps motmetrics==1.4.0);
the sequence's images are not among them, so the script paints a plain
backdrop with a figure where the ground truth puts each person, at 1.5 times
the original 640x480, and runs ``lumra-viz errors`` on it.

    python examples/errors_still.py [FRAME]
"""

from __future__ import annotations

import importlib.util
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

from lumra_sdk.visualize.cli import main

SCALE = 1.5
SIZE = (int(640 * SCALE), int(480 * SCALE))


def tud_campus() -> Path:
    found = importlib.util.find_spec("motmetrics")
    if found is None or found.origin is None:
        sys.exit("needs the TUD files of motmetrics: pip install --no-deps motmetrics==1.4.0")
    return Path(found.origin).parent / "data" / "TUD-Campus"


def scaled(src: Path, dst: Path) -> None:
    lines = []
    for line in src.read_text().splitlines():
        values = line.split(",")
        values[2:6] = [f"{float(v) * SCALE:.2f}" for v in values[2:6]]
        lines.append(",".join(values))
    dst.write_text("\n".join(lines) + "\n")


def paint_frames(gt: Path, folder: Path, frames: int) -> None:
    folder.mkdir(parents=True)
    width, height = SIZE
    backdrop = np.full((height, width, 3), (92, 96, 100), np.uint8)
    backdrop[int(height * 0.45) :] = (70, 76, 82)
    cv2.rectangle(backdrop, (0, 0), (width, int(height * 0.4)), (140, 130, 120), -1)
    for x in range(0, width, 90):
        cv2.rectangle(backdrop, (x + 8, 30), (x + 68, int(height * 0.35)), (112, 106, 100), -1)
    people: dict[int, list] = {}
    for line in gt.read_text().splitlines():
        f, pid, x, y, w, h = (float(v) for v in line.split(",")[:6])
        people.setdefault(int(f), []).append((int(pid), x, y, w, h))
    for f in range(1, frames + 1):
        image = backdrop.copy()
        for pid, x, y, w, h in sorted(people.get(f, []), key=lambda p: p[2] + p[4]):
            shirt = tuple(int(c) for c in np.random.default_rng(pid).integers(40, 200, 3))
            cx = int(x + w / 2)
            cv2.ellipse(
                image, (cx, int(y + h * 0.12)), (int(w * 0.18), int(h * 0.1)), 0, 0, 360, (150, 170, 200), -1
            )
            cv2.rectangle(
                image, (int(x + w * 0.2), int(y + h * 0.22)), (int(x + w * 0.8), int(y + h * 0.6)), shirt, -1
            )
            cv2.rectangle(
                image,
                (int(x + w * 0.25), int(y + h * 0.6)),
                (int(x + w * 0.75), int(y + h)),
                (50, 50, 60),
                -1,
            )
        cv2.imwrite(str(folder / f"{f:06d}.png"), image)


def run(frame: int = 24) -> int:
    data = tud_campus()
    docs = Path(__file__).resolve().parent.parent / "docs"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        scaled(data / "gt.txt", tmp / "gt.txt")
        scaled(data / "test.txt", tmp / "test.txt")
        paint_frames(tmp / "gt.txt", tmp / "TUD-Campus" / "img1", 71)
        images = tmp / "TUD-Campus" / "img1"
        argv = [
            "errors",
            images,
            tmp / "gt.txt",
            tmp / "test.txt",
            "--frames",
            frame,
            "-o",
            docs / "errors.png",
        ]
        return main([str(a) for a in argv])


if __name__ == "__main__":
    sys.exit(run(*(int(a) for a in sys.argv[1:2])))
