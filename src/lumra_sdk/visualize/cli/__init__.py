"""The lumra-viz command: draws detections and tracks onto videos and images.

Run ``lumra-viz --help`` (or ``python -m lumra_sdk.visualize --help``).
"""

from __future__ import annotations

import importlib
import io
import os
import sys

from .errors import CliError
from .options.parser import build_parser
from .signals import Interrupted, raised_on_signals


class _Command:
    """Runs commands.MODULE.NAME, importing it (and with it OpenCV, NumPy, PyAV) only when it runs.

    A class rather than a closure, so that parsed arguments holding it can be
    handed to worker processes (the errors command's benchmark runs)."""

    def __init__(self, module: str, name: str):
        self.module = module
        self.name = name

    def __call__(self, args):
        # The command does no linear algebra that wants threads, and OpenBLAS
        # (NumPy's and OpenCV's) starts a spinning thread a core as it loads:
        # about 3 s of CPU time and 0.1 s of each start on 15 cores. A value
        # the user set is kept.
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
        command = importlib.import_module(f"{__package__}.commands.{self.module}")
        return getattr(command, self.name)(args)


def main(argv: list[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: sys.argv[1:]); returns the exit status."""
    parser = build_parser(
        {
            "demo": _Command("demo", "run_demo"),
            "tracks": _Command("tracks", "run_tracks"),
            "detections": _Command("tracks", "run_detections"),
            "errors": _Command("errors", "run_errors"),
            "batch": _Command("batch.command", "run"),
        }
    )
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    stdout = sys.stdout
    try:
        sys.stdout = _GuardedStdout(stdout)
        with raised_on_signals():
            status = args.run(args)
        sys.stdout.flush()  # a full disk or a closed pipe says so here, not at exit
        return status
    except _StdoutFailed as e:
        return _stdout_error(stdout, e.error)
    except CliError as e:
        print(f"lumra-viz: error: {e}", file=sys.stderr)
        return e.exit_status
    except Interrupted as e:
        print(f"lumra-viz: {e.message}", file=sys.stderr)
        return e.exit_status
    except KeyboardInterrupt:
        print("lumra-viz: interrupted", file=sys.stderr)
        return 130
    finally:
        if isinstance(sys.stdout, _GuardedStdout):
            sys.stdout = stdout


class _StdoutFailed(Exception):
    """Writing the standard output failed (a full disk, a closed pipe)."""

    def __init__(self, error: OSError):
        super().__init__(error)
        self.error = error


class _GuardedStdout:
    """The standard output, whose write errors are told apart from every other OSError."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as e:
            raise _StdoutFailed(e) from None

    def flush(self):
        try:
            return self._stream.flush()
        except OSError as e:
            raise _StdoutFailed(e) from None

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _stdout_error(stdout, error: OSError) -> int:
    """One line for output that could not be written to stdout; exit status 1.

    As the Python documentation advises for a closed pipe, the rest of the
    output goes to the null device, so that the flush at exit fails no more.
    """
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, stdout.fileno())
        finally:
            os.close(devnull)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):  # no descriptor: a test's capture
        pass
    from .errors import reason

    try:
        print(f"lumra-viz: error: standard output: cannot write: {reason(error)}", file=sys.stderr)
    except OSError:
        pass
    return 1


__all__ = ["main"]
