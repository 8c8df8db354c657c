"""End to end: `lumra-viz tracks` on a 1080p clip next to a plain supervision script.

Run from the project root, with the package installed (`pip install -e .[bench]`):

    python bench/bench_cli.py               # 150 frames, 3 rounds, all cores then two; about 2 minutes
    python bench/bench_cli.py --quick       # 60 frames, 2 rounds

It makes a 1920x1080 H.264 clip (the built-in street scene, so the encoders
see real texture and motion) and a MOTChallenge file of 20 tracks whose boxes
jitter and whose scores change every frame, then times, interleaved round by
round so that machine noise hits all of them alike:

    lumra-viz        `lumra-viz tracks CLIP TRACKS -o out.mp4` (ids, scores, 30-frame traces), H.264
    (threads)        the same with LUMRA_VIZ_DRAWING=threads: drawn in threads, never in child processes
    lumra floor      the same reading and writing (PyAV decode, 4:2:0 conversion on other threads
                     than the encoder's, H.264 encode, OpenCV on one thread), nothing drawn
    drawn floor      the lumra floor writing lumra-viz's own pictures in place of the clip's
                     (made once beforehand, held in memory: about 6 MB a frame), nothing drawn
    supervision      the script that library's users write: OpenCV's reader, BoxAnnotator,
                     LabelAnnotator and TraceAnnotator(trace_length=30), OpenCV's mp4v writer
    sv floor         OpenCV's reader and mp4v writer, nothing drawn

each in a child process of its own (imports are not timed: the command's
modules, PyAV and the renderer are loaded before the clock starts, as
supervision and OpenCV are for its script), first with every core, then
pinned to two. Figures are frames per second of the best round,
with the ratios the goals speak of. Goals are reported, never asserted.

    python bench/bench_cli.py --frame-pass --peer OTHER/bin/python

sets this build against another one (OTHER's interpreter, with its own
lumra_sdk installed) on two scenes of the same clip: masks, boxes, labels
and traces (MOTS, 20 tracks), and ground truth of 20 people with every
third box ignored (drawn muted, under the others). For each it times the
command (H.264 out) and the drawing alone (the painter's calls on decoded
frames, nothing read or written), the two builds interleaved and taking
turns to go first; it prints the load beside each round, and the medians
and best rounds in frames per second.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

SIZE = (1920, 1080)
TRACKS = 20
TRACE = 30
DRAWN = "drawn.mp4"  # lumra-viz's pictures, made once, for the drawn floor


def make_inputs(folder: str, frames: int) -> tuple[str, str]:
    """The clip and its tracks file; boxes follow the scene's movers where there are enough of them."""
    import av

    from lumra_sdk.visualize.cli.commands.demo import DemoScene

    scene = DemoScene(*SIZE, frames=frames)
    clip = os.path.join(folder, "clip.mp4")
    with av.open(clip, "w") as container:
        stream = container.add_stream("libx264", rate=25)
        stream.codec_context.width, stream.codec_context.height = SIZE
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {"preset": "veryfast", "crf": "23"}
        for n in range(1, frames + 1):
            vframe = av.VideoFrame.from_ndarray(scene.image(n), format="bgr24")
            container.mux(stream.encode(vframe))
        container.mux(stream.encode(None))
    rng = random.Random(7)
    lines = []
    starts = [(rng.uniform(0, SIZE[0] - 200), rng.uniform(0, SIZE[1] - 300)) for _ in range(TRACKS)]
    speeds = [(rng.uniform(-6, 6), rng.uniform(-3, 3)) for _ in range(TRACKS)]
    for n in range(1, frames + 1):
        for tid in range(TRACKS):
            x = (starts[tid][0] + speeds[tid][0] * n) % (SIZE[0] - 150) + rng.uniform(-2, 2)
            y = (starts[tid][1] + speeds[tid][1] * n) % (SIZE[1] - 250) + rng.uniform(-2, 2)
            w, h = 80 + tid * 3 + rng.uniform(-2, 2), 180 + tid * 2 + rng.uniform(-2, 2)
            lines.append(f"{n},{tid + 1},{x:.1f},{y:.1f},{w:.1f},{h:.1f},{rng.uniform(0.3, 1):.3f},-1,-1,-1")
    tracks = os.path.join(folder, "tracks.txt")
    with open(tracks, "w") as f:
        f.write("\n".join(lines) + "\n")
    return clip, tracks


def make_drawn(folder: str, clip: str, tracks: str) -> None:
    """lumra-viz's pictures of the clip, stored losslessly (CRF 0 keeps the encoder's planes as they are)."""
    from lumra_sdk.visualize.cli import main as lumra_viz

    assert lumra_viz(["tracks", clip, tracks, "-o", os.path.join(folder, DRAWN), "-q", "--quality", "0"]) == 0


# -- the contenders, each run in a child: python bench_cli.py --run NAME CLIP TRACKS OUT --------------


def run_lumra(clip, tracks, out):
    from lumra_sdk.visualize.cli import main  # noqa: F401  (imported before the clock starts)
    from lumra_sdk.visualize.cli.commands import tracks as tracks_command  # noqa: F401  (not the parameter)
    from lumra_sdk.visualize.cli.draw.painter import load_renderer_module
    from lumra_sdk.visualize.cli.read.pyav_open import quiet_ffmpeg

    load_renderer_module()
    quiet_ffmpeg()
    start = time.perf_counter()
    assert main(["tracks", clip, tracks, "-o", out, "-q"]) == 0
    return time.perf_counter() - start


def run_lumra_threads(clip, tracks, out):
    os.environ["LUMRA_VIZ_DRAWING"] = "threads"
    return run_lumra(clip, tracks, out)


def timed_floor(clip, out, picture) -> float:
    """Seconds to read ``clip`` and write ``picture(frame)`` of each frame, as lumra-viz reads and writes.

    As in the command, the planes for the encoder are made on the threads
    that would draw, and OpenCV uses one thread a call (its pool's idle
    threads spin, and take cores from the encoder). Nothing is drawn, so
    nothing goes to child processes.
    """
    import cv2

    from lumra_sdk.visualize.cli.frames import FrameRange
    from lumra_sdk.visualize.cli.pipeline.stages import Pipeline
    from lumra_sdk.visualize.cli.read.video import VideoFile
    from lumra_sdk.visualize.cli.write.video import VideoSink

    cv2.setNumThreads(1)
    start = time.perf_counter()
    source = VideoFile(clip, FrameRange())
    with VideoSink(out, [clip], source.fps, retime=False) as sink:
        pipeline = Pipeline(source.frames(), lambda f: (picture(f), 0), sink.write, sink.finish, sink.prepare)
        pipeline.run()
        sink.commit()
    return time.perf_counter() - start


def run_lumra_floor(clip, tracks, out):
    from lumra_sdk.visualize.cli.read.pyav_open import quiet_ffmpeg

    quiet_ffmpeg()
    return timed_floor(clip, out, lambda f: f.image)


def run_lumra_drawn_floor(clip, tracks, out):
    """The floor again, writing lumra-viz's own pictures in place of the clip's (nothing drawn).

    The encoder works harder on frames with labels, boxes and traces on them
    than on the bare scene; this shows how much of lumra-viz's distance from
    the floor is that, and how much is the drawing.
    """
    from lumra_sdk.visualize.cli.read.pyav_open import quiet_ffmpeg

    av = quiet_ffmpeg()
    with av.open(os.path.join(os.path.dirname(out), DRAWN)) as drawn_video:
        drawn = [f.to_ndarray(format="bgr24") for f in drawn_video.decode(video=0)]
    return timed_floor(clip, out, lambda f: drawn[f.number - 1])


def read_mot(tracks):
    import numpy as np

    by_frame = {}
    for line in open(tracks):
        f, tid, x, y, w, h, conf = line.split(",")[:7]
        by_frame.setdefault(int(f), []).append(
            (float(x), float(y), float(w), float(h), float(conf), int(tid))
        )
    return {f: np.array(rows) for f, rows in by_frame.items()}


def run_supervision(clip, tracks, out):
    import cv2
    import numpy as np
    import supervision as sv

    by_frame = read_mot(tracks)
    start = time.perf_counter()
    capture = cv2.VideoCapture(clip)
    fps = capture.get(cv2.CAP_PROP_FPS)
    width, height = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)), int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
    writer = cv2.VideoWriter(out, cv2.VideoWriter_fourcc(*"mp4v"), fps, (width, height))
    boxes = sv.BoxAnnotator(color_lookup=sv.ColorLookup.TRACK)
    labels = sv.LabelAnnotator(color_lookup=sv.ColorLookup.TRACK)
    traces = sv.TraceAnnotator(trace_length=TRACE, color_lookup=sv.ColorLookup.TRACK)
    number = 0
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        number += 1
        rows = by_frame.get(number, np.zeros((0, 6)))
        xyxy = np.column_stack([rows[:, 0], rows[:, 1], rows[:, 0] + rows[:, 2], rows[:, 1] + rows[:, 3]])
        detections = sv.Detections(
            xyxy=xyxy,
            confidence=rows[:, 4],
            tracker_id=rows[:, 5].astype(int),
            class_id=np.zeros(len(rows), int),
        )
        text = [f"#{t} {c:.2f}" for t, c in zip(detections.tracker_id, detections.confidence)]
        frame = traces.annotate(frame, detections)
        frame = boxes.annotate(frame, detections)
        frame = labels.annotate(frame, detections, labels=text)
        writer.write(frame)
    writer.release()
    capture.release()
    return time.perf_counter() - start


def run_sv_floor(clip, tracks, out):
    import cv2

    start = time.perf_counter()
    capture = cv2.VideoCapture(clip)
    fps = capture.get(cv2.CAP_PROP_FPS)
    width, height = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)), int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
    writer = cv2.VideoWriter(out, cv2.VideoWriter_fourcc(*"mp4v"), fps, (width, height))
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        writer.write(frame)
    writer.release()
    capture.release()
    return time.perf_counter() - start


# -- one build against another: masks, boxes and labels; ignored ground truth --------------------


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
            out.append(chr((ch | 0x20 if more else ch) + 48))
    return "".join(out)


def ellipse_rle(x: float, y: float, w: float, h: float) -> str:
    """The RLE of the ellipse inside a box, column by column (COCO's order), without a full-frame mask."""
    width, height = SIZE  # boxes stay clear of the frame's bottom: no run goes on into the next column
    counts, at, inside = [], 0, False
    cx, cy, rx, ry = x + w / 2, y + h / 2, w / 2, h / 2
    for col in range(max(0, int(x)), min(width, int(x + w) + 1)):
        dx = (col + 0.5 - cx) / rx
        if abs(dx) >= 1:
            continue
        half = ry * (1 - dx * dx) ** 0.5
        top, bottom = max(0, round(cy - half)), min(height, round(cy + half))
        if bottom <= top:
            continue
        start, end = col * height + top, col * height + bottom
        counts.append(start - at)  # zeros before the column's run
        counts.append(end - start)
        at, inside = end, True
    counts.append(width * height - at)
    return rle_text(counts) if inside else rle_text([width * height])


def make_pass_scenes(folder: str, tracks: str) -> dict[str, str]:
    """From the benchmark's tracks: the MOTS masks of the same boxes, and ground truth with ignored boxes."""
    mots, gt = [], []
    width, height = SIZE
    for line in open(tracks):
        n, tid, x, y, w, h = line.split(",")[:6]
        x, y, w, h = float(x), float(y), float(w), float(h)
        mots.append(f"{n} {2000 + int(tid)} 2 {height} {width} {ellipse_rle(x, y, w, h)}")
        mark = 0 if int(tid) % 3 == 0 else 1
        gt.append(f"{n},{tid},{x:.1f},{y:.1f},{w:.1f},{h:.1f},{mark},1,1")
    paths = {
        "masks+boxes+labels": os.path.join(folder, "mots.txt"),
        "ignored GT": os.path.join(folder, "gt.txt"),
    }
    for path, lines in zip(paths.values(), (mots, gt)):
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
    return paths


def run_drawing_alone(clip, tracks, out):
    """Seconds of the painter's calls alone, on decoded frames: what one pass changes."""
    import numpy as np

    from lumra_sdk.visualize.cli.commands.tracks import read_tracks
    from lumra_sdk.visualize.cli.draw.painter import Painter, Style
    from lumra_sdk.visualize.cli.draw.traces import TraceKeeper
    from lumra_sdk.visualize.cli.read.pyav_open import quiet_ffmpeg

    av = quiet_ffmpeg()
    with av.open(clip) as video:
        decoded = [f.to_ndarray(format="bgr24") for _, f in zip(range(8), video.decode(video=0))]
    results = read_tracks(tracks)
    painter = Painter(Style(chroma_subsampled=True), results.class_names)
    keeper = TraceKeeper(results.by_key, painter.style.trace_length)
    seconds = 0.0
    for number in sorted(results.by_key):
        frame = np.array(decoded[number % len(decoded)])  # a fresh frame, as the decoder gives each
        objs = painter.kept(results.by_key[number])
        traces = [keeper.trace(o, number) for o in objs]
        start = time.perf_counter()
        painter.draw_tracks(frame, objs, traces)
        seconds += time.perf_counter() - start
    return seconds


def uptime() -> str:
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def frame_pass(peer: str, frames: int, rounds: int) -> None:
    import statistics

    builds = {"this": sys.executable, "peer": peer}
    with tempfile.TemporaryDirectory() as folder:
        clip, tracks = make_inputs(folder, frames)
        scenes = make_pass_scenes(folder, tracks)
        print(
            f"{SIZE[0]}x{SIZE[1]}, {frames} frames, 20 objects a frame; this build {sys.executable}, peer {peer}"
        )
        times: dict[tuple[str, str, str], list[float]] = {}
        for r in range(rounds):
            print(f"round {r + 1}: {uptime()}", flush=True)
            for scene, records in scenes.items():
                for what in ("lumra-viz", "drawing alone"):
                    order = list(builds.items()) if r % 2 == 0 else list(reversed(builds.items()))
                    for build, python in order:
                        out = os.path.join(folder, f"out-{build}.mp4")
                        seconds = timed_child(what, clip, records, out, None, python)
                        times.setdefault((scene, what, build), []).append(seconds)
        print(f"after: {uptime()}\n")
        print(f"{'scene':<20} {'timed':<14} {'this fps':>9} {'peer fps':>9} {'this/peer':>10} {'best':>6}")
        for scene in scenes:
            for what in ("lumra-viz", "drawing alone"):
                this, other = times[(scene, what, "this")], times[(scene, what, "peer")]
                med = frames / statistics.median(this), frames / statistics.median(other)
                best = min(other) / min(this)
                print(
                    f"{scene:<20} {what:<14} {med[0]:>9.1f} {med[1]:>9.1f} {med[0] / med[1]:>9.2f}x {best:>5.2f}x"
                )


CONTENDERS = {
    "lumra-viz": run_lumra,
    "(threads)": run_lumra_threads,
    "lumra floor": run_lumra_floor,
    "drawn floor": run_lumra_drawn_floor,
    "supervision": run_supervision,
    "sv floor": run_sv_floor,
    "drawing alone": run_drawing_alone,
}


def timed_child(name, clip, tracks, out, cores, python=sys.executable):
    def pin():
        if cores is not None:
            os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))

    done = subprocess.run(
        [python, __file__, "--run", name, clip, tracks, out],
        capture_output=True,
        text=True,
        preexec_fn=pin,
        check=False,
    )
    if done.returncode != 0:
        raise SystemExit(f"{name} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--run", nargs=4, metavar=("NAME", "CLIP", "TRACKS", "OUT"), help=argparse.SUPPRESS)
    parser.add_argument("--frame-pass", action="store_true", help="this build against --peer's (see above)")
    parser.add_argument("--peer", metavar="PYTHON", help="the interpreter of the build to compare with")
    args = parser.parse_args()
    if args.run:
        name, clip, tracks, out = args.run
        if name not in ("supervision", "sv floor"):
            os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # as the lumra-viz command sets it
        print(json.dumps({"seconds": CONTENDERS[name](clip, tracks, out)}))
        return

    frames, rounds = (60, 2) if args.quick else (150, 3)
    if args.frame_pass:
        if not args.peer:
            parser.error("--frame-pass needs --peer PYTHON")
        frame_pass(args.peer, frames, rounds)
        return
    have_sv = (
        subprocess.run([sys.executable, "-c", "import supervision"], capture_output=True).returncode == 0
    )
    names = [n for n in CONTENDERS if have_sv or n not in ("supervision", "sv floor")]
    with tempfile.TemporaryDirectory() as folder:
        clip, tracks = make_inputs(folder, frames)
        make_drawn(folder, clip, tracks)
        print(f"{SIZE[0]}x{SIZE[1]}, {frames} frames, {TRACKS} tracks with {TRACE}-frame traces and scores")
        print(f"machine: {len(os.sched_getaffinity(0))} cores available\n")
        for cores in (None, 2):
            best = {n: float("inf") for n in names}
            for _ in range(rounds):
                for name in names:
                    out = os.path.join(folder, f"out-{name.replace(' ', '-')}.mp4")
                    best[name] = min(best[name], timed_child(name, clip, tracks, out, cores))
            fps = {n: frames / best[n] for n in names}
            label = "all cores" if cores is None else f"{cores} cores"
            print(f"{label:<12} {'frames/s':>9} {'codec':>7}")
            for name in names:
                codec = "mp4v" if name in ("supervision", "sv floor") else "H.264"
                print(f"{name:<12} {fps[name]:>9.1f} {codec:>7}")
            ratios = [
                f"lumra-viz / lumra floor = {fps['lumra-viz'] / fps['lumra floor']:.2f}",
                f"lumra-viz / drawn floor = {fps['lumra-viz'] / fps['drawn floor']:.2f}",
            ]
            if have_sv:
                ratios.insert(0, f"lumra-viz / supervision = {fps['lumra-viz'] / fps['supervision']:.2f}")
            print("  " + ";  ".join(ratios) + "\n")
    print("goals at 1080p: lumra-viz / supervision >= 1.5 (writing H.264); lumra-viz / lumra floor >= 0.85")


if __name__ == "__main__":
    main()
