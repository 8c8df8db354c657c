"""Small inputs for the lumra-viz tests, written into a test's folder."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
from child_process import child_env

from lumra_sdk.visualize.cli.write.video import planes_420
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


def run_cli(*args, cwd, timeout: float = 120, cores: int | None = None) -> subprocess.CompletedProcess:
    """python -m lumra_sdk.visualize ARGS in its own process, with this tree's package.

    ``cores`` pins the process to that many of the cores it may use.

    A run longer than ``timeout`` seconds raises subprocess.TimeoutExpired (the
    child is killed), so a hang fails the test instead of stalling the suite.
    """
    env = child_env()
    return subprocess.run(
        [sys.executable, "-m", "lumra_sdk.visualize", *map(str, args)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=None
        if cores is None
        else lambda: os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores]),
    )


@contextlib.contextmanager
def interrupted_after(seconds: float):
    """A KeyboardInterrupt on the main thread ``seconds`` into the block.

    SIGALRM raises it, where a timer thread would keep a pipeline from forking its children.
    """

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# -- videos, made and inspected through PyAV ------------------------------------


def level(index: int) -> int:
    """The grey level of a made video's frame ``index`` (from 0): each frame its own."""
    return 30 + (index * 7) % 190


def make_video(
    path: Path,
    n: int = 12,
    size=(64, 48),
    fps: int = 12,
    codec: str = "libx264",
    times=None,
    audio: str | None = None,
    keyint: int | None = None,
    b_frames: int = 0,
    title: str | None = None,
) -> Path:
    """A small video of flat grey frames, frame i at level(i).

    ``times`` gives each frame's time in 1/1000 s (a variable frame rate);
    ``audio`` adds a sine tone in that codec ("aac", "pcm_s16le", ...) as
    long as the frames; ``keyint`` puts a key frame every so many frames;
    ``b_frames`` lets x264 send up to that many frames out of order;
    ``title`` is written as the file's title tag.
    """
    from fractions import Fraction

    import av

    with av.open(os.fspath(path), "w") as container:
        if title is not None:
            container.metadata["title"] = title
        stream = container.add_stream(codec, rate=fps)
        cc = stream.codec_context
        cc.width, cc.height = size
        cc.pix_fmt = {"mjpeg": "yuvj420p", "ffv1": "yuv444p"}.get(codec, "yuv420p")
        if codec == "libx264":
            cc.options = {"preset": "ultrafast", "crf": "10", "bf": str(b_frames)}
            if b_frames:
                cc.options = {
                    **cc.options,
                    "preset": "medium",
                    "x264-params": "b-adapt=0",
                }  # as many as it may
        if keyint is not None:
            cc.gop_size = keyint
        time_base = Fraction(1, 1000) if times is not None else Fraction(1, fps)
        stream.codec_context.time_base = time_base
        sound = None
        if audio is not None:
            sound = container.add_stream(audio, rate=8000)
            sound.codec_context.layout = "mono"
        for i in range(n):
            if cc.pix_fmt in ("yuv420p", "yuvj420p"):  # converted to the level, as lumra-viz does
                planes = planes_420(frame(size, level(i)), cc.pix_fmt)
                vframe = av.VideoFrame.from_numpy_buffer(planes, format=cc.pix_fmt)
            else:
                vframe = av.VideoFrame.from_ndarray(frame(size, level(i)), format="bgr24")
            vframe.pts = times[i] if times is not None else i
            vframe.time_base = time_base
            container.mux(stream.encode(vframe))
        container.mux(stream.encode(None))
        if sound is not None:
            seconds = (times[-1] / 1000 + 0.1) if times is not None else n / fps
            samples = int(seconds * 8000)
            t = np.arange(samples) / 8000
            tone = (np.sin(2 * np.pi * 440 * t) * 8000).astype(np.int16)
            for start in range(0, samples, 1024):
                chunk = av.AudioFrame.from_ndarray(
                    tone[None, start : start + 1024], format="s16", layout="mono"
                )
                chunk.sample_rate = 8000
                chunk.pts = start
                container.mux(sound.encode(chunk))
            container.mux(sound.encode(None))
    return path


def probe(path: Path) -> dict:
    """What a player would see in a video: codec, pixel format, size, frames and their times, sound."""
    import av

    with av.open(os.fspath(path)) as container:
        stream = container.streams.video[0]
        info = {
            "codec": stream.codec_context.name,
            "pix_fmt": stream.codec_context.pix_fmt,
            "size": (stream.codec_context.width, stream.codec_context.height),
            "audio": [a.codec_context.name for a in container.streams.audio],
        }
        times, images = [], []
        for vframe in container.decode(stream):
            times.append(round(float(vframe.pts * vframe.time_base), 3))
            images.append(vframe.to_ndarray(format="bgr24", threads=1))
        info["times"], info["images"] = times, images
        info["levels"] = [int(image[0, 0, 0]) for image in images]
    if info["audio"]:
        with av.open(os.fspath(path)) as container:
            audio = container.streams.audio[0]
            end = 0.0
            for packet in container.demux(audio):
                if packet.pts is not None:
                    end = max(end, float((packet.pts + (packet.duration or 0)) * packet.time_base))
            info["audio_seconds"] = round(end, 2)
    data = Path(path).read_bytes()
    info["fast_start"] = 0 <= data.find(b"moov") < data.find(b"mdat")
    return info
