"""Small inputs for the lumra-viz tests, written into a test's folder."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np

import lumra_sdk
from lumra_sdk.visualize.palette import PALETTE

GREY = 100  # background of every test frame
SIZE = (160, 120)  # width, height of the test frames


def bgr(rgba) -> tuple[int, int, int]:
    return (rgba[2], rgba[1], rgba[0])


def palette_bgr(index: int) -> tuple[int, int, int]:
    return bgr(PALETTE[index % len(PALETTE)])


def frame(size=SIZE, value=GREY) -> np.ndarray:
    return np.full((size[1], size[0], 3), value, np.uint8)


def write_frames(folder: Path, names, size=SIZE) -> Path:
    """Lossless grey frames under the given file names."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        assert cv2.imwrite(os.fspath(folder / name), frame(size))
    return folder


def numbered(n: int, ext: str = ".png") -> list[str]:
    return [f"{i:06d}{ext}" for i in range(1, n + 1)]


def write_video(path: Path, n: int, fps: float = 12.0, size=SIZE) -> Path:
    writer = cv2.VideoWriter(os.fspath(path), cv2.VideoWriter_fourcc(*"MJPG"), fps, size)
    assert writer.isOpened()
    for _ in range(n):
        writer.write(frame(size))
    writer.release()
    return path


def read_video(path: Path) -> tuple[list[np.ndarray], float]:
    capture = cv2.VideoCapture(os.fspath(path))
    assert capture.isOpened(), path
    fps = capture.get(cv2.CAP_PROP_FPS)
    frames = []
    while True:
        ok, image = capture.read()
        if not ok:
            break
        frames.append(image)
    capture.release()
    return frames, fps


def write_text(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def pixel(image: np.ndarray, x: int, y: int) -> tuple[int, int, int]:
    return tuple(int(c) for c in image[y, x])


def run_cli(*args, cwd, timeout: float = 120) -> subprocess.CompletedProcess:
    """python -m lumra_sdk.visualize ARGS in its own process, with this tree's package.

    A run longer than ``timeout`` seconds raises subprocess.TimeoutExpired (the
    child is killed), so a hang fails the test instead of stalling the suite.
    """
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(lumra_sdk.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run(
        [sys.executable, "-m", "lumra_sdk.visualize", *map(str, args)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
