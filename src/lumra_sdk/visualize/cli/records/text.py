"""Safe readers under every format: text lines and JSON documents read within limits, and the
numbers of a field checked, each failure one InputError naming the file and line."""

from __future__ import annotations

import codecs
import json
import math
import os
import re

from ..errors import InputError, at

# Limits on what is read into memory, far beyond any real input and far below
# what would exhaust memory: a file that streams without end (/dev/zero, a
# pipe) fails with one line instead of growing until MemoryError.
MAX_LINE_BYTES = 1 << 20  # one line of a text format (a long YOLO polygon is ~100 KB)
MAX_JSON_BYTES = 2 << 30  # one JSON document (the largest public annotation files are ~1.1 GB)


# Limits on numbers read from files. Coordinates beyond these fit no frame
# (frames are at most 65535 pixels wide) and would overflow the drawing's
# integer arithmetic; frame numbers, ids and classes beyond 2**53 cannot be
# told apart once read as floats.
MAX_PIXELS = float(1 << 24)  # a coordinate or size in pixels, either sign
MAX_FRACTION = 256.0  # a normalised coordinate or size, in frames
MAX_WHOLE = 1 << 53  # frame numbers, track ids, class ids
MAX_SCORE = 1e9


def shown(text: str, limit: int = 40) -> str:
    """repr of a value from a file, shortened: a message stays one readable line."""
    if len(text) > limit:
        return repr(text[:limit]) + f"... ({len(text)} characters)"
    return repr(text)


def _open(path):
    try:
        return open(path, "rb")
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, expected a file") from None
    except PermissionError:
        raise InputError(f"{path}: permission denied") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None


def _read(read, path, size: int) -> bytes:
    try:
        return read(size)
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, expected a file") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None


_READ_BLOCK = 1 << 16  # bytes read at a time by text_lines
_BOM = b"\xef\xbb\xbf"


def _too_long(path, number: int) -> InputError:
    return InputError(
        f"{at(path, number)}: line longer than {_bytes(MAX_LINE_BYTES)}; expected a text file of results"
    )


def text_lines(path):
    """Yield (line number, text) for each line of a UTF-8 text file.

    Lines end in LF, CRLF or CR. The file is read a block at a time, never
    whole, and a line longer than MAX_LINE_BYTES is an error.
    """
    number = 0
    carry = b""  # the start of a line whose end is not read yet
    at_start = True
    with _open(path) as f:
        read = f.read
        while True:
            block = _read(read, path, _READ_BLOCK)
            data = carry + block if carry else block
            if at_start:
                if block and len(data) < len(_BOM):
                    carry = data  # too little to tell whether it starts with a BOM
                    continue
                at_start = False
                if data.startswith(_BOM):
                    data = data[len(_BOM) :]
            if block:
                cut = data.rfind(b"\n") + 1
                data, carry = data[:cut], data[cut:]
            elif data:
                data, carry = data + b"\n", b""  # the last line, which has no end
            # Whole lines, decoded at once; a block that is not plain UTF-8 lines
            # of a safe length goes line by line, to name the line at fault.
            text = None
            if len(data) <= MAX_LINE_BYTES:
                try:
                    text = data.decode("utf-8")
                except UnicodeDecodeError:
                    pass
            if text is not None and "\r" not in text:
                lines = text.split("\n")
                lines.pop()  # after the last LF
                for line in lines:
                    number += 1
                    yield number, line
            else:
                raw_lines = data.split(b"\n")
                raw_lines.pop()
                for raw in raw_lines:
                    if len(raw) > MAX_LINE_BYTES:
                        raise _too_long(path, number + 1)
                    for part in raw.rstrip(b"\r").split(b"\r") if b"\r" in raw else (raw,):
                        number += 1
                        try:
                            line = part.decode("utf-8")
                        except UnicodeDecodeError:
                            raise InputError(f"{at(path, number)}: not UTF-8 text") from None
                        yield number, line
            if len(carry) > MAX_LINE_BYTES:
                raise _too_long(path, number + 1)
            if not block:
                return


def first_text(path, size: int = 4096) -> str:
    """The start of a file, stripped of a BOM and leading blanks.

    "" for anything but a regular file: reading a pipe would consume what its
    reader needs.
    """
    if not os.path.isfile(path):
        return ""
    try:
        with open(path, "rb") as f:
            head = f.read(size)
    except OSError:
        return ""
    return head.decode("utf-8", "replace").lstrip("\ufeff \t\r\n")


def range_text(limit: float) -> str:
    return f"-{limit:.0f} to {limit:.0f}"


def plain_digits(text: str) -> bool:
    """True for a number written as the formats write them: ASCII, no digit grouping.

    Python's float() and int() also take '1_0' (as 10) and digits of other
    scripts, which no writer of these formats means.
    """
    return text.isascii() and "_" not in text


def number_field(text: str, column: str, where: str, limit: float | None = None) -> float:
    try:
        if not plain_digits(text):
            raise ValueError(text)
        value = float(text)
    except ValueError:
        raise InputError(f"{where}: {column} is not a number: {shown(text)}") from None
    if math.isnan(value) or (math.isinf(value) and "inf" in text.lower()):
        raise InputError(f"{where}: {column} must be a finite number, got {shown(text)}")
    if math.isinf(value) or (limit is not None and abs(value) > limit):
        expected = range_text(limit) if limit is not None else "a finite number"
        raise InputError(f"{where}: {column} is out of range (expected {expected}), got {shown(text)}")
    return value


def whole_field(text: str, column: str, where: str, minimum: int | None = None) -> int:
    value = number_field(text, column, where, MAX_WHOLE)
    if not value.is_integer():
        raise InputError(f"{where}: {column} must be a whole number, got {shown(text)}")
    if minimum is not None and value < minimum:
        raise InputError(f"{where}: {column} must be {minimum} or more, got {shown(text)}")
    return int(value)


def size_field(value: float, column: str, text: str, where: str) -> float:
    if value < 0:
        raise InputError(f"{where}: {column} must not be negative, got {shown(text)}")
    return value


def split_values(text: str) -> list[str]:
    if "," in text:
        values = [v.strip() for v in text.split(",")]
        if values and values[-1] == "":  # a trailing comma
            values.pop()
        return values
    return text.split()


def looks_like_json(path) -> bool:
    return first_text(path, 64).startswith(("[", "{"))


def _bytes(n: int) -> str:
    for unit, shift in (("GiB", 30), ("MiB", 20)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} bytes"


def read_json_text(path) -> str:
    """A UTF-8 text file read whole, in chunks, up to MAX_JSON_BYTES."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    parts: list[str] = []
    size = 0
    with _open(path) as f:
        while True:
            chunk = _read(f.read, path, 1 << 20)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_JSON_BYTES:
                raise InputError(f"{path}: larger than {_bytes(MAX_JSON_BYTES)}, more than is read as JSON")
            if b"\0" in chunk:
                raise InputError(f"{path}: not JSON text (it holds NUL bytes)")
            try:
                parts.append(decoder.decode(chunk))
            except UnicodeDecodeError:
                raise InputError(f"{path}: not UTF-8 text") from None
    try:
        parts.append(decoder.decode(b"", final=True))
    except UnicodeDecodeError:
        raise InputError(f"{path}: not UTF-8 text") from None
    text = "".join(parts)
    return text[1:] if text.startswith("\ufeff") else text


# Python converts integers of more digits than this in quadratic time (3.11
# refuses them, 3.10 does not): a JSON file that holds one is refused first.
MAX_JSON_DIGITS = 4300
_LONG_DIGITS = re.compile(f"[0-9]{{{MAX_JSON_DIGITS + 1}}}")


def load_json(path):
    text = read_json_text(path)
    long_number = _LONG_DIGITS.search(text)
    if long_number:
        line = text.count("\n", 0, long_number.start()) + 1
        raise InputError(f"{at(path, line)}: invalid JSON: a number of more than {MAX_JSON_DIGITS} digits")
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise InputError(f"{at(path, e.lineno)}: invalid JSON: {e.msg} (column {e.colno})") from None
    except RecursionError:
        raise InputError(f"{path}: invalid JSON: nested too deeply") from None
    except ValueError as e:  # an integer of more digits than Python converts
        raise InputError(f"{path}: invalid JSON: {e}") from None
