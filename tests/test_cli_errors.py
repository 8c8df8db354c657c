"""lumra-viz on bad input: one line naming the file (and line), exit status 2, nothing lost."""

from __future__ import annotations

import json
import os

import pytest
from cli_files import numbered, run_cli, write_frames, write_text, write_video

from lumra_sdk.visualize.cli import main

GOOD_LINE = "1,1,10,20,40,60,0.9,-1,-1,-1"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """tmp_path as the working folder, with img1/ (4 frames) and clip.avi (3 frames)."""
    monkeypatch.chdir(tmp_path)
    write_frames(tmp_path / "img1", numbered(4))
    write_video(tmp_path / "clip.avi", 3)
    write_text(tmp_path / "good.txt", GOOD_LINE + "\n")
    return tmp_path


def check_error(capsys, argv, message):
    status = main(argv)
    out, err = capsys.readouterr()
    assert status == 2
    assert out == ""
    assert err == f"lumra-viz: error: {message}\n"


MOT_CASES = {
    "too few values": (
        "".join(f"{f},1,10,20,40,60\n" for f in range(1, 17)) + "1,2,3\n",
        "tracks.txt:17: expected at least 6 comma-separated values, got 3",
    ),
    "not a number": (GOOD_LINE + "\n2,1,abc,20,40,60\n", "tracks.txt:2: bb_left is not a number: 'abc'"),
    "not finite": ("1,1,10,20,nan,60\n", "tracks.txt:1: bb_width must be a finite number, got 'nan'"),
    "fractional frame": ("1.5,1,10,20,40,60\n", "tracks.txt:1: frame must be a whole number, got '1.5'"),
    "negative height": ("1,1,10,20,40,-6\n", "tracks.txt:1: bb_height must not be negative, got '-6'"),
    "track twice in a frame": (
        GOOD_LINE + "\n# comment\n\n" + GOOD_LINE + "\n",
        "tracks.txt:4: track 1 appears twice in frame 1 (first on line 1)",
    ),
    "ground truth then results": (
        "1,1,10,20,40,60,1,1,1.0\n" + GOOD_LINE + "\n",
        "tracks.txt:2: expected 9 comma-separated values "
        "(frame,id,bb_left,bb_top,bb_width,bb_height,mark,class,visibility) "
        "as on line 1, got 10",
    ),
}


@pytest.mark.parametrize("content, message", MOT_CASES.values(), ids=MOT_CASES.keys())
def test_bad_mot_lines(workdir, capsys, content, message):
    write_text(workdir / "tracks.txt", content)
    check_error(capsys, ["tracks", "img1", "tracks.txt", "-o", "out"], message)


COCO_CASES = {
    "invalid json": (
        '[\n{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4]}\n{"image_id": 2}]',
        "results.json:3: invalid JSON: Expecting ',' delimiter (column 1)",
    ),
    "missing bbox": (
        json.dumps(
            [{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4]}, {"image_id": 1, "category_id": 1}]
        ),
        "results.json: detection 2: missing 'bbox'",
    ),
    "short bbox": (
        json.dumps([{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3]}]),
        "results.json: detection 1: 'bbox' must be [x, y, w, h], got [1, 2, 3]",
    ),
    "text score": (
        json.dumps([{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "score": "high"}]),
        "results.json: detection 1: 'score' must be a finite number, got 'high'",
    ),
    "not a list": (
        json.dumps({"image_id": 1}),
        "results.json: expected a list of detections or a COCO file with an 'annotations' list",
    ),
}


@pytest.mark.parametrize("content, message", COCO_CASES.values(), ids=COCO_CASES.keys())
def test_bad_coco_results(workdir, capsys, content, message):
    write_text(workdir / "results.json", content)
    check_error(capsys, ["detections", "img1", "results.json", "-o", "out"], message)


YOLO_CASES = {
    "polygon line": (
        "0 0.1 0.1 0.2 0.2 0.3 0.3 0.1\n",
        "labels/000002.txt:2: expected 5 or 6 space-separated values (class cx cy w h [conf]), got 8",
    ),
    "negative class": ("-1 0.5 0.5 0.2 0.2\n", "labels/000002.txt:2: class must be 0 or more, got '-1'"),
    "bad width": ("0 0.5 0.5 wide 0.2\n", "labels/000002.txt:2: w is not a number: 'wide'"),
}


@pytest.mark.parametrize("line, message", YOLO_CASES.values(), ids=YOLO_CASES.keys())
def test_bad_yolo_labels(workdir, capsys, line, message):
    write_text(workdir / "labels" / "000001.txt", "0 0.5 0.5 0.2 0.2\n")
    write_text(workdir / "labels" / "000002.txt", "0 0.5 0.5 0.2 0.2\n" + line)
    check_error(capsys, ["detections", "img1", "labels", "-o", "out"], message)


OTHER_CASES = {
    "no source": (["tracks", "nowhere", "good.txt", "-o", "out"], "nowhere: no such file or folder"),
    "no tracks file": (["tracks", "img1", "missing.txt", "-o", "out"], "missing.txt: no such file"),
    "tracks file is a folder": (
        ["tracks", "img1", "img1", "-o", "out"],
        "img1: is a folder, expected a file",
    ),
    "not a video": (
        ["tracks", "good.txt", "good.txt", "-o", "out"],
        "good.txt: cannot read this as a video or an image",
    ),
    "empty range": (
        ["tracks", "img1", "good.txt", "-o", "out", "--frames", "8:9"],
        "img1: no frames in the range 8:9",
    ),
    "out is the source folder": (
        ["tracks", "img1", "good.txt", "-o", "img1"],
        "img1: the output would overwrite the input img1",
    ),
    "out is the source video": (
        ["tracks", "clip.avi", "good.txt", "-o", "./clip.avi"],
        "./clip.avi: the output would overwrite the input clip.avi",
    ),
    "out is the source image": (
        ["detections", "img1/000001.png", "labels", "-o", "img1/000001.png"],
        "img1/000001.png: the output would overwrite the input img1/000001.png",
    ),
    "one image for many frames": (
        ["tracks", "img1", "good.txt", "-o", "out.png"],
        "out.png: is one image, but 4 frames are selected; write a video or a "
        "folder, or pick one frame with --frames N",
    ),
    "unknown output kind": (
        ["tracks", "img1", "good.txt", "-o", "out.gif"],
        "out.gif: cannot tell what to write from the extension '.gif': name a video "
        "(.mp4, .m4v, .mov, .mkv, .webm, .avi), an image (.png, .jpg, .jpeg, .bmp, .tif, .tiff, "
        ".webp) or a folder",
    ),
    "bad colour": (
        ["tracks", "img1", "good.txt", "-o", "out", "--color", "sunset"],
        "--color: unknown colour 'sunset'",
    ),
    "bad font": (
        ["tracks", "img1", "good.txt", "-o", "out", "--font", "good.txt"],
        "good.txt: cannot read this as a TrueType or OpenType font (unknown file format)",
    ),
    "names twice": (
        ["tracks", "img1", "good.txt", "-o", "out", "--names", "names.txt"],
        "names.txt:3: class 1 is already named on line 1",
    ),
    "not utf-8": (["tracks", "img1", "latin1.txt", "-o", "out"], "latin1.txt:2: not UTF-8 text"),
    "annotations with yolo": (
        ["detections", "img1", "labels", "--annotations", "good.txt", "-o", "out"],
        "good.txt: --annotations goes with COCO results (.json), not YOLO labels",
    ),
}


@pytest.mark.parametrize("argv, message", OTHER_CASES.values(), ids=OTHER_CASES.keys())
def test_bad_arguments_and_files(workdir, capsys, argv, message):
    write_text(workdir / "names.txt", "1 person\n2 car\n1 bike\n")
    write_text(workdir / "labels" / "000001.txt", "0 0.5 0.5 0.2 0.2\n")
    (workdir / "latin1.txt").write_bytes(GOOD_LINE.encode() + b"\n# caf\xe9\n")
    check_error(capsys, argv, message)
    assert not os.path.exists(workdir / "out")


def test_one_frame_may_go_to_one_image(workdir, capsys):
    assert main(["tracks", "img1", "good.txt", "-o", "out.png", "--frames", "3", "-q"]) == 0
    assert (workdir / "out.png").is_file()


def test_usage_errors_are_one_line_too(workdir, capsys):
    assert main(["tracks", "img1", "good.txt", "-o", "out", "--frames", "5:2"]) == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 1
    assert err.startswith("lumra-viz tracks: error: argument --frames: the last frame comes before the first")


@pytest.mark.parametrize(
    "source, tracks, message",
    [
        ("img1", GOOD_LINE + "\n2,1,3\n", "tracks.txt:2: expected at least 6 comma-separated values, got 3"),
        # FFmpeg's own complaint about the file must not add lines of its own
        ("clip.mp4", GOOD_LINE + "\n", "clip.mp4: cannot read this as a video or an image"),
    ],
)
def test_error_from_a_separate_process_is_one_line_without_traceback(tmp_path, source, tracks, message):
    write_frames(tmp_path / "img1", numbered(2))
    write_text(tmp_path / "clip.mp4", "not a video\n")
    write_text(tmp_path / "tracks.txt", tracks)
    done = run_cli("tracks", source, "tracks.txt", "-o", "out.mp4", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"lumra-viz: error: {message}\n"


# -- nothing lost ---------------------------------------------------------------


@pytest.fixture
def broken_sequence(workdir):
    """img1/ whose third frame is not an image: the run fails half way through."""
    (workdir / "img1" / "000003.png").write_bytes(b"not a png")
    return workdir


@pytest.mark.parametrize("out", ["out.mp4", "out.avi", "out"])
def test_failed_run_keeps_the_old_output_and_leaves_no_partial_files(broken_sequence, capsys, out):
    target = broken_sequence / out
    if out == "out":
        write_frames(target, ["000001.png"])
        write_text(target / "notes.txt", "keep me")
        before = {p.name: p.read_bytes() for p in target.iterdir()}
    else:
        target.write_bytes(b"an earlier video")
        before = target.read_bytes()
    listing = sorted(os.listdir(broken_sequence))

    check_error(capsys, ["tracks", "img1", "good.txt", "-o", out], "img1/000003.png: cannot read this image")

    after = {p.name: p.read_bytes() for p in target.iterdir()} if out == "out" else target.read_bytes()
    assert after == before
    assert sorted(os.listdir(broken_sequence)) == listing  # no temporary file or folder left behind


def test_output_folder_gets_new_frames_beside_its_other_files(workdir, capsys):
    write_text(workdir / "out" / "notes.txt", "keep me")
    assert main(["tracks", "img1", "good.txt", "-o", "out", "-q"]) == 0
    assert sorted(p.name for p in (workdir / "out").iterdir()) == numbered(4) + ["notes.txt"]
    assert sorted(p.name for p in workdir.iterdir() if p.name.startswith(".")) == []
