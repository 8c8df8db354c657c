"""A MOTChallenge sequence's seqinfo.ini, read in one place for every command.

The file states a sequence's frame size, length, rate and image folder in its
[Sequence] section. Readers differ only in what they need of it and in how
strict they are: a blank canvas cannot be drawn without a size, while an
image folder merely takes the stated rate when there is a usable one.
"""

from __future__ import annotations

import configparser
import os
from pathlib import Path

from ..errors import InputError, reason

SEQINFO = "seqinfo.ini"
SECTION = "Sequence"
MAX_NUMBER = 10**9


class SeqInfo:
    """The [Sequence] values of one seqinfo.ini (an empty section when it has none)."""

    def __init__(self, path: Path, values: dict[str, str]):
        self.path = path
        self._values = values

    @classmethod
    def read(cls, path: str | os.PathLike) -> SeqInfo:
        """Reads PATH; InputError (naming it) when it cannot be read as an ini file."""
        path = Path(path)
        parser = configparser.ConfigParser(interpolation=None)  # values are plain text: a "%" is a "%"
        try:
            with open(path, encoding="utf-8") as f:
                parser.read_file(f)
            values = dict(parser.items(SECTION)) if parser.has_section(SECTION) else {}
        except (OSError, UnicodeDecodeError, configparser.Error) as e:
            # configparser's messages run over several lines: their first says what is wrong.
            first = reason(e).splitlines()[0].rstrip(".")
            raise InputError(f"{path}: cannot read this as a seqinfo.ini ({first})") from None
        return cls(path, values)

    @classmethod
    def in_folder(cls, folder: str | os.PathLike) -> SeqInfo | None:
        """FOLDER/seqinfo.ini read, or None when there is none."""
        path = Path(folder) / SEQINFO
        return cls.read(path) if path.is_file() else None

    def text(self, key: str) -> str | None:
        # configparser keeps keys in lower case: imWidth is found as imwidth.
        value = self._values.get(key.lower())
        return value.strip() if value is not None else None

    def number(self, key: str, kind: type = int, *, required: bool = True, high: float = MAX_NUMBER):
        """KEY as a positive number of KIND up to HIGH; None when absent and not REQUIRED."""
        text = self.text(key)
        if text is None:
            if required:
                raise InputError(f"{self.path}: [{SECTION}] has no {key}")
            return None
        try:
            value = kind(text)
        except ValueError:
            what = "a whole number" if kind is int else "a number"
            raise InputError(f"{self.path}: {key} is not {what}: {text!r}") from None
        if not 0 < value <= high:
            raise InputError(f"{self.path}: {key} is out of range, got {text!r}")
        return value

    def frame_rate(self) -> float | None:
        """The stated frameRate when it is a usable one, else None (the caller's default then holds)."""
        try:
            return self.number("frameRate", float, required=False)
        except InputError:
            return None

    def image_folder(self) -> str:
        return self.text("imDir") or "img1"
