"""`lumra-viz errors` next to `lumra-viz tracks` on the same 1080p frames.

Run from the project root, with the package installed:

    python bench/bench_errors.py            # 150 frames, 3 rounds
    python bench/bench_errors.py --quick    # 60 frames, 2 rounds

It makes the 1920x1080 H.264 clip of bench_cli.py (20 tracks that jitter),
a ground truth those tracks follow, and results that swap ids, lose boxes
and see ghosts, then times in child processes, interleaved round by round:

    tracks     `lumra-viz tracks CLIP RESULTS -o out.mp4` (ids, scores, traces)
    errors     `lumra-viz errors CLIP GT RESULTS -o out.mp4` (labels, legend, timeline)

and prints frames per second of the best round and errors/tracks time. The
goal (errors within 1.5 times the time of tracks) is reported, never asserted.

As in bench_cli.py, imports are not timed: the command's modules (for errors,
the evaluation's, SciPy among them), PyAV and the renderer are loaded before
the clock starts; the seconds they took are shown on their own. The child
runs with one OpenBLAS thread, as the lumra-viz command does: OpenBLAS
threads started at the import would keep the command from forking its
drawing processes.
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

sys.path.insert(0, os.path.dirname(__file__))
from bench_cli import make_inputs  # noqa: E402


def make_ground_truth(folder: str, tracks: str) -> str:
    """The clip's tracks as ground truth (marked 1, the 10-value layout)."""
    path = os.path.join(folder, "gt.txt")
    with open(tracks) as f, open(path, "w") as out:
        for line in f:
            out.write(",".join(line.split(",")[:6]) + ",1,-1,-1,-1\n")
    return path


def make_results(folder: str, gt: str) -> str:
    """The ground truth as a tracker might see it: ids swapped, boxes lost, ghosts."""
    rng = random.Random(3)
    out = []
    swap = {}
    fresh = iter(range(100, 10**6))
    for line in open(gt):
        frame, tid, x, y, w, h = line.split(",")[:6]
        frame, tid = int(frame), int(tid)
        if rng.random() < 0.1:
            continue
        if frame % 30 == 0 and rng.random() < 0.3:
            swap[tid] = next(fresh)  # the track is lost and a new one starts
        jitter = [float(v) + rng.uniform(-6, 6) for v in (x, y, w, h)]
        out.append(f"{frame},{swap.get(tid, tid)},{','.join(f'{v:.1f}' for v in jitter)},0.9,-1,-1,-1")
        if rng.random() < 0.02:
            out.append(
                f"{frame},{900 + tid},{rng.uniform(0, 1700):.1f},{rng.uniform(0, 800):.1f},90,200,0.4,-1,-1,-1"
            )
    path = os.path.join(folder, "results.txt")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


def run(argv: list[str]) -> dict:
    """Runs the command line; returns its seconds, and those its modules took to load beforehand."""
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # as the lumra-viz command sets it
    start = time.perf_counter()
    from lumra_sdk.visualize.cli import main
    from lumra_sdk.visualize.cli.commands import tracks  # noqa: F401  (imported before the clock starts)
    from lumra_sdk.visualize.cli.draw.painter import load_renderer_module
    from lumra_sdk.visualize.cli.read.pyav_open import quiet_ffmpeg

    if argv[0] == "errors":
        from lumra_sdk.visualize.cli.commands import errors_sequence  # noqa: F401  (and with it the evaluation's SciPy)

    load_renderer_module()
    quiet_ffmpeg()
    loaded = time.perf_counter()
    status = main(argv)
    if status != 0:
        raise SystemExit(status)
    return {"seconds": time.perf_counter() - loaded, "imports": loaded - start}


def timed_child(argv: list[str]) -> dict:
    done = subprocess.run(
        [sys.executable, __file__, "--run", json.dumps(argv)], capture_output=True, text=True
    )
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--run")
    args = parser.parse_args()
    if args.run:
        print(json.dumps(run(json.loads(args.run))))
        return
    frames, rounds = (60, 2) if args.quick else (150, 3)
    with tempfile.TemporaryDirectory() as folder:
        clip, tracks = make_inputs(folder, frames)
        gt = make_ground_truth(folder, tracks)
        results = make_results(folder, gt)
        out = os.path.join(folder, "out.mp4")
        contenders = {
            "tracks": ["tracks", clip, results, "-o", out, "-q"],
            "errors": ["errors", clip, gt, results, "-o", out, "-q"],
        }
        best = dict.fromkeys(contenders, float("inf"))
        imports = dict.fromkeys(contenders, float("inf"))
        for _ in range(rounds):
            for name, argv in contenders.items():
                timed = timed_child(argv)
                best[name] = min(best[name], timed["seconds"])
                imports[name] = min(imports[name], timed["imports"])
        print(f"1920x1080, {frames} frames, 20 objects, best of {rounds}")
        print(f"{'command':<10}{'frames/s':>10}{'seconds':>10}{'imports':>10}")
        for name, seconds in best.items():
            print(f"{name:<10}{frames / seconds:>10.1f}{seconds:>10.2f}{imports[name]:>10.2f}")
        ratio = best["errors"] / best["tracks"]
        print(f"errors / tracks time: {ratio:.2f} (goal: at most 1.5)")


if __name__ == "__main__":
    main()
