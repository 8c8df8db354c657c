"""Errors that the command reports as one line, without a traceback."""

from __future__ import annotations


class CliError(Exception):
    """A failure the user can act on; its text is the whole message."""

    exit_status = 2


class InputError(CliError):
    """Bad arguments or bad input files (exit status 2)."""

    exit_status = 2


class OutputError(CliError):
    """The output could not be written (exit status 1)."""

    exit_status = 1


def at(path, line: int | None = None) -> str:
    """'path' or 'path:line', the prefix of a message about an input file."""
    return f"{path}:{line}" if line is not None else f"{path}"


def reason(e: BaseException) -> str:
    """An OS or FFmpeg error as the tail of a message: 'no space left on device'."""
    text = getattr(e, "strerror", None) or str(e) or type(e).__name__
    return text[:1].lower() + text[1:]
