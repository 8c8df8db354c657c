"""Draws the README's example picture, docs/example.png.

A synthetic 640x360 street-like frame (a gradient and a few shapes, nothing
downloaded) gets detections drawn with draw_detections on the left and tracks
with their traces drawn with draw_tracks on the right. The class names are
written in several scripts (accented Latin, Greek, Cyrillic): the built-in
font draws what it covers and the fallback font the rest. The two people
stand close together, so their labels would overlap; the second one moves.

    python examples/readme_example.py [OUTPUT.png]
"""

from __future__ import annotations

import pathlib
import sys

import cv2
import numpy as np

from lumra_sdk.constants import KEY
from lumra_sdk.visualize.viz_object import VizObjectDraw

W, H = 640, 360
DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "docs" / "example.png"


def synthetic_frame() -> np.ndarray:
    """A BGR frame: sky-to-road gradient, a kerb line and a few blocky objects."""
    t = np.linspace(0.0, 1.0, H)[:, None, None]
    sky, road = np.array([200, 150, 90]), np.array([70, 75, 80])  # BGR
    img = ((1 - t) * sky + t * road) * np.ones((1, W, 1))
    img = img.astype(np.uint8)
    cv2.rectangle(img, (0, 230), (W, H), (60, 62, 66), -1)  # road
    cv2.line(img, (0, 232), (W, 232), (180, 180, 180), 3)  # kerb
    for x in range(20, W, 90):  # lane marks
        cv2.line(img, (x, 300), (x + 45, 300), (220, 220, 220), 4)
    cv2.rectangle(img, (474, 60), (634, 228), (90, 110, 150), -1)  # building
    for y in range(80, 220, 35):
        for x in range(490, 620, 36):
            cv2.rectangle(img, (x, y), (x + 20, y + 18), (140, 200, 230), -1)  # windows
    cv2.rectangle(img, (70, 200), (220, 262), (40, 40, 170), -1)  # car body
    cv2.circle(img, (105, 265), 16, (20, 20, 20), -1)  # wheels
    cv2.circle(img, (190, 265), 16, (20, 20, 20), -1)
    cv2.ellipse(img, (330, 170), (14, 16), 0, 0, 360, (120, 160, 200), -1)  # pedestrian head
    cv2.rectangle(img, (316, 186), (344, 250), (90, 60, 30), -1)  # pedestrian body
    cv2.ellipse(img, (371, 176), (13, 15), 0, 0, 360, (110, 150, 190), -1)  # a second pedestrian
    cv2.rectangle(img, (358, 191), (384, 252), (50, 90, 60), -1)
    return img


DETECTIONS = [
    {KEY.TLWH: [66, 196, 160, 88], KEY.CLASS_ID: 2, KEY.LABEL: "voiture", KEY.SCORE: 0.93},
    {KEY.TLWH: [310, 150, 40, 104], KEY.CLASS_ID: 0, KEY.LABEL: "πεζός", KEY.SCORE: 0.81},
    {KEY.TLWH: [352, 156, 38, 98], KEY.CLASS_ID: 0, KEY.LABEL: "пешеход", KEY.SCORE: 0.64},
    # A normalised box: fractions of the frame's width and height.
    {KEY.TLWH: [0.735, 0.16, 0.26, 0.48], KEY.CLASS_ID: 5, KEY.LABEL: "bâtiment", KEY.SCORE: 0.57},
]


def _trace(x, y, w, h, dx, dy, n=8):
    """The last n boxes of a track moving by (dx, dy) per frame, oldest first."""
    return [[x - dx * (n - 1 - i), y - dy * (n - 1 - i) + 3 * (i % 2), w, h] for i in range(n)]


TRACKS = [
    {
        KEY.TLWH: [66, 196, 160, 88],
        KEY.TID: 3,
        KEY.LABEL: "Straßenbahn",
        KEY.TRACE: _trace(66, 196, 160, 88, -22, 2),
    },
    {
        KEY.TLWH: [310, 150, 40, 104],
        KEY.TID: 8,
        KEY.LABEL: "piéton",
        KEY.TRACE: _trace(310, 150, 40, 104, 9, 5),
    },
    {
        KEY.TLWH: [352, 156, 38, 98],
        KEY.TID: 11,
        KEY.LABEL: "Жук",
        KEY.TRACE: _trace(352, 156, 38, 98, -6, 4),
    },
]


def main(argv: list[str]) -> int:
    output = pathlib.Path(argv[1]) if len(argv) > 1 else DEFAULT_OUTPUT
    frame = synthetic_frame()
    renderer = VizObjectDraw(bbox_color=(0, 200, 255, 255), bbox_thickness=2, text_size=16)

    detections = renderer.draw_detections(frame, DETECTIONS)
    tracks = renderer.draw_tracks(frame, TRACKS, random_color=True, show_track_id=True, trace_len_limit=8)

    picture = np.hstack([detections, np.full((H, 4, 3), 255, np.uint8), tracks])
    output.parent.mkdir(parents=True, exist_ok=True)
    if not cv2.imwrite(str(output), picture, [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        print(f"could not write {output}", file=sys.stderr)
        return 1
    print(f"wrote {output} ({output.stat().st_size // 1024} KiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
