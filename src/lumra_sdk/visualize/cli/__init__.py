"""The lumra-viz command: draws detections and tracks onto videos and images.

Run ``lumra-viz --help`` (or ``python -m lumra_sdk.visualize --help``).
"""

from __future__ import annotations

import os
import sys

from .arguments import build_parser
from .errors import CliError
from .signals import Interrupted, raised_on_signals


class _Command:
    """Runs commands.NAME, importing it (and with it OpenCV, NumPy, PyAV) only when it runs.

    A class rather than a closure, so that parsed arguments holding it can be
    handed to worker processes (the errors command's benchmark runs)."""

    def __init__(self, name: str):
        self.name = name

    def __call__(self, args):
        # The command does no linear algebra that wants threads, and OpenBLAS
        # (NumPy's and OpenCV's) starts a spinning thread a core as it loads:
        # about 3 s of CPU time and 0.1 s of each start on 15 cores. A value
        # the user set is kept.
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
        from . import commands

        return getattr(commands, self.name)(args)


def main(argv: list[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: sys.argv[1:]); returns the exit status."""
    parser = build_parser(
        {
            "demo": _Command("run_demo"),
            "tracks": _Command("run_tracks"),
            "detections": _Command("run_detections"),
            "errors": _Command("run_errors"),
            "batch": _Command("run_batch"),
        }
    )
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        with raised_on_signals():
            return args.run(args)
    except CliError as e:
        print(f"lumra-viz: error: {e}", file=sys.stderr)
        return e.exit_status
    except Interrupted as e:
        print(f"lumra-viz: {e.message}", file=sys.stderr)
        return e.exit_status
    except KeyboardInterrupt:
        print("lumra-viz: interrupted", file=sys.stderr)
        return 130


__all__ = ["main"]
