"""Numbers in text formats are read as their writers mean them, and ground truth's visibility is a fraction."""

from __future__ import annotations

import pytest

from lumra_sdk.visualize.cli.errors import InputError
from lumra_sdk.visualize.cli.records import class_names, mot, yolo

GT_LINE = "1,1,10,20,30,40,1,1,0.5"

# (file name, text, reader, the message's start): each line 2 holds the fault.
FAULTS = {
    "MOT results: an id grouped with _": (
        "t.txt",
        "1,1,10,20,30,40,0.9\n1,1_0,10,20,30,40,0.9\n",
        mot.read_mot,
        "t.txt:2: id is not a number",
    ),
    "MOT results: a box grouped with _": (
        "t.txt",
        "1,1,10,20,30,40,0.9\n2,1,1_0,20,30,40,0.9\n",
        mot.read_mot,
        "t.txt:2: bb_left is not",
    ),
    "MOT results: the first line": (
        "t.txt",
        "1_0,1,10,20,30,40,0.9\n",
        mot.read_mot,
        "t.txt:1: frame is not a number",
    ),
    "MOT results: digits of another script": (
        "t.txt",
        "1,1,10,20,30,40,0.9\n\u0662,1,10,20,30,40,0.9\n",
        mot.read_mot,
        "t.txt:2: frame is not",
    ),
    "ground truth: a class grouped with _": (
        "gt.txt",
        f"{GT_LINE}\n2,1,10,20,30,40,1,1_1,0.5\n",
        mot.read_mot,
        "gt.txt:2: class is not",
    ),
    "ground truth: visibility 5.0": (
        "gt.txt",
        f"{GT_LINE}\n2,1,10,20,30,40,1,1,5.0\n",
        mot.read_mot,
        "gt.txt:2: visibility must be from 0 to 1, got '5.0'",
    ),
    "ground truth: visibility below 0": (
        "gt.txt",
        f"{GT_LINE}\n2,1,10,20,30,40,1,1,-0.1\n",
        mot.read_mot,
        "gt.txt:2: visibility must be",
    ),
    "ground truth: visibility on the first line": (
        "gt.txt",
        "1,1,10,20,30,40,1,1,1.5\n",
        mot.read_mot,
        "gt.txt:1: visibility must be",
    ),
    "YOLO: a class grouped with _": (
        "000001.txt",
        "0 0.5 0.5 0.1 0.1\n1_0 0.5 0.5 0.1 0.1\n",
        yolo.read_yolo,
        "000001.txt:2: class is not",
    ),
    "YOLO: a size grouped with _": (
        "000001.txt",
        "0 0.5 0.5 0.1 0.1\n0 0.5 0.5 0.1 1_0\n",
        yolo.read_yolo,
        "000001.txt:2: h is not",
    ),
}


@pytest.mark.parametrize("name, text, read, message", FAULTS.values(), ids=FAULTS.keys())
def test_a_number_no_writer_means_is_refused_naming_its_line(tmp_path, name, text, read, message):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    with pytest.raises(InputError) as e:
        read(str(path))
    assert str(e.value).startswith(f"{path}:{message[len(name) + 1 :]}"), str(e.value)
    assert "\n" not in str(e.value)


def test_a_names_file_numbers_its_lines_with_ascii_digits_only(tmp_path):
    path = tmp_path / "names.txt"
    path.write_text("\u0661 person\n\u0662 car\n", encoding="utf-8")
    assert class_names.read_class_names(str(path)) == {0: "\u0661 person", 1: "\u0662 car"}


@pytest.mark.parametrize("visibility", ["0", "1", "0.25", "1.0"])
def test_visibility_from_0_to_1_is_read(tmp_path, visibility):
    path = tmp_path / "gt.txt"
    path.write_text(f"{GT_LINE}\n2,1,10,20,30,40,1,1,{visibility}\n")
    assert mot.read_mot(str(path)).count == 2


@pytest.mark.parametrize(
    "line, message",
    [
        ("2,1,10,20,30,40,1,1,5.0", "visibility must be from 0 to 1"),
        ("2,1_0,10,20,30,40,1,1,0.5", "id is not a number"),
    ],
    ids=["visibility 5.0", "id grouped with _"],
)
def test_the_evaluation_reads_ground_truth_as_strictly(tmp_path, line, message):
    from lumra_sdk.visualize.cli.evaluation.sequence import read_boxes

    path = tmp_path / "gt.txt"
    path.write_text(f"{GT_LINE}\n{line}\n")
    with pytest.raises(InputError, match=f"gt.txt:2: {message}"):
        read_boxes(str(path), ground_truth=True)
