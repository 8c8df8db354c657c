"""How the command reads a text file of results into numbered lines.

Files are read a block at a time, so every case runs with blocks small enough
to cut a line, a CRLF, a BOM or a multi-byte character in two, as well as
with the real block size.
"""

from __future__ import annotations

import pytest

from lumra_sdk.visualize.cli.errors import InputError
from lumra_sdk.visualize.cli.records import text

BLOCK_SIZES = [1, 2, 3, 5, 64 * 1024]

LINES = {
    "LF": (b"a\nb\n", ["a", "b"]),
    "no end on the last line": (b"a\nb", ["a", "b"]),
    "CRLF": (b"a\r\nb\r\n", ["a", "b"]),
    "CR": (b"a\rb\rc", ["a", "b", "c"]),
    "mixed ends": (b"a\r\nb\rc\nd", ["a", "b", "c", "d"]),
    "CRs before an LF end one line": (b"a\r\r\nb", ["a", "b"]),
    "blank lines kept": (b"\n\na\n\n", ["", "", "a", ""]),
    "BOM": (b"\xef\xbb\xbfa\nb", ["a", "b"]),
    "BOM alone": (b"\xef\xbb\xbf", []),
    "a BOM later is text": (b"a\n\xef\xbb\xbfb", ["a", "\ufeffb"]),
    "multi-byte characters": ("ß,名\n€".encode(), ["ß,名", "€"]),
    "empty file": (b"", []),
    "one short line": (b"a", ["a"]),
}


@pytest.mark.parametrize("block", BLOCK_SIZES)
@pytest.mark.parametrize("data, expected", LINES.values(), ids=LINES.keys())
def test_lines_are_numbered_from_1_whatever_their_ends(tmp_path, monkeypatch, block, data, expected):
    monkeypatch.setattr(text, "_READ_BLOCK", block)
    path = tmp_path / "t.txt"
    path.write_bytes(data)
    assert list(text.text_lines(path)) == list(enumerate(expected, start=1))


LIMIT = 64  # MAX_LINE_BYTES, made small for the tests

FAULTS = {
    "not UTF-8 on line 3": (b"a\nb\n\xff\nc\n", "t.txt:3: not UTF-8 text"),
    "not UTF-8 after CR lines": (b"a\rb\r\xe9\n", "t.txt:3: not UTF-8 text"),
    "a cut character at the end": ("a\n€".encode()[:-1], "t.txt:2: not UTF-8 text"),
    "too long, with its end": (b"a\n" + b"x" * (LIMIT + 1) + b"\nb\n", "t.txt:2: line longer than"),
    "too long, at the end": (b"a\n" + b"x" * (LIMIT + 1), "t.txt:2: line longer than"),
    "too long, counting CR lines before it": (b"a\rb\n" + b"x" * (LIMIT + 1), "t.txt:3: line longer than"),
}


@pytest.mark.parametrize("block", BLOCK_SIZES)
@pytest.mark.parametrize("data, message", FAULTS.values(), ids=FAULTS.keys())
def test_faults_name_their_line(tmp_path, monkeypatch, block, data, message):
    monkeypatch.setattr(text, "_READ_BLOCK", block)
    monkeypatch.setattr(text, "MAX_LINE_BYTES", LIMIT)
    path = tmp_path / "t.txt"
    path.write_bytes(data)
    with pytest.raises(InputError) as caught:
        list(text.text_lines(path))
    assert str(caught.value).startswith(str(tmp_path / message))


@pytest.mark.parametrize("block", BLOCK_SIZES)
@pytest.mark.parametrize("end", [b"\n", b"\r\n", b""])
def test_a_line_at_the_limit_is_read(tmp_path, monkeypatch, block, end):
    monkeypatch.setattr(text, "_READ_BLOCK", block)
    monkeypatch.setattr(text, "MAX_LINE_BYTES", LIMIT)
    path = tmp_path / "t.txt"
    line = b"x" * (LIMIT - len(end.rstrip(b"\n")))  # the CR of a CRLF counts towards the limit
    after = [(2, "b")] if end else []  # no end: the last line of the file
    path.write_bytes(line + end + (b"b" if end else b""))
    assert list(text.text_lines(path)) == [(1, "x" * len(line)), *after]


def test_an_endless_line_stops_at_the_limit(monkeypatch):
    """/dev/zero never ends: reading stops once a line is known to be too long."""
    monkeypatch.setattr(text, "MAX_LINE_BYTES", LIMIT)
    with pytest.raises(InputError, match="/dev/zero:1: line longer than"):
        list(text.text_lines("/dev/zero"))
