"""The batch command's options: the driver's own, and the single commands' passed on to each job."""

from __future__ import annotations

import argparse

from .values import whole_in

DEFAULT_RETRIES = 2  # attempts after the first, for a task whose worker died
DEFAULT_CPUS = 2  # a task's share: its reading, drawing and encoding threads keep about two cores busy
SINGLE_COMMANDS = ("tracks", "detections", "errors")
# The single commands' options that a batch sets itself, or that name one file for one job.
NOT_PASSED = {"-h", "--help", "-o", "--out", "-q", "--quiet", "--events", "--summary"}

DESCRIPTION = """\
Render and evaluate many videos at once: one task per job, each the single
command's pipeline, run in processes on this machine (--engine local, the
default) or on a Ray cluster (--engine ray).

JOBS is either a CSV file with the header command,source,results,gt,output
and one row per job:
  command  tracks, detections or errors
  source   a video, a folder of images or one image (as the command takes it)
  results  the tracks, detections or tracking results (as the command takes them)
  gt       the ground truth of an errors job; empty for the others
  output   a video or image file, relative to OUTDIR
(relative paths are taken from the CSV's folder), or a MOTChallenge benchmark
folder with RESULTS, a folder of SEQUENCE.txt, as 'lumra-viz errors' takes
them: one errors job per sequence, written to OUTDIR/SEQUENCE.mp4.

Every option of tracks, detections and errors applies to each job whose
command takes it. For errors jobs OUTDIR/summary.json gets each sequence's
figures and all of them combined.
"""

EPILOG = """\
Each output appears whole under its name or not at all. A task whose worker
dies is run again (--max-retries times at most) and then reported failed; a
job that fails never stops the others. --resume skips the jobs whose output an
earlier run finished (a record of each lies in OUTDIR/.lumra-viz-batch/) and
whose inputs and options are unchanged. Ctrl-C stops every task and removes
their partial outputs.

On Ray each task asks for --cpus-per-task CPUs. Without --address, a Ray
instance already running on this machine is joined, else one is started for
the run with --workers times --cpus-per-task CPUs. With --address (auto, or
ray://HEAD:10001) the run joins that cluster: every node must have lumra_sdk
installed and see the inputs and OUTDIR at the same paths.

Exit status: 0 every job done (or skipped), otherwise the worst of the failed
jobs' statuses (2 bad input, 1 an output not written or a worker lost); 2
before anything runs when JOBS or an option is bad.
"""


class _PassOn(argparse.Action):
    """Keeps a single command's option as it was typed, for the jobs whose command takes it."""

    def __call__(self, parser, namespace, values, option_string=None):
        value = None if isinstance(values, list) else values
        namespace.passed = [*getattr(namespace, "passed", []), (option_string, value)]


_positive = whole_in(1, 4096)
_retries = whole_in(0, 100)


def _help_of(parser: argparse.ArgumentParser, action: argparse.Action) -> str | None:
    """An option's help as its own command shows it: its %(default)s and the like are its
    command's values, which the batch's copy (defaulting to nothing) does not have."""
    if not action.help or action.help == argparse.SUPPRESS:
        return action.help
    return parser._get_formatter()._expand_help(action).replace("%", "%%")


def subparsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def add_parser(sub, run) -> None:
    """Registers 'batch' beside the single commands (which must be registered already)."""
    batch = sub.add_parser(
        "batch",
        help="render or evaluate many videos: a CSV of jobs, or a benchmark folder",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    batch.add_argument("jobs", metavar="JOBS", help="a CSV file of jobs, or a benchmark folder")
    batch.add_argument("results", metavar="RESULTS", nargs="?", help="with a benchmark folder: its results")
    batch.add_argument("-o", "--out", required=True, metavar="OUTDIR", help="the folder the outputs go into")
    batch.add_argument("--gt", metavar="FOLDER", help="with a benchmark folder: SEQUENCE/gt/gt.txt elsewhere")
    runs = batch.add_argument_group("running")
    runs.add_argument(
        "--engine", choices=("local", "ray"), default="local", help="where the tasks run (default: local)"
    )
    runs.add_argument("--address", metavar="ADDR", help="the Ray cluster to join: auto or ray://HEAD:10001")
    runs.add_argument(
        "--workers",
        type=_positive,
        metavar="N",
        help="tasks at a time (default: local, the cores over --cpus-per-task; Ray, as many as the cluster takes)",
    )
    runs.add_argument(
        "--cpus-per-task",
        type=_positive,
        default=DEFAULT_CPUS,
        metavar="N",
        help=f"the CPUs each task declares and sizes its threads to (default: {DEFAULT_CPUS})",
    )
    runs.add_argument(
        "--max-retries",
        type=_retries,
        default=DEFAULT_RETRIES,
        metavar="N",
        help=f"runs more of a task whose worker died (default: {DEFAULT_RETRIES})",
    )
    runs.add_argument("--resume", action="store_true", help="skip the jobs an earlier run finished")
    runs.add_argument(
        "-q", "--quiet", action="store_true", help="no progress bar and no table; failures still said"
    )
    passed = batch.add_argument_group("options of the single commands (see 'lumra-viz COMMAND --help')")
    seen: set[str] = set()
    for name in SINGLE_COMMANDS:
        parser = sub.choices.get(name)
        if parser is None:
            continue
        for action in parser._actions:
            strings = [s for s in action.option_strings if s not in seen and s not in NOT_PASSED]
            if not strings or len(strings) != len(action.option_strings):
                continue
            seen.update(strings)
            metavar = action.metavar
            if metavar is None and action.choices is not None:
                metavar = "{" + ",".join(action.choices) + "}"
            if metavar is None:
                metavar = strings[0].lstrip("-").upper()
            passed.add_argument(
                *strings,
                action=_PassOn,
                nargs=0 if action.nargs == 0 else None,
                dest=argparse.SUPPRESS,
                default=argparse.SUPPRESS,
                metavar=metavar if action.nargs != 0 else None,
                help=_help_of(parser, action),
            )
    batch.set_defaults(run=run, passed=[])
