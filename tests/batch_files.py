"""Small batches for the lumra-viz batch tests: clips, their tracks, the jobs CSV, a TUD benchmark."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from child_process import child_env
from cli_files import make_video, write_text

CLIP_SIZE = (160, 120)


def tracks_text(frames: int, seed: int) -> str:
    """Three people whose boxes jitter and whose scores change every frame; one track breaks."""
    rng = np.random.default_rng(seed)
    lines = []
    for f in range(1, frames + 1):
        for t in range(3):
            if t == 2 and frames // 3 < f < frames // 2:
                continue  # the third track is lost for a while and comes back under a new id
            tid = t + 1 if not (t == 2 and f >= frames // 2) else 9
            x, y = 10 + 45 * t + f + rng.normal(0, 1.5), 20 + rng.normal(0, 1.5)
            lines.append(f"{f},{tid},{x:.1f},{y:.1f},30,60,{rng.uniform(0.3, 1):.3f},-1,-1,-1")
    return "\n".join(lines) + "\n"


def make_batch(folder: Path, clips: int = 3, frames: int = 24, extra_rows: str = "") -> Path:
    """clip{i}.mp4 and tracks{i}.txt for each clip, and jobs.csv drawing each into out{i}.mp4."""
    folder.mkdir(parents=True, exist_ok=True)
    rows = ["command,source,results,gt,output"]
    for i in range(clips):
        make_video(folder / f"clip{i}.mp4", n=frames, size=CLIP_SIZE)
        write_text(folder / f"tracks{i}.txt", tracks_text(frames, seed=i))
        rows.append(f"tracks,clip{i}.mp4,tracks{i}.txt,,out{i}.mp4")
    return write_text(folder / "jobs.csv", "\n".join(rows) + "\n" + extra_rows)


def decoded(path: Path) -> list[np.ndarray]:
    """Every frame of a video, decoded and converted on this thread: no codec or scaler thread of
    FFmpeg's outlives the call (the tests that fork need a process with one thread)."""
    import av

    with av.open(os.fspath(path)) as container:
        stream = container.streams.video[0]
        stream.codec_context.thread_count = 1
        return [f.to_ndarray(format="bgr24", threads=1) for f in container.decode(stream)]


def leftovers(folder: Path) -> list[str]:
    """Files a run must not leave behind: temporaries, anywhere below ``folder``."""
    return sorted(
        os.path.relpath(os.path.join(root, name), folder)
        for root, dirs, files in os.walk(folder)
        for name in files + dirs
        if "partial" in name
    )


def tud_benchmark(folder: Path, tud: Path, size=(96, 72)) -> tuple[Path, Path, dict]:
    """The TUD sequences as a benchmark folder (blank frames) and a results folder of their test.txt.

    Returns (benchmark, results, sequences as test_errors_reference.reference takes them)."""
    import cv2

    bench, results = folder / "bench", folder / "results"
    sequences = {}
    for name in ("TUD-Campus", "TUD-Stadtmitte"):
        gt = (tud / name / "gt.txt").read_text()
        test = (tud / name / "test.txt").read_text()
        frames = max(int(line.split(",")[0]) for line in (gt + test).splitlines() if line.strip())
        sequences[name] = (gt, test, frames)
        images = bench / name / "img1"
        images.mkdir(parents=True)
        blank = np.full((size[1], size[0], 3), 90, np.uint8)
        for f in range(1, frames + 1):
            cv2.imwrite(os.fspath(images / f"{f:06d}.png"), blank)
        write_text(
            bench / name / "seqinfo.ini",
            f"[Sequence]\nname={name}\nimDir=img1\nframeRate=25\nseqLength={frames}\n"
            f"imWidth={size[0]}\nimHeight={size[1]}\nimExt=.png\n",
        )
        write_text(bench / name / "gt" / "gt.txt", gt)
        write_text(results / f"{name}.txt", test)
    return bench, results, sequences


def interrupt_batch(argv: list[str], out: Path) -> tuple[int, str]:
    """Starts ``lumra-viz batch ARGV`` in a session of its own, sends it Ctrl-C (SIGINT to the whole
    group, as a terminal does) once a temporary output shows in OUT; returns (status, stderr)."""
    child = subprocess.Popen(
        [sys.executable, "-m", "lumra_sdk.visualize", "batch", *argv],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    deadline = time.monotonic() + 60
    while not any("partial" in n for n in (os.listdir(out) if out.exists() else [])):
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.05)
    os.killpg(child.pid, signal.SIGINT)
    _, err = child.communicate(timeout=60)
    return child.returncode, err
