"""The demo command: a synthetic street scene with moving objects, generated on the spot (no download)."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, replace

import cv2
import numpy as np

from ..draw.painter import Painter
from ..draw.traces import TraceKeeper
from ..errors import InputError
from ..frames import Frame
from ..options.settings import style_from
from ..progress import summary
from ..records.results import Obj
from ..write.base import Tee
from ..write.images import ImageSink
from ..write.sinks import output_kind
from ..write.video import VideoSink
from ..write.video_formats import CONTAINERS
from .rendering import render_frames, warning_lines

CLASS_NAMES = {0: "person", 1: "bicycle", 2: "car", 3: "dog"}

# Box sizes of each class, in pixels at 1280x720.
_SIZES = {0: (34, 88), 1: (76, 58), 2: (170, 74), 3: (52, 34)}


@dataclass(frozen=True)
class Mover:
    """One object: a track id, a class and a straight path with a little sway."""

    track_id: int
    class_id: int
    start: tuple[float, float]  # top-left at frame 0, in 1280x720 pixels
    velocity: tuple[float, float]  # pixels per frame
    sway: float  # vertical sway amplitude, pixels
    phase: float
    color: tuple[int, int, int]  # BGR body colour

    def box(self, t: int, scale: float) -> tuple[float, float, float, float]:
        w, h = _SIZES[self.class_id]
        x = self.start[0] + self.velocity[0] * t
        y = self.start[1] + self.velocity[1] * t + self.sway * math.sin(self.phase + t * 0.15)
        return (x * scale, y * scale, w * scale, h * scale)

    def score(self, t: int) -> float:
        return round(0.78 + 0.2 * math.sin(self.phase * 3 + t * 0.07), 4)


# Persons on the pavements, a cyclist and cars in the lanes, a dog: twelve
# objects whose paths stay inside the frame for the whole clip.
MOVERS = (
    Mover(3, 0, (90, 374), (3.2, 0.05), 3, 0.0, (60, 60, 170)),
    Mover(7, 0, (1150, 380), (-2.8, -0.05), 3, 1.1, (150, 90, 40)),
    Mover(12, 0, (420, 368), (2.1, 0.08), 2, 2.3, (40, 130, 60)),
    Mover(15, 0, (760, 600), (-3.5, -0.3), 4, 0.7, (120, 50, 120)),
    Mover(21, 0, (240, 612), (2.6, -0.2), 3, 2.9, (30, 100, 160)),
    Mover(4, 2, (40, 462), (7.5, 0.0), 1, 0.4, (40, 40, 200)),
    Mover(9, 2, (1060, 528), (-6.5, 0.0), 1, 1.9, (180, 120, 30)),
    Mover(18, 2, (620, 466), (4.0, 0.0), 1, 0.9, (80, 80, 80)),
    Mover(25, 2, (300, 532), (-2.2, 0.0), 1, 2.1, (30, 160, 200)),
    Mover(5, 1, (150, 652), (5.0, 0.0), 2, 1.5, (50, 50, 50)),
    Mover(11, 1, (1100, 410), (-4.2, 0.2), 2, 0.2, (20, 90, 140)),
    Mover(30, 3, (520, 640), (3.0, -0.4), 5, 2.6, (60, 100, 150)),
)


class DemoScene:
    """Frames of the scene at ``width`` x ``height`` (16:9), with their tracks."""

    def __init__(self, width: int = 1280, height: int = 720, frames: int = 100, fps: float = 25.0):
        self.width, self.height, self.frames, self.fps = width, height, frames, fps
        self.scale = width / 1280
        self.class_names = dict(CLASS_NAMES)
        self._background = self._paint_background()

    def tracks(self) -> dict[int, list[Obj]]:
        """Every frame's objects, keyed by frame number (from 1)."""
        return {
            t + 1: [Obj(m.box(t, self.scale), False, m.track_id, m.class_id, m.score(t)) for m in MOVERS]
            for t in range(self.frames)
        }

    def image(self, number: int) -> np.ndarray:
        """The picture of frame ``number`` (from 1): the street and the objects on it."""
        t = number - 1
        img = self._background.copy()
        # Farther (higher) objects first, so nearer ones cover them.
        for m in sorted(MOVERS, key=lambda m: m.box(t, self.scale)[1] + m.box(t, self.scale)[3]):
            self._paint_object(img, m, m.box(t, self.scale))
        return img

    # -- painting ---------------------------------------------------------------

    def _paint_background(self) -> np.ndarray:
        w, h, s = self.width, self.height, self.scale
        img = np.empty((h, w, 3), np.uint8)
        # Sky: a vertical gradient down to the horizon.
        horizon = int(380 * s)
        ramp = np.linspace(0.0, 1.0, horizon)[:, None]
        top, bottom = np.array([200, 150, 90]), np.array([235, 215, 190])
        img[:horizon] = (top + (bottom - top) * ramp)[:, None, :].astype(np.uint8)
        # Buildings along the horizon, with rows of windows.
        x = 0
        for i, (bw, bh, shade) in enumerate(
            (
                (150, 210, 120),
                (110, 150, 95),
                (190, 260, 135),
                (130, 180, 105),
                (170, 230, 115),
                (120, 140, 100),
                (200, 250, 125),
                (140, 190, 110),
            )
        ):
            x0, x1 = int(x * s), int((x + bw) * s)
            y0 = horizon - int(bh * s)
            cv2.rectangle(img, (x0, y0), (x1, horizon), (shade, shade - 5, shade - 15), -1)
            for wy in range(y0 + int(14 * s), horizon - int(20 * s), int(28 * s)):
                for wx in range(x0 + int(12 * s), x1 - int(20 * s), int(26 * s)):
                    lit = (wx // max(1, int(26 * s)) + wy // max(1, int(28 * s)) + i) % 3 == 0
                    color = (120, 210, 240) if lit else (shade - 40, shade - 40, shade - 35)
                    cv2.rectangle(img, (wx, wy), (wx + int(12 * s), wy + int(16 * s)), color, -1)
            x += bw + 10
        # Pavement, road and a lower pavement.
        img[horizon : int(470 * s)] = (150, 160, 165)
        img[int(470 * s) : int(600 * s)] = (70, 72, 75)
        img[int(600 * s) :] = (140, 150, 155)
        cv2.line(img, (0, int(470 * s)), (w, int(470 * s)), (210, 215, 220), max(1, int(4 * s)))
        cv2.line(img, (0, int(600 * s)), (w, int(600 * s)), (210, 215, 220), max(1, int(4 * s)))
        for lx in range(0, w, int(90 * s)):  # lane markings
            cv2.rectangle(img, (lx, int(533 * s)), (lx + int(50 * s), int(538 * s)), (230, 230, 230), -1)
        return img

    def _paint_object(self, img: np.ndarray, m: Mover, box) -> None:
        x, y, w, h = (int(round(v)) for v in box)
        s = self.scale
        dark = tuple(max(0, c - 60) for c in m.color)
        if m.class_id == 0:  # person: head and body
            r = max(2, w // 3)
            cv2.circle(img, (x + w // 2, y + r), r, (140, 170, 210), -1, cv2.LINE_AA)
            cv2.rectangle(img, (x + w // 6, y + 2 * r), (x + w - w // 6, y + int(h * 0.62)), m.color, -1)
            cv2.rectangle(img, (x + w // 5, y + int(h * 0.62)), (x + w - w // 5, y + h), dark, -1)
        elif m.class_id == 2:  # car: body, cabin, wheels
            cv2.rectangle(img, (x, y + h // 3), (x + w, y + h - h // 5), m.color, -1)
            cv2.rectangle(img, (x + w // 5, y), (x + w - w // 4, y + h // 3), dark, -1)
            for cx in (x + w // 5, x + w - w // 5):
                cv2.circle(img, (cx, y + h - h // 5), max(2, h // 5), (25, 25, 25), -1, cv2.LINE_AA)
        elif m.class_id == 1:  # bicycle: wheels, frame and rider
            r = max(2, h // 4)
            for cx in (x + r, x + w - r):
                cv2.circle(img, (cx, y + h - r), r, (30, 30, 30), max(1, int(3 * s)), cv2.LINE_AA)
            cv2.line(img, (x + r, y + h - r), (x + w // 2, y + h // 2), m.color, max(1, int(4 * s)))
            cv2.line(img, (x + w - r, y + h - r), (x + w // 2, y + h // 2), m.color, max(1, int(4 * s)))
            cv2.rectangle(img, (x + w // 2 - w // 10, y), (x + w // 2 + w // 10, y + h // 2), dark, -1)
        else:  # dog: body and head
            cv2.ellipse(
                img, (x + w // 2, y + h * 2 // 3), (w // 2 - 2, h // 3), 0, 0, 360, m.color, -1, cv2.LINE_AA
            )
            cv2.circle(img, (x + w - w // 6, y + h // 3), max(2, h // 4), dark, -1, cv2.LINE_AA)


# The demo's still is taken late in the clip, when the traces are long.
DEMO_STILL_FRAME = 70


# Pictures and videos of formats the command does not write: named as an output, they are
# refused rather than taken for a folder name with a dot.
UNWRITTEN_FORMATS = (
    ".gif",
    ".apng",
    ".avif",
    ".heic",
    ".flv",
    ".wmv",
    ".mpg",
    ".mpeg",
    ".ts",
    ".ogv",
    ".3gp",
)


def _demo_paths(out: str) -> tuple[str, str]:
    """The demo's video and still: OUT/demo.mp4 and OUT/demo.png, or OUT (a video) and its .png."""
    try:
        kind = output_kind(out)
    except InputError:  # an extension of no known kind: a folder name with a dot
        ext = os.path.splitext(out.rstrip("/\\"))[1].lower()
        if ext in UNWRITTEN_FORMATS and not os.path.isdir(out):
            raise InputError(
                f"{out}: {ext} is not among the formats written; name a video "
                f"({', '.join(CONTAINERS)}) or a folder for demo.mp4 and demo.png"
            ) from None
        kind = "folder"
    if kind == "video":
        return out, os.path.splitext(out)[0] + ".png"
    if kind == "image":
        raise InputError(f"{out}: the demo writes a video and a still; name a video or a folder")
    if os.path.exists(out) and not os.path.isdir(out):
        raise InputError(
            f"{out}: exists and is not a folder; the demo writes demo.mp4 and demo.png into a folder"
        )
    return os.path.join(out, "demo.mp4"), os.path.join(out, "demo.png")


@warning_lines
def run_demo(args) -> int:
    style = replace(style_from(args), chroma_subsampled=True)  # the demo's still is a frame of its video
    scene = DemoScene()
    tracks = scene.tracks()
    painter = Painter(style, scene.class_names)
    keeper = TraceKeeper(tracks, style.trace_length if style.show_traces else 0)
    video_path, still_path = _demo_paths(args.out)
    frames = (Frame(n, None, scene.image(n), f"demo frame {n}") for n in range(1, scene.frames + 1))

    def draw(frame: Frame):
        objs = tracks[frame.number]
        traces = [keeper.trace(o, frame.number) for o in objs]
        return painter.draw_tracks(frame.image, objs, traces), len(objs)

    with VideoSink(video_path, [], scene.fps) as video, ImageSink(still_path, []) as still:
        both = Tee((video, lambda frame: True), (still, lambda frame: frame.number == DEMO_STILL_FRAME))
        count, objects, seconds = render_frames(frames, scene.frames, draw, both, args.quiet)
        both.commit()
    if not args.quiet:
        print(summary(f"{video_path} and {still_path}", count, objects, seconds))
    return 0
