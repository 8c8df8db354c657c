"""lumra-viz batch: 16 short 720p videos with 1, 2, 4 and 8 workers, on the local engine and on Ray.

Run from the project root, with the package and Ray installed (`pip install .[ray]`):

    python bench/bench_batch.py              # 16 clips of 75 frames, 2 rounds; about 3 minutes
    python bench/bench_batch.py --quick      # 16 clips of 40 frames, 1 round

Each job draws 20 tracks (boxes that jitter, scores that change every frame,
30-frame traces) onto a 1280x720 H.264 clip of the built-in street scene and
writes H.264, each task declaring 2 CPUs. Both engines run in this process:
the Ray cluster (16 CPUs, no dashboard) is started once before the clock, as
a cluster a team keeps running would be, and --workers holds each run to that
many tasks at a time; its start-up is timed once on its own, as is the local
engine's (the server its workers are forked from, started by the first batch
of a process). A second table gives a task's seconds and the cores it kept
busy, its CPU time over its seconds: at most about the CPUs it declares. Rounds are
interleaved so that machine noise hits both engines alike: each worker count
runs on both engines back to back, the engine that goes first alternating
from round to round. The Ray cluster's workers run at the same priority as the
local engine's (Ray's default, niceness 15, lets any other work on a shared
machine go first, which the local engine's workers do not). The first table
takes each cell's best round, the second the median of the rounds (both
engines' efficiency and ratio computed within each round, then the median
taken). Printed: seconds, frames per second, speed-up and parallel efficiency
(T1 / (N x TN)) for each engine, and Ray's time against local's, with the
load averages before and after. Goals (>= 0.8 efficiency up to 4 workers, Ray
within 10 % of local) are reported, never asserted.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import random
import sys
import tempfile
import time

SIZE = (1280, 720)
JOBS = 16
TRACKS = 20
WORKERS = (1, 2, 4, 8)
CPUS_PER_TASK = 2


def make_inputs(folder: str, frames: int) -> str:
    """One clip, a tracks file per job (each its own motion and scores), and jobs.csv."""
    import av

    from lumra_sdk.visualize.cli.commands.demo import DemoScene

    scene = DemoScene(*SIZE, frames=frames)
    clip = os.path.join(folder, "clip.mp4")
    with av.open(clip, "w") as container:
        stream = container.add_stream("libx264", rate=25)
        stream.width, stream.height = SIZE
        stream.pix_fmt = "yuv420p"
        stream.options = {"preset": "veryfast", "crf": "23"}
        for n in range(1, frames + 1):
            container.mux(stream.encode(av.VideoFrame.from_ndarray(scene.image(n), format="bgr24")))
        container.mux(stream.encode(None))
    rows = ["command,source,results,gt,output"]
    for job in range(JOBS):
        rng = random.Random(job)
        starts = [(rng.uniform(0, SIZE[0] - 150), rng.uniform(0, SIZE[1] - 250)) for _ in range(TRACKS)]
        speeds = [(rng.uniform(-6, 6), rng.uniform(-3, 3)) for _ in range(TRACKS)]
        lines = []
        for n in range(1, frames + 1):
            for tid in range(TRACKS):
                x = (starts[tid][0] + speeds[tid][0] * n) % (SIZE[0] - 120) + rng.uniform(-2, 2)
                y = (starts[tid][1] + speeds[tid][1] * n) % (SIZE[1] - 200) + rng.uniform(-2, 2)
                w, h = 55 + tid * 2 + rng.uniform(-2, 2), 120 + tid + rng.uniform(-2, 2)
                lines.append(
                    f"{n},{tid + 1},{x:.1f},{y:.1f},{w:.1f},{h:.1f},{rng.uniform(0.3, 1):.3f},-1,-1,-1"
                )
        with open(os.path.join(folder, f"tracks{job}.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        rows.append(f"tracks,clip.mp4,tracks{job}.txt,,out{job:02d}.mp4")
    jobs = os.path.join(folder, "jobs.csv")
    with open(jobs, "w") as f:
        f.write("\n".join(rows) + "\n")
    return jobs


def timed_batch(jobs: str, out: str, engine: str, workers: int) -> tuple[float, list]:
    """The batch's seconds, and its tasks' results (their seconds and CPU time)."""
    from lumra_sdk.visualize.cli import main
    from lumra_sdk.visualize.cli.commands.batch import command

    argv = ["batch", jobs, "-o", out, "-q", "--engine", engine, "--workers", str(workers)]
    argv += ["--cpus-per-task", str(CPUS_PER_TASK)]
    results = []
    finished = command._Driver.finished

    def heard(driver, result):
        results.append(result)
        finished(driver, result)

    command._Driver.finished = heard
    try:
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            status = main(argv)
        seconds = time.perf_counter() - start
    finally:
        command._Driver.finished = finished
    assert status == 0, (engine, workers, status)
    return seconds, results


def busy_cores(results: list) -> tuple[float, float]:
    """A task's mean seconds, and the cores it kept busy (its CPU time over its seconds)."""
    seconds = sum(r.seconds for r in results)
    return seconds / len(results), sum(r.cpu_seconds for r in results) / seconds


def load() -> str:
    return "load " + " ".join(f"{v:.1f}" for v in os.getloadavg())


def scaling_table(seconds: dict[tuple[str, int], float], total: int) -> list[str]:
    """Seconds, fps, speed-up and efficiency for each engine and worker count, and ray/local."""
    lines = [
        f"{'workers':>7} | {'local s':>8} {'fps':>6} {'speed-up':>8} {'eff':>5} | "
        f"{'ray s':>8} {'fps':>6} {'speed-up':>8} {'eff':>5} | {'ray/local':>9}"
    ]
    for workers in WORKERS:
        cells = []
        for engine in ("local", "ray"):
            t = seconds[engine, workers]
            speedup = seconds[engine, 1] / t
            cells.append(f"{t:8.2f} {total / t:6.1f} {speedup:8.2f} {speedup / workers:5.2f}")
        ratio = seconds["ray", workers] / seconds["local", workers]
        lines.append(f"{workers:>7} | {cells[0]} | {cells[1]} | {ratio:9.3f}")
    return lines


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    options = parser.parse_args()
    frames = 40 if options.quick else 75
    rounds = options.rounds or (1 if options.quick else 2)
    import ray

    before = load()
    with tempfile.TemporaryDirectory(prefix="bench-batch-") as folder:
        jobs = make_inputs(folder, frames)
        # Each engine's own start-up, once: the local engine's first batch in a process starts the
        # server its workers are forked from; Ray's, a fresh instance for one batch of 4 workers.
        cold_local, _ = timed_batch(jobs, os.path.join(folder, "cold-local"), "local", 4)
        cold, _ = timed_batch(jobs, os.path.join(folder, "cold"), "ray", 4)
        ray.init(
            num_cpus=max(WORKERS) * CPUS_PER_TASK,
            include_dashboard=False,
            log_to_driver=False,
            _system_config={"worker_niceness": 0},  # as the command's own instance (see above)
        )
        timed_batch(jobs, os.path.join(folder, "warm-up"), "ray", 8)  # Ray's workers started and imported
        runs: dict[tuple[str, int], list[float]] = {}
        best: dict[tuple[str, int], float] = {}
        tasks: dict[tuple[str, int], tuple[float, float]] = {}
        for r in range(rounds):
            for workers in WORKERS:
                for engine in ("local", "ray") if r % 2 == 0 else ("ray", "local"):
                    out = os.path.join(folder, f"{engine}-{workers}-{r}")
                    seconds, results = timed_batch(jobs, out, engine, workers)
                    runs.setdefault((engine, workers), []).append(seconds)
                    if seconds < best.get((engine, workers), float("inf")):
                        best[engine, workers] = seconds
                        tasks[engine, workers] = busy_cores(results)
                    print(
                        f"  round {r + 1}: {engine:5} {workers} workers {seconds:6.2f} s ({load()})",
                        file=sys.stderr,
                    )
        ray.shutdown()
    after = load()
    total = JOBS * frames
    print(
        f"{JOBS} videos x {frames} frames at {SIZE[0]}x{SIZE[1]}, {TRACKS} tracks, {CPUS_PER_TASK} CPUs a task,"
    )
    print(f"{os.cpu_count()} cores (shared), {rounds} round(s); {before} before, {after} after\n")
    print("best round of each cell:")
    print("\n".join(scaling_table(best, total)))
    if rounds > 1:
        print("\nmedian of the rounds (seconds; efficiency and ratio taken within each round):")
        print(f"{'workers':>7} | {'local s':>8} {'eff':>5} | {'ray s':>8} {'eff':>5} | {'ray/local':>9}")
        for workers in WORKERS:
            cells = []
            for engine in ("local", "ray"):
                times = runs[engine, workers]
                eff = [t1 / (workers * t) for t1, t in zip(runs[engine, 1], times)]
                cells.append(f"{median(times):8.2f} {median(eff):5.2f}")
            ratio = median([r / loc for r, loc in zip(runs["ray", workers], runs["local", workers])])
            print(f"{workers:>7} | {cells[0]} | {cells[1]} | {ratio:9.3f}")
    print(
        f"\na task: its seconds, and the cores it kept busy (CPU time / seconds; it declares {CPUS_PER_TASK})"
    )
    print(f"{'workers':>7} | {'local s':>8} {'cores':>6} | {'ray s':>8} {'cores':>6}")
    for workers in WORKERS:
        cells = [f"{tasks[e, workers][0]:8.2f} {tasks[e, workers][1]:6.2f}" for e in ("local", "ray")]
        print(f"{workers:>7} | {cells[0]} | {cells[1]}")
    print(f"\nfirst local batch of the process (4 workers, its worker server started): {cold_local:.2f} s")
    print(f"Ray started by the command itself (4 workers, start-up included): {cold:.2f} s")
    print("goals: efficiency >= 0.8 up to 4 workers; Ray within 10 % of local (ray/local <= 1.10)")


if __name__ == "__main__":
    main()
