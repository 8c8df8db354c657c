"""Opening a file for reading with PyAV, the same on every PyAV release the package admits."""

from __future__ import annotations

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
