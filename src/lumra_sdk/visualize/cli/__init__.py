"""The lumra-viz command: draws detections and tracks onto videos and images.

Run ``lumra-viz --help`` (or ``python -m lumra_sdk.visualize --help``).
"""

from __future__ import annotations

import sys

from .arguments import build_parser
from .errors import CliError


def main(argv: list[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: sys.argv[1:]); returns the exit status."""
    from . import commands

    parser = build_parser(
        {
            "demo": commands.run_demo,
            "tracks": commands.run_tracks,
            "detections": commands.run_detections,
            "errors": commands.run_errors,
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
        return args.run(args)
    except CliError as e:
        print(f"lumra-viz: error: {e}", file=sys.stderr)
        return e.exit_status
    except KeyboardInterrupt:
        print("lumra-viz: interrupted", file=sys.stderr)
        return 130


__all__ = ["main"]
