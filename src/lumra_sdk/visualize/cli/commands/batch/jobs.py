"""The jobs of a batch: read from a CSV file, or one for each sequence of a benchmark folder."""

from __future__ import annotations

import csv
import io
import os
from dataclasses import dataclass
from pathlib import PurePath

from ...errors import InputError, at

COLUMNS = ("command", "source", "results", "gt", "output")
COMMANDS = ("tracks", "detections", "errors")
# What a job may write: one file, which appears under its name only when it is whole.
OUTPUT_KINDS = ("video", "image")


@dataclass(frozen=True)
class Job:
    """One video (or image sequence) to render: the single command and its inputs."""

    command: str
    source: str
    results: str
    gt: str | None
    output: str  # relative to the batch's output folder
    origin: str  # where the job was given: 'jobs.csv:4', or the benchmark's sequence folder
    name: str  # how the table and summary.json name it


def _output_name(text: str, where: str) -> str:
    from ...write.sinks import output_kind

    if not text:
        raise InputError(f"{where}: output is empty; name a file inside the output folder")
    path = PurePath(text)
    if path.is_absolute() or ".." in path.parts:
        raise InputError(
            f"{where}: output {text!r} must be a name inside the output folder (no '..', not absolute)"
        )
    try:
        kind = output_kind(text)
    except InputError:
        kind = "unknown"
    if kind not in OUTPUT_KINDS or text.endswith(("/", os.sep)):
        raise InputError(f"{where}: output {text!r} must be a video (.mp4, .mkv, ...) or an image file")
    return os.path.normpath(text)


def _resolved(text: str, base: str) -> str:
    """A path of the CSV, taken from the CSV's own folder when relative."""
    return text if os.path.isabs(text) else os.path.normpath(os.path.join(base, text))


def read_csv(path: str) -> list[Job]:
    """The jobs of a CSV with the header command,source,results,gt,output; a fault is one line naming
    the file and the line."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            text = f.read()
        if "\0" in text:  # the csv module takes it on Python 3.11 and later only
            line = text.count("\n", 0, text.index("\0")) + 1
            raise InputError(f"{path}:{line}: holds a NUL character: this is no CSV text")
        rows = list(csv.reader(io.StringIO(text, newline="")))
    except UnicodeDecodeError:
        raise InputError(f"{path}: is not UTF-8 text") from None
    except csv.Error as e:
        raise InputError(f"{path}: cannot read as CSV: {e}") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None
    lines = [(n, row) for n, row in enumerate(rows, 1) if any(cell.strip() for cell in row)]
    if not lines:
        raise InputError(f"{path}: is empty; expected the header {','.join(COLUMNS)} and a row per job")
    header_line, header = lines[0]
    names = [cell.strip().lower() for cell in header]
    if sorted(names) != sorted(COLUMNS):
        raise InputError(
            f"{at(path, header_line)}: expected the header {','.join(COLUMNS)}, got {','.join(header)!r}"
        )
    column = {name: i for i, name in enumerate(names)}
    base = os.path.dirname(os.path.abspath(path))
    jobs: list[Job] = []
    first_line_of: dict[str, int] = {}
    for number, row in lines[1:]:
        where = at(path, number)
        if len(row) != len(COLUMNS):
            raise InputError(f"{where}: expected {len(COLUMNS)} fields ({','.join(COLUMNS)}), got {len(row)}")
        cell = {name: row[i].strip() for name, i in column.items()}
        command = cell["command"].lower()
        if command not in COMMANDS:
            raise InputError(
                f"{where}: command must be tracks, detections or errors, got {cell['command']!r}"
            )
        for name in ("source", "results"):
            if not cell[name]:
                raise InputError(f"{where}: {name} is empty")
        if command == "errors" and not cell["gt"]:
            raise InputError(f"{where}: an errors job needs gt, the ground-truth file")
        if command != "errors" and cell["gt"]:
            raise InputError(f"{where}: gt goes with errors jobs only, not {command}")
        output = _output_name(cell["output"], where)
        key = os.path.normcase(output)
        if key in first_line_of:
            raise InputError(f"{where}: output {output!r} is already the output of line {first_line_of[key]}")
        first_line_of[key] = number
        jobs.append(
            Job(
                command,
                _resolved(cell["source"], base),
                _resolved(cell["results"], base),
                _resolved(cell["gt"], base) if cell["gt"] else None,
                output,
                where,
                output,
            )
        )
    if not jobs:
        raise InputError(f"{path}: has a header and no job")
    return jobs


def from_benchmark(folder: str, results: str | None, gt: str | None, out: str) -> list[Job] | None:
    """One errors job per sequence when ``folder`` is a MOTChallenge benchmark folder, else None."""
    from .. import benchmark_folder as benchmark

    if results is None:
        if os.path.isdir(folder):
            raise InputError(
                f"{folder}: a benchmark folder as JOBS needs RESULTS, the folder of SEQUENCE.txt"
            )
        return None
    sequences = benchmark.detect(folder, gt, results, out)
    if sequences is None:
        raise InputError(
            f"{folder}: is no benchmark folder (no sequence folder in it has seqinfo.ini or gt/gt.txt)"
        )
    return [
        Job(
            "errors",
            s.images,
            s.results,
            s.gt,
            s.name + benchmark.VIDEO_EXTENSION,
            os.path.dirname(s.images),
            s.name,
        )
        for s in sequences
    ]


def read_jobs(jobs: str, results: str | None, gt: str | None, out: str) -> list[Job]:
    """The jobs that JOBS (a CSV file or a benchmark folder) names."""
    if os.path.isdir(jobs):
        found = from_benchmark(jobs, results, gt, out)
        assert found is not None
        return found
    if results is not None or gt is not None:
        raise InputError(f"{jobs}: RESULTS and --gt go with a benchmark folder; a CSV names them per job")
    if not os.path.exists(jobs):
        raise InputError(f"{jobs}: no such file or folder")
    return read_csv(jobs)
