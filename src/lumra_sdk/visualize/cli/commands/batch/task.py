"""One job, run where an engine puts it: today's single-video pipeline, on threads only.

A task never raises for a fault of its job: it returns a TaskResult saying
what went wrong, so that the engines need to handle only a worker that died.
The output is written by the single command's sink (a temporary name moved
into place when whole); a small record of it (its size and time, and for
errors jobs the sequence's raw counts) is then written the same way, so that
a later --resume can tell a whole output from anything else.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import json
import os
import signal
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from ...errors import CliError
from ...write.outputs import is_temp_of
from .jobs import Job

if TYPE_CHECKING:
    from ...options.errors_options import ErrorsOptions

RECORDS_FOLDER = ".lumra-viz-batch"  # in the output folder: one record per finished job
# A test hook: "OUTPUT:FRAME:MARKER" makes the task of OUTPUT kill its own
# process at frame FRAME, once (MARKER, a file, remembers that it did).
KILL_HOOK = "LUMRA_VIZ_BATCH_TEST_KILL"


@dataclass
class Task:
    index: int
    job: Job
    argv: list[str]  # the single command's command line, output included
    out: str  # the output's path
    record: str  # the path of its record
    fingerprint: str
    cpus: int
    kill_hook: str | None = None


@dataclass
class TaskResult:
    index: int
    status: str  # "done" or "failed"
    reason: str = ""
    exit_status: int = 0
    frames: int = 0
    objects: int = 0
    written: bool = True  # False: an errors job with --only-errors and no error to show
    evaluation: dict | None = None  # errors jobs: the sequence's raw counts (see counts_to_json)
    warnings: list[str] = field(default_factory=list)
    seconds: float = 0.0
    # The CPU time of the worker's process over the task (a worker runs one task at a time):
    # over ``seconds``, the cores the task kept busy, to set against the CPUs it declared.
    cpu_seconds: float = 0.0


# -- the record of a finished output -----------------------------------------


def _plain(value):
    import numpy as np

    if isinstance(value, np.ndarray):
        return {"array": value.tolist(), "dtype": str(value.dtype)}
    if isinstance(value, np.generic):
        return value.item()
    return value


def counts_to_json(evaluation) -> dict:
    """An Evaluation's raw counts as JSON values (floats round-trip exactly)."""
    return {
        part: {k: _plain(v) for k, v in getattr(evaluation, attr).items()}
        for part, attr in (("clear", "clear"), ("identity", "identity"), ("hota", "hota"))
    }


def counts_from_json(data: dict):
    import numpy as np

    from ...evaluation import Evaluation

    def back(value):
        if isinstance(value, dict) and "array" in value:
            return np.array(value["array"], dtype=value["dtype"])
        return value

    parts = {part: {k: back(v) for k, v in data[part].items()} for part in ("clear", "identity", "hota")}
    return Evaluation(parts["clear"], parts["identity"], parts["hota"])


def _stat(path: str) -> dict | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def fingerprint(job: Job, argv: list[str]) -> str:
    """What the output depends on: the command line and the inputs' sizes and times."""
    inputs = {p: _stat(p) for p in (job.source, job.results, job.gt) if p is not None}
    text = json.dumps({"argv": argv, "inputs": inputs}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


def write_record(task: Task, result: TaskResult) -> None:
    record = {
        "fingerprint": task.fingerprint,
        "output": task.job.output,
        "written": result.written,
        "stat": _stat(task.out) if result.written else None,
        "frames": result.frames,
        "objects": result.objects,
        "evaluation": result.evaluation,
    }
    os.makedirs(os.path.dirname(task.record), exist_ok=True)
    temp = f"{task.record}.{os.getpid()}.partial"
    try:
        with open(temp, "w", encoding="utf-8") as f:
            json.dump(record, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, task.record)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temp)


def read_record(task: Task) -> dict | None:
    """The record of a finished output that is still whole, or None (redo the job)."""
    try:
        with open(task.record, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("fingerprint") != task.fingerprint:
        return None
    if record.get("written"):
        stat = _stat(task.out)
        if stat is None or stat != record.get("stat"):
            return None
    elif os.path.exists(task.out):
        return None  # written since by someone else: redo rather than guess
    return record


def forget_record(task: Task) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.remove(task.record)


def remove_partials(out: str) -> None:
    """Temporaries that a task killed mid-video left beside its output."""
    folder = os.path.dirname(out) or "."
    stem, ext = os.path.splitext(os.path.basename(out))
    prefix, suffix = f".{stem}.", f".partial{ext}"
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if is_temp_of(name, prefix, suffix):
            with contextlib.suppress(OSError):
                os.remove(os.path.join(folder, name))


# -- running it --------------------------------------------------------------


def _kill_check(task: Task) -> Callable[[int], None] | None:
    """The test hook, if it names this job's output."""
    if not task.kill_hook:
        return None
    output, frame, marker = task.kill_hook.split(":", 2)
    if output != task.job.output:
        return None
    at_frame = int(frame)

    def check(done: int) -> None:
        if done >= at_frame and not os.path.exists(marker):
            with contextlib.suppress(OSError), open(marker, "w") as f:  # unwritable: killed every time
                f.write(f"killed at frame {done}\n")
            os.kill(os.getpid(), signal.SIGKILL)

    return check


def _single_args(argv: list[str]):
    from ...options.parser import build_parser

    return build_parser(dict.fromkeys(("demo", "tracks", "detections", "errors"))).parse_args(argv)


def _run_errors(options: ErrorsOptions):
    """The errors command for one sequence, keeping its evaluation for the batch's figures."""
    from ..errors_sequence import evaluate_sequence, render_sequence, sequence_folder, sequence_name
    from ..rendering import open_frames, render_frames

    assert options.gt is not None  # every errors job names its ground truth
    path = options.source.path
    result = evaluate_sequence(
        sequence_name(path) if path is not None else "canvas",
        options.gt,
        options.results,
        options.rules,
        sequence_folder(path),
    )
    source = open_frames(options.source, lambda: max(result.events, default=1))

    def render(frames, total, draw, sink):
        return render_frames(frames, total, draw, sink, True)

    inputs = [path, options.gt, options.results, options.view.style.font_path]
    count, boxes, _ = render_sequence(options.view, result, source, options.sink, inputs, render)
    return count, boxes, result.evaluation


def run_task(task: Task, report: Callable[[int], None]) -> TaskResult:
    """Runs the job; ``report(frames)`` hears how many of its frames are written so far."""
    from ... import progress
    from ...pipeline import stages as pipeline

    start, cpu_start = time.perf_counter(), time.process_time()
    # No fork inside a worker (a Ray worker runs threads of its own), and the
    # codecs' threads sized to the CPUs the task declared, the same on any engine.
    os.environ[pipeline.DRAWING_CHOICE] = "threads"
    os.environ[pipeline.CORES_CHOICE] = str(task.cpus)
    remove_partials(task.out)  # of an attempt whose worker died
    forget_record(task)
    kill = _kill_check(task)

    written = 0

    def heard(done: int) -> None:
        nonlocal written
        written = done
        report(done)
        if kill is not None:
            kill(done)

    result = TaskResult(task.index, "done")
    messages = io.StringIO()
    try:
        with progress.listening(heard), contextlib.redirect_stderr(messages):
            args = _single_args(task.argv)
            if task.job.command == "errors":
                from ...options.errors_options import errors_options

                result.frames, result.objects, evaluation = _run_errors(errors_options(args))
                result.evaluation = counts_to_json(evaluation)
                result.written = result.frames > 0
            else:
                from ...options.settings import drawing_options
                from ..rendering import warnings_as_lines
                from ..tracks import draw_detections, draw_tracks

                with warnings_as_lines():
                    options = drawing_options(args)
                    if task.job.command == "tracks":
                        draw_tracks(args.tracks, options)
                    else:
                        draw_detections(args.results, args.annotations, options)
                result.frames = written
        write_record(task, result)
    except CliError as e:
        result = TaskResult(task.index, "failed", str(e), e.exit_status)
    except SystemExit as e:  # the command line itself (checked before the run, so rare)
        text = messages.getvalue().strip().splitlines()
        result = TaskResult(task.index, "failed", text[-1] if text else f"exit {e.code}", 2)
    except Exception as e:  # noqa: BLE001  (one job's fault is reported, and the others go on)
        result = TaskResult(task.index, "failed", f"{type(e).__name__}: {e}", 1)
    result.warnings = [
        line.removeprefix("lumra-viz: warning: ")
        for line in messages.getvalue().splitlines()
        if line.startswith("lumra-viz: warning: ")
    ]
    result.seconds = time.perf_counter() - start
    result.cpu_seconds = time.process_time() - cpu_start
    return result
