"""PyAV as the command uses it: FFmpeg's log kept quiet, and files opened for reading the same on
every PyAV release the package admits."""

from __future__ import annotations

import os

# Whether this PyAV's open() takes ``metadata_errors``: None until the first opening tells.
_takes_metadata_errors: bool | None = None


def open_input(av, path: str):
    """``av.open(path)`` for reading, never failing on tags that are not UTF-8.

    PyAV before 19 decodes a file's metadata strictly as it opens it, so a
    title written in Latin-1 stops the file from opening, unless it is told
    ``metadata_errors=``; PyAV 19 dropped that keyword and decodes tags
    leniently itself. Which one is installed is learnt from the first call.
    Nothing here reads the tags.
    """
    global _takes_metadata_errors
    if _takes_metadata_errors is not False:
        try:
            container = av.open(path, metadata_errors="ignore")
        except TypeError as error:
            if "metadata_errors" not in str(error):
                raise
            _takes_metadata_errors = False
        else:
            _takes_metadata_errors = True
            return container
    return av.open(path)


def quiet_ffmpeg():
    """PyAV, with FFmpeg's own log kept off the terminal: the command reports problems itself."""
    # SVT-AV1 writes its banner and warnings to stderr itself, unless told (when it starts) not to.
    os.environ.setdefault("SVT_LOG", "0")
    import av
    import av.logging

    av.logging.set_level(None)
    return av
