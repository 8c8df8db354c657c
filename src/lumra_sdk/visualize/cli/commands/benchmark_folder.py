"""A whole benchmark at once: the MOTChallenge folder layout, its sequences evaluated in parallel.

The layout is the benchmark's own:

  BENCHMARK/SEQUENCE/img1/000001.jpg ...     frames (imDir of seqinfo.ini)
  BENCHMARK/SEQUENCE/seqinfo.ini             frame rate, image folder
  BENCHMARK/SEQUENCE/gt/gt.txt               ground truth
  RESULTS/SEQUENCE.txt                       what the tracker wrote
  RESULTS_B/SEQUENCE.txt                     with --compare, what a second tracker wrote

The output folder gets one video per sequence (SEQUENCE.mp4), summary.json
with the figures of every sequence and of all combined, and events.csv.
With --compare each video shows both trackers side by side, and the summary
holds both sets of figures, keyed by the results folders' names.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import multiprocessing
import os
import signal
import time
from concurrent.futures import FIRST_EXCEPTION, Future, ProcessPoolExecutor, wait
from dataclasses import dataclass
from pathlib import Path

from ..errors import InputError, OutputError
from ..evaluation import Evaluation, table
from ..options.errors_options import ErrorsOptions
from ..progress import Progress, summary
from ..read.canvas import blank_source
from ..read.images import ImageFiles
from ..read.seqinfo import SEQINFO, SeqInfo
from ..read.sources import DEFAULT_FPS
from ..report.compare import differences, result_names
from ..report.html_report import write_report
from ..write.outputs import OutputSet
from ..write.sinks import output_kind
from .errors_sequence import (
    EVENT_COLUMNS,
    describe_rules,
    evaluate_sequence,
    event_rows,
    events_csv,
    render_sequence,
    report_page,
)
from .rendering import warn

SUMMARY_FILE = "summary.json"
EVENTS_FILE = "events.csv"
VIDEO_EXTENSION = ".mp4"


@dataclass
class Job:
    name: str
    images: str
    gt: str
    results: str
    fps: float | None
    out: str
    folder: str
    compare: str | None = None  # tracker B's results, with --compare


def _is_sequence(folder: Path) -> bool:
    return (folder / SEQINFO).is_file() or (folder / "gt" / "gt.txt").is_file()


def sequence_folders(folder: str) -> list[Path]:
    """The sequence folders of FOLDER when it is a benchmark folder, else []."""
    source = Path(folder)
    if not source.is_dir() or (source / "img1").is_dir() or _is_sequence(source):
        return []
    try:
        return sorted(p for p in source.iterdir() if p.is_dir() and _is_sequence(p))
    except OSError as e:
        raise InputError(f"{folder}: cannot list the folder: {e.strerror or e}") from None


def detect(
    folder: str,
    gt: str | None,
    results_folder: str,
    out: str,
    fps: float | None = None,
    compare: str | None = None,
) -> list[Job] | None:
    """The benchmark's sequences when FOLDER is a benchmark folder, else None.

    GT is the folder of SEQUENCE/gt/gt.txt (None: FOLDER), RESULTS_FOLDER and
    COMPARE those of SEQUENCE.txt, OUT the folder of the videos; FPS, when
    given, overrides every sequence's frame rate."""
    source = Path(folder)
    folders = sequence_folders(folder)
    if not folders:
        return None
    gt_root = Path(gt) if gt is not None else source
    if gt is not None and not gt_root.is_dir():
        raise InputError(f"{gt}: with a benchmark folder as SOURCE, GT is a folder of SEQUENCE/gt/gt.txt")
    results = Path(results_folder)
    if not results.is_dir():
        raise InputError(
            f"{results_folder}: with a benchmark folder as SOURCE, RESULTS is a folder of SEQUENCE.txt files"
        )
    if compare is not None and not Path(compare).is_dir():
        raise InputError(
            f"{compare}: with a benchmark folder as SOURCE, --compare names a folder of SEQUENCE.txt files"
        )
    if output_kind(out) != "folder":
        raise InputError(f"{out}: a benchmark is written into a folder (one video per sequence)")
    jobs = []
    for sequence in folders:
        info = SeqInfo.in_folder(sequence)
        image_dir = info.image_folder() if info is not None else "img1"
        stated_fps = info.frame_rate() if info is not None else None
        sequence_gt = gt_root / sequence.name / "gt" / "gt.txt"
        if not sequence_gt.is_file():
            raise InputError(f"{sequence_gt}: no such file (the ground truth of sequence {sequence.name})")
        tracker = results / f"{sequence.name}.txt"
        if not tracker.is_file():
            raise InputError(f"{tracker}: no such file (the results for sequence {sequence.name})")
        tracker_b = None
        if compare is not None:
            tracker_b = Path(compare) / f"{sequence.name}.txt"
            if not tracker_b.is_file():
                raise InputError(
                    f"{tracker_b}: no such file (the compared results for sequence {sequence.name})"
                )
        images = sequence / image_dir
        if not images.is_dir():
            # As TrackEval lays out its ground truth: drawn on blank frames of the stated size.
            if info is None:
                raise InputError(
                    f"{images}: no such folder (the frames of sequence {sequence.name}), "
                    "and no seqinfo.ini to draw blank frames by"
                )
            images = sequence / SEQINFO
        jobs.append(
            Job(
                sequence.name,
                os.fspath(images),
                os.fspath(sequence_gt),
                os.fspath(tracker),
                fps or stated_fps,
                os.path.join(out, sequence.name + VIDEO_EXTENSION),
                os.fspath(sequence),
                None if tracker_b is None else os.fspath(tracker_b),
            )
        )
    return jobs


# -- the workers ---------------------------------------------------------------

_stop = None
_progress = None


def _init_worker(stop, progress) -> None:
    import cv2

    global _stop, _progress
    _stop, _progress = stop, progress
    # The main process asks the workers to stop (through ``stop``), so that
    # each discards its partial video; a signal of its own would cut that short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    cv2.setNumThreads(1)  # the sequences already use every core


def frames_of(job: Job, frame_range):
    """A sequence's frames: its images, or blank ones of its seqinfo.ini's size."""
    if os.path.basename(job.images).lower() == SEQINFO:
        return blank_source(job.images, None, frame_range, 0)
    return ImageFiles(job.images, frame_range)


def _run_job(job: Job, options: ErrorsOptions):
    rules = options.rules
    result = evaluate_sequence(job.name, job.gt, job.results, rules, job.folder)
    compare = (
        None if job.compare is None else evaluate_sequence(job.name, job.gt, job.compare, rules, job.folder)
    )
    frame_range = options.source.frames
    source = frames_of(job, frame_range)
    if source.count == 0:
        raise InputError(f"{job.images}: no frames in the range {frame_range}")
    if source.fps is None and job.fps is not None:
        source.fps = job.fps

    def render(frames, total, draw, sink):
        start = time.perf_counter()
        count = boxes = 0
        for frame in frames:
            image, drawn = draw(frame)
            sink.write(frame, image)
            count += 1
            boxes += drawn
            if _progress is not None:
                _progress.put(1)
        sink.finish()
        return count, boxes, time.perf_counter() - start

    inputs = [job.images, job.gt, job.results, options.view.style.font_path, job.compare]
    handed = _Handed()
    written: list[int] = []
    sink = dataclasses.replace(options.sink, out=job.out)
    count, boxes, _ = render_sequence(
        options.view, result, source, sink, inputs, render, _stop, written, compare=compare, outputs=handed
    )
    shown = (sorted(written), source.fps or DEFAULT_FPS)
    return job.name, result, count, boxes, handed.staged, shown, compare


class _Handed:
    """The finished outputs of a worker, handed to the main process to commit with the reports."""

    def __init__(self):
        self.staged: list[tuple[str, str, bool]] = []  # (output, temporary, is a folder)

    def add(self, sink) -> None:
        self.staged.extend((s.out, s.temp, s.folder) for s in sink.staged)


def worker_count(jobs: int) -> int:
    return max(1, min(jobs, os.cpu_count() or 1))


def run(options: ErrorsOptions, jobs: list[Job]) -> int:
    start = time.perf_counter()
    if options.rules.benchmark is None:
        named = [job.name for job in jobs if job.name.upper().startswith("MOT20")]
        if named:
            warn(
                f"{named[0]} is named like a MOT20 sequence but the rules are chosen by the ground truth's "
                "layout (MOT17 for 9 values); give --benchmark MOT20 for MOT20's"
            )
    out = options.sink.out
    total = sum(frames_of(job, options.source.frames).count for job in jobs)
    created = not os.path.exists(out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise OutputError(f"{out}: cannot create the folder: {e.strerror or e}") from None
    try:
        # The videos, summaries and events go in place together once every sequence is done.
        with OutputSet([options.source.path, options.gt, options.results, options.compare]) as outputs:
            with _terminate_as_exit():
                finished = _run_jobs(options, jobs, total, outputs)
            for job in jobs:
                if finished[job.name][1] == 0:
                    warn(
                        f"{job.name}: no switch, miss or false positive in the frames selected: no video written"
                    )
            _write_reports(options, jobs, finished, start, outputs)
    except BaseException:
        if created:
            try:
                os.rmdir(out)  # only if nothing was put in it
            except OSError:
                pass
        raise
    return 0


@contextlib.contextmanager
def _terminate_as_exit():
    """SIGTERM ends the run through the same clean-up as Ctrl-C: the workers stop and discard."""

    def terminate(signum, frame):
        raise SystemExit(128 + signum)

    try:
        previous = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # not the main thread: leave signals alone
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _run_jobs(options: ErrorsOptions, jobs: list[Job], total: int, outputs: OutputSet) -> dict:
    """Runs every sequence on the pool; returns name -> (result, frames, boxes).

    Each finished video joins ``outputs`` as it comes in."""
    context = multiprocessing.get_context("spawn")
    stop = context.Event()
    progress_queue = context.Queue()
    selecting = options.view.frames.selecting
    progress = Progress(None if selecting else total, enabled=not options.quiet)
    finished: dict[str, tuple] = {}  # name -> (result, frames, boxes, (frames shown, fps))
    futures: list[Future] = []
    try:
        _run_pool(options, jobs, context, stop, progress_queue, progress, outputs, futures, finished)
    except BaseException:
        # The pool is shut down: a video finished meanwhile is discarded with the rest.
        for future in futures:
            _adopt_finished(future, outputs)
        raise
    return finished


def _run_pool(
    options: ErrorsOptions, jobs, context, stop, progress_queue, progress, outputs, futures, finished
) -> None:
    done = 0
    with ProcessPoolExecutor(
        worker_count(len(jobs)), mp_context=context, initializer=_init_worker, initargs=(stop, progress_queue)
    ) as pool:
        futures.extend(pool.submit(_run_job, job, options) for job in jobs)
        try:
            pending = set(futures)
            while pending:
                finished_now, pending = wait(pending, timeout=0.1, return_when=FIRST_EXCEPTION)
                while not progress_queue.empty():
                    done += progress_queue.get_nowait()
                progress.update(done)
                for future in finished_now:
                    error = future.exception()
                    if error is not None:
                        raise error
                    name, result, count, boxes, staged, shown, compare = future.result()
                    for out, temp, folder in staged:
                        outputs.adopt(out, temp, folder)
                    finished[name] = (result, count, boxes, shown, compare)
        except BaseException:
            # Each worker stops at its next frame and discards its partial video;
            # those already finished are discarded with ``outputs``.
            stop.set()
            for future in futures:
                future.cancel()
            raise
        finally:
            progress.close()


def _adopt_finished(future, outputs: OutputSet) -> None:
    """A finished worker's video, not yet taken in, joins ``outputs`` (to be discarded with them)."""
    if not future.done() or future.cancelled() or future.exception() is not None:
        return
    staged = future.result()[4]
    for out, temp, folder in staged:
        if not any(s.temp == temp for s in outputs.all_staged()):
            outputs.adopt(out, temp, folder)


def _summary(
    options: ErrorsOptions, names: list[str], finished: dict
) -> tuple[dict, list[tuple[str, dict]], dict]:
    """The summary document, the table's rows and the combined figures by results name.

    With --compare every sequence's figures, and the combined ones, are keyed
    by the two results folders' names, and each sequence has its differences."""
    results = [finished[n][0] for n in names]
    rules = {n: r.sequence.rules.as_dict() for n, r in zip(names, results)}
    combined = Evaluation.combined([r.evaluation for r in results]).figures()
    per_sequence = {n: r.evaluation.figures() for n, r in zip(names, results)}
    if options.compare is None:
        document = {"sequences": per_sequence, "combined": combined, "rules": rules}
        return document, [*per_sequence.items(), ("COMBINED", combined)], {"COMBINED": combined}
    name_a, name_b = result_names(options.results, options.compare)
    compared = [finished[n][4] for n in names]
    combined_b = Evaluation.combined([r.evaluation for r in compared]).figures()
    sequences, rows, diffs = {}, [], {}
    for n, a, b in zip(names, results, compared):
        sequences[n] = {name_a: per_sequence[n], name_b: b.evaluation.figures()}
        rows += [(f"{n} {name_a}", sequences[n][name_a]), (f"{n} {name_b}", sequences[n][name_b])]
        diffs[n] = differences(a, b)
    both = {name_a: combined, name_b: combined_b}
    rows += [(f"COMBINED {name_a}", combined), (f"COMBINED {name_b}", combined_b)]
    document = {"sequences": sequences, "combined": both, "rules": rules, "differences": diffs}
    return document, rows, both


def _events(options: ErrorsOptions, names: list[str], finished: dict) -> str:
    if options.compare is None:
        return events_csv([(n, finished[n][0]) for n in names])
    import csv
    import io

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(("sequence", "results", *EVENT_COLUMNS))
    for results_name, index in zip(result_names(options.results, options.compare), (0, 4)):
        for n in names:
            for row in event_rows(finished[n][index]):
                writer.writerow((n, results_name, *row))
    return out.getvalue()


def _write_reports(
    options: ErrorsOptions, jobs: list[Job], finished: dict, start: float, outputs: OutputSet
) -> None:
    names = [job.name for job in jobs]
    document, rows, combined = _summary(options, names, finished)
    report = json.dumps(document, indent=2) + "\n"
    events = _events(options, names, finished)
    out, written = options.sink.out, options.outputs
    texts = [(os.path.join(out, SUMMARY_FILE), report), (os.path.join(out, EVENTS_FILE), events)]
    if written.summary is not None:
        texts.append((written.summary, report))
    if written.events is not None:
        texts.append((written.events, events))
    for path, text in texts:
        outputs.text(path, text)
    outputs.commit()
    if written.report is not None:
        # The report copies the sequences' videos, which are in place only now.
        _write_report(options, written.report, jobs, finished, combined)
    if not options.quiet:
        print(table(rows))
        for n in names:
            print(f"{n}: {describe_rules(finished[n][0])}")
        frames = sum(finished[n][1] for n in names)
        boxes = sum(finished[n][2] for n in names)
        seconds = time.perf_counter() - start
        what = f"{out} ({len(jobs)} sequence{'s' if len(jobs) != 1 else ''})"
        print(summary(what, frames, boxes, seconds))


def _write_report(
    options: ErrorsOptions, folder: str, jobs: list[Job], finished: dict, combined: dict[str, dict]
) -> None:
    """One report for the benchmark: the combined figures, and a page per sequence with its video.

    ``combined`` is keyed by the column's name: COMBINED, or with --compare
    each results folder's name."""
    pages = []
    for job in jobs:
        result, count, _, (frames, fps), compare = finished[job.name]
        video = job.out if count else None
        page = report_page(options.view.frames, job.name, result, video, job.fps or fps, frames)
        if compare is not None:
            assert options.compare is not None
            name_a, name_b = result_names(options.results, options.compare)
            page.names = (name_a, name_b)
            page.compare = (name_b, compare, compare.evaluation.figures())
        pages.append(page)
    write_report(folder, pages, combined)


__all__ = ["detect", "run"]
