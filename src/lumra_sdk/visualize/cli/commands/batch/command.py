"""lumra-viz batch: many videos, one task each, on this machine or on a Ray cluster."""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import sys
import threading
import time

from ...errors import InputError, OutputError
from ...options.batch import SINGLE_COMMANDS, subparsers
from .engines import Listener, LocalEngine, RayEngine, import_ray
from .jobs import Job, read_jobs
from .task import (
    KILL_HOOK,
    RECORDS_FOLDER,
    Task,
    TaskResult,
    counts_from_json,
    fingerprint,
    read_record,
    remove_partials,
)

SUMMARY_FILE = "summary.json"
# -- the jobs' command lines ---------------------------------------------------------


def _single_parsers() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    from ...options.parser import build_parser

    parser = build_parser(dict.fromkeys(("demo", *SINGLE_COMMANDS)))
    return parser, subparsers(parser)


def job_argv(job: Job, out: str, passed, parser: argparse.ArgumentParser) -> list[str]:
    argv = [job.command, job.source]
    if job.gt is not None:
        argv.append(job.gt)
    argv += [job.results, "-o", out, "-q"]
    for option, value in passed:
        if option in parser._option_string_actions:
            argv += [option] if value is None else [option, value]
    return argv


def _check_argv(parser: argparse.ArgumentParser, argv: list[str]):
    """The single command's arguments; its usage error as an InputError."""
    messages = io.StringIO()
    try:
        with contextlib.redirect_stderr(messages):
            return parser.parse_args(argv)
    except SystemExit:
        text = messages.getvalue().strip().splitlines()
        message = text[-1] if text else "bad options"
        message = message.removeprefix("lumra-viz: error: ")
        raise InputError(f"{argv[0]} jobs: {message}") from None


# -- the run ---------------------------------------------------------------------------


class _Driver(Listener):
    """Hears the engine: the bar over all jobs' frames, and each job's end."""

    def __init__(self, tasks: list[Task], quiet: bool):
        from ...progress import Progress

        self.tasks = {t.index: t for t in tasks}
        self.done: dict[int, int] = {}
        self.results: dict[int, TaskResult] = {}
        self.progress = Progress(None, enabled=not quiet)
        self.finished_frames = 0
        self.skipped_frames = 0
        self.lock = threading.Lock()

    def frames(self, index: int, done: int) -> None:
        if index not in self.results:
            self.done[index] = done
            self._show()

    def started(self, index: int) -> None:
        self.done[index] = 0
        self._show()

    def finished(self, result: TaskResult) -> None:
        self.results[result.index] = result
        self.done.pop(result.index, None)
        if result.status == "done":
            self.finished_frames += result.frames
        else:
            remove_partials(self.tasks[result.index].out)
        self._show()

    def _show(self) -> None:
        with self.lock:
            self.progress.update(self.finished_frames + sum(self.done.values()))


def _count_frames(tasks: list[Task], parsed: dict, driver: _Driver, stop: threading.Event) -> None:
    """Sets the bar's total once every job's frames are counted (as the job will read them)."""
    from ...read.sources import open_source

    total = 0
    for task in tasks:
        if stop.is_set():
            return
        args = parsed[task.job.command]
        if getattr(args, "only_errors", False):
            return  # known only as each job runs
        try:
            source = open_source(task.job.source, args.frames)
            total += source.count or 0
            close = getattr(source, "close", None)
            if close is not None:
                close()
        except Exception:  # noqa: BLE001  (the job itself reports its source)
            pass
    with driver.lock:
        driver.progress.total = total + driver.skipped_frames


def _engine(engine: str, address: str | None, workers: int | None, cpus_per_task: int, max_retries: int):
    if engine == "local":
        if address is not None:
            raise InputError("--address goes with --engine ray")
        from ...pipeline.stages import cores

        return LocalEngine(workers or max(1, cores() // cpus_per_task), max_retries)
    import_ray()  # says how to get it, before any work
    return RayEngine(address, workers, cpus_per_task, max_retries)


def run(args) -> int:
    engine = _engine(args.engine, args.address, args.workers, args.cpus_per_task, args.max_retries)
    out = args.out
    jobs = read_jobs(args.jobs, args.results, args.gt, out)
    _, parsers = _single_parsers()
    commands = {job.command for job in jobs}
    for option, _ in args.passed:
        if not any(option in parsers[c]._option_string_actions for c in commands):
            raise InputError(
                f"{option}: no job of this batch takes it (the jobs are {', '.join(sorted(commands))})"
            )
    kill_hook = os.environ.get(KILL_HOOK)
    tasks, parsed = [], {}
    for index, job in enumerate(jobs):
        path = os.path.join(out, job.output)
        argv = job_argv(job, path, args.passed, parsers[job.command])
        if job.command not in parsed:
            parsed[job.command] = _check_argv(parsers[job.command], argv[1:])
        record = os.path.join(out, RECORDS_FOLDER, job.output + ".json")
        tasks.append(
            Task(index, job, argv, path, record, fingerprint(job, argv), args.cpus_per_task, kill_hook)
        )
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise OutputError(f"{out}: cannot create the folder: {e.strerror or e}") from None

    start = time.perf_counter()
    skipped: dict[int, dict] = {}
    if args.resume:
        for task in tasks:
            saved = read_record(task)
            if saved is not None:
                skipped[task.index] = saved
    pending = [t for t in tasks if t.index not in skipped]
    driver = _Driver(pending, args.quiet)
    driver.skipped_frames = sum(int(r.get("frames", 0)) for r in skipped.values())
    driver.finished_frames = driver.skipped_frames
    stop = threading.Event()
    counting = threading.Thread(target=_count_frames, args=(pending, parsed, driver, stop), daemon=True)
    counting.start()
    try:
        if pending:
            engine.run(pending, driver)
    finally:
        stop.set()
        driver.progress.close()
        for task in pending:  # a task cut short may have left its temporary behind
            if task.index not in driver.results or driver.results[task.index].status != "done":
                remove_partials(task.out)
    seconds = time.perf_counter() - start
    _write_summary(args.jobs, out, args.quiet, tasks, driver.results, skipped)
    _report(args.quiet, tasks, driver.results, skipped, seconds, engine)
    failed = [r for r in driver.results.values() if r.status != "done"]
    return max((r.exit_status or 1 for r in failed), default=0)


def _evaluation(task: Task, results: dict, skipped: dict):
    if task.index in skipped:
        data = skipped[task.index].get("evaluation")
    elif task.index in results and results[task.index].status == "done":
        data = results[task.index].evaluation
    else:
        return None
    return counts_from_json(data) if data is not None else None


def _write_summary(jobs: str, out: str, quiet: bool, tasks: list[Task], results: dict, skipped: dict) -> None:
    errors = [t for t in tasks if t.job.command == "errors"]
    if not errors:
        return  # before the imports: the evaluation's SciPy took 0.6 s of a batch with no errors job
    from ...evaluation import Evaluation
    from ...write.outputs import OutputSet

    evaluations = {t.job.name: _evaluation(t, results, skipped) for t in errors}
    done = {name: e for name, e in evaluations.items() if e is not None}
    report: dict = {"sequences": {name: e.figures() for name, e in done.items()}}
    if done:
        report["combined"] = Evaluation.combined(list(done.values())).figures()
    missing = [name for name, e in evaluations.items() if e is None]
    if missing:
        report["failed"] = missing  # the combined figures leave these sequences out
    with OutputSet([jobs]) as outputs:
        outputs.text(os.path.join(out, SUMMARY_FILE), json.dumps(report, indent=2) + "\n")
        outputs.commit()
    if not quiet and done:
        from ...evaluation import table

        rows = [(name, report["sequences"][name]) for name in done]
        print(table([*rows, ("COMBINED", report["combined"])]))


def _report(quiet: bool, tasks: list[Task], results: dict, skipped: dict, seconds: float, engine) -> None:
    rows = []
    for task in tasks:
        if task.index in skipped:
            rows.append(
                (
                    task.job.name,
                    "skipped",
                    str(skipped[task.index].get("frames", "")),
                    "",
                    "whole from an earlier run",
                )
            )
            continue
        result = results.get(task.index)
        if result is None:
            rows.append((task.job.name, "failed", "", "", "not run"))
        elif result.status == "done":
            note = (
                "; ".join(result.warnings)
                if result.warnings
                else ("nothing to show: not written" if not result.written else "")
            )
            rows.append((task.job.name, "done", str(result.frames), f"{result.seconds:.1f}", note))
        else:
            rows.append((task.job.name, "failed", "", f"{result.seconds:.1f}", result.reason))
    counts = {s: sum(1 for r in rows if r[1] == s) for s in ("done", "failed", "skipped")}
    line = f"{counts['done']} done, {counts['failed']} failed, {counts['skipped']} skipped on {engine.name} in {seconds:.1f} s"
    if getattr(engine, "said", None):
        line += f" ({engine.said})"
    if quiet:
        for name, status, _, _, why in rows:
            if status == "failed":
                print(f"lumra-viz: error: {name}: {why}", file=sys.stderr)
        return
    width = max([len("job")] + [len(r[0]) for r in rows])
    print(f"{'job':<{width}}  {'status':<7}  {'frames':>6}  {'seconds':>7}  why")
    for name, status, frames, secs, why in rows:
        print(f"{name:<{width}}  {status:<7}  {frames:>6}  {secs:>7}  {why}".rstrip())
    print(line)
