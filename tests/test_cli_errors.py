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
    "too few values": (
        "0 0.1 0.1 0.2\n",
        "labels/000002.txt:2: expected a YOLO label line (class cx cy w h [conf], or class and the "
        "points of a polygon), got 4 values",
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
        "img1: --frames 8:9 selects no frame of this source",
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
    "no frame of a video, to a video": (
        ["tracks", "clip.avi", "good.txt", "-o", "out.mp4", "--frames", "0"],
        "clip.avi: --frames 0 selects no frame of this source",
    ),
    "no frame of a video, to an image": (
        ["tracks", "clip.avi", "good.txt", "-o", "out.png", "--frames", ":0"],
        "clip.avi: --frames :0 selects no frame of this source",
    ),
    "fps for a folder of images": (
        ["tracks", "img1", "good.txt", "-o", "out", "--fps", "10"],
        "--fps: out is not a video; the frame rate applies to video outputs only",
    ),
    "coco json as tracks": (
        ["tracks", "img1", "results.json", "-o", "out"],
        "results.json: is JSON, not MOTChallenge text; draw COCO results with 'lumra-viz detections'",
    ),
    "yolo labels as tracks": (
        ["tracks", "img1", "labels/000001.txt", "-o", "out"],
        "labels/000001.txt:1: reads as a YOLO label (class cx cy w h, space-separated), not "
        "MOTChallenge text; draw YOLO labels with 'lumra-viz detections'",
    ),
    "yolo folder as tracks": (
        ["tracks", "img1", "labels", "-o", "out"],
        "labels: is a folder; for YOLO labels use 'lumra-viz detections', for tracks name a "
        "MOTChallenge text file",
    ),
    "mot text as detections": (
        ["detections", "img1", "good.txt", "-o", "out"],
        "good.txt:1: reads as MOTChallenge text (comma-separated), not a YOLO label; draw "
        "MOTChallenge tracks with 'lumra-viz tracks'",
    ),
    "mot text of another extension as detections": (
        ["detections", "img1", "tracks.csv", "-o", "out"],
        "tracks.csv: reads as MOTChallenge text; draw MOTChallenge tracks with 'lumra-viz tracks'",
    ),
    "annotations with yolo": (
        ["detections", "img1", "labels", "--annotations", "good.txt", "-o", "out"],
        "good.txt: --annotations goes with COCO results (.json), not YOLO labels",
    ),
}


@pytest.mark.parametrize("argv, message", OTHER_CASES.values(), ids=OTHER_CASES.keys())
def test_bad_arguments_and_files(workdir, capsys, argv, message):
    write_text(workdir / "names.txt", "1 person\n2 car\n1 bike\n")
    write_text(workdir / "labels" / "000001.txt", "0 0.5 0.5 0.2 0.2\n")
    write_text(workdir / "results.json", '[{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4]}]')
    write_text(workdir / "tracks.csv", GOOD_LINE + "\n")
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


# -- hostile input, each run in its own process with a time limit -----------------------

DIGITS_401 = "9" * 401
PIXEL_RANGE = "(expected -16777216 to 16777216)"


def coco(**detection) -> str:
    return json.dumps([{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], **detection}])


def usage(option: str, message: str) -> str:
    return f"lumra-viz tracks: error: argument {option}: {message} (see 'lumra-viz tracks --help')"


# name: (files to write, arguments after the subcommand's SOURCE, the one line on stderr)
HOSTILE = {
    "mot width 1e300": (
        {"t.txt": "1,1,0,0,1e300,10\n"},
        ["tracks", "img1", "t.txt"],
        f"t.txt:1: bb_width is out of range {PIXEL_RANGE}, got '1e300'",
    ),
    "mot width 1e308": (
        {"t.txt": "1,1,0,0,1e308,10,0.5,-1,-1,-1\n"},
        ["tracks", "img1", "t.txt"],
        f"t.txt:1: bb_width is out of range {PIXEL_RANGE}, got '1e308'",
    ),
    "mot left 1e19": (
        {"t.txt": "1,1,1e19,0,5,10\n"},
        ["tracks", "img1", "t.txt"],
        f"t.txt:1: bb_left is out of range {PIXEL_RANGE}, got '1e19'",
    ),
    "mot height of 401 digits": (
        {"t.txt": f"1,1,0,0,5,{DIGITS_401}\n"},
        ["tracks", "img1", "t.txt"],
        f"t.txt:1: bb_height is out of range {PIXEL_RANGE}, got '{'9' * 40}'... (401 characters)",
    ),
    "mot conf of 401 digits": (
        {"t.txt": f"1,1,0,0,5,10,{DIGITS_401},-1,-1,-1\n"},
        ["tracks", "img1", "t.txt"],
        "t.txt:1: conf is out of range (expected -1000000000 to 1000000000), "
        f"got '{'9' * 40}'... (401 characters)",
    ),
    "mot frame 1e300": (
        {"t.txt": "1e300,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt"],
        "t.txt:1: frame is out of range (expected -9007199254740992 to 9007199254740992), got '1e300'",
    ),
    "coco width 1e300": (
        {"r.json": coco(bbox=[0, 0, 1e300, 5])},
        ["detections", "img1", "r.json"],
        f"r.json: detection 1: 'bbox' is out of range {PIXEL_RANGE}, got 1e+300",
    ),
    "coco bbox of 401 digits": (
        {"r.json": coco(bbox=[0, 0, int(DIGITS_401), 5])},
        ["detections", "img1", "r.json"],
        f"r.json: detection 1: 'bbox' is out of range {PIXEL_RANGE}, got an integer of 401 digits",
    ),
    "coco score of 401 digits": (
        {"r.json": coco(score=int(DIGITS_401))},
        ["detections", "img1", "r.json"],
        "r.json: detection 1: 'score' is out of range (expected -1000000000 to 1000000000), "
        "got an integer of 401 digits",
    ),
    "coco integer of 5000 digits": (
        {"r.json": coco(score=0.5).replace("0.5", "7" * 5000)},
        ["detections", "img1", "r.json"],
        "r.json:1: invalid JSON: a number of more than 4300 digits",
    ),
    "coco nested 100000 levels": (
        {"r.json": "[" * 100_000 + "]" * 100_000},
        ["detections", "img1", "r.json"],
        "r.json: invalid JSON: nested too deeply",
    ),
    "yolo width 1e300": (
        {"labels/000001.txt": "0 0.5 0.5 1e300 0.1\n"},
        ["detections", "img1", "labels"],
        "labels/000001.txt:1: w is out of range (expected -256 to 256), got '1e300'",
    ),
    "yolo polygon point 1e308": (
        {"labels/000001.txt": "0 0.1 0.1 0.5 0.1 0.5 1e308\n"},
        ["detections", "img1", "labels"],
        "labels/000001.txt:1: y3 is out of range (expected -256 to 256), got '1e308'",
    ),
    "tracks streaming without end": (
        {},
        ["tracks", "img1", "/dev/zero"],
        "/dev/zero:1: line longer than 1 MiB; expected a text file of results",
    ),
    "json streaming without end": (
        {"zero.json": "/dev/zero"},  # a symbolic link
        ["detections", "img1", "zero.json"],
        "zero.json: not JSON text (it holds NUL bytes)",
    ),
    "text size 1000000": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--text-size", "1000000"],
        usage("--text-size", "must be at most 10000, got '1000000'"),
    ),
    "text size of 20 digits": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--text-size", "99999999999999999999"],
        usage("--text-size", "must be at most 10000, got '99999999999999999999'"),
    ),
    "thickness 30000": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--thickness", "30000"],
        usage("--thickness", "must be at most 10000, got '30000'"),
    ),
    "trace length of 5000 digits": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--trace-length", "9" * 5000],
        usage("--trace-length", f"must be at most 100000, got '{'9' * 40}'..."),
    ),
    "colour channel beyond 255": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--color", "hsl(10,200%,50%)"],
        "--color: colour channels must be 0-255, but 'hsl(10,200%,50%)' gives (383, -42, -127, 255)",
    ),
    "class id of 5000 digits in a names file": (
        {"t.txt": "1,1,0,0,5,10\n", "n.txt": "9" * 5000 + " person\n"},
        ["tracks", "img1", "t.txt", "--names", "n.txt"],
        "n.txt:1: class id is out of range (expected 0 to 9007199254740992)",
    ),
    "frame range of 5000 digits": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--frames", "7" * 5000],
        usage("--frames", f"expected N or FIRST:LAST (either side may be left out), got '{'7' * 40}'..."),
    ),
    "min score nan": (
        {"t.txt": "1,1,0,0,5,10\n"},
        ["tracks", "img1", "t.txt", "--min-score", "nan"],
        usage("--min-score", "expected a finite number, got 'nan'"),
    ),
}


@pytest.mark.parametrize("files, argv, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_input_gets_one_line_and_status_2(tmp_path, files, argv, message):
    if any("/dev/zero" in (a, c) for a in argv for c in files.values()) and not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero here")
    write_frames(tmp_path / "img1", numbered(1))
    for name, content in files.items():
        if content == "/dev/zero":
            os.symlink(content, tmp_path / name)
        else:
            write_text(tmp_path / name, content)
    done = run_cli(*argv, "-o", "out.png", cwd=tmp_path, timeout=60)
    if not message.startswith("lumra-viz "):
        message = f"lumra-viz: error: {message}"
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message + "\n")
    assert not (tmp_path / "out.png").exists()


def test_empty_output_name_is_a_usage_error(workdir, capsys):
    assert main(["tracks", "img1", "good.txt", "-o", ""]) == 2
    assert capsys.readouterr().err == (
        "lumra-viz tracks: error: argument -o/--out: expected a file or folder name, got an empty one "
        "(see 'lumra-viz tracks --help')\n"
    )


def test_json_larger_than_the_limit_is_refused_before_parsing(workdir, capsys, monkeypatch):
    from lumra_sdk.visualize.cli.records import text

    monkeypatch.setattr(text, "MAX_JSON_BYTES", 100)
    write_text(workdir / "r.json", coco(score=0.5) + " " * 100)
    check_error(
        capsys,
        ["detections", "img1", "r.json", "-o", "out"],
        "r.json: larger than 100 bytes, more than is read as JSON",
    )


TRICKY_NUMBERS = [
    "1",
    "-1",
    "0",
    "1.5",
    "1e3",
    "1_000",
    "nan",
    "-inf",
    "1e300",
    "9007199254740993",
    "16777217",
    "-0",
]


@pytest.mark.parametrize("ground_truth", [False, True])
@pytest.mark.parametrize("column", range(9))
def test_quick_mot_line_check_accepts_only_what_the_full_check_accepts(ground_truth, column):
    from lumra_sdk.visualize.cli.errors import InputError
    from lumra_sdk.visualize.cli.records import mot

    base = (
        ["3", "2", "10", "20", "30", "40", "1", "1", "0.5"]
        if ground_truth
        else ["3", "2", "10", "20", "30", "40", "0.9", "-1", "-1"]
    )
    for token in TRICKY_NUMBERS:
        values = base[:column] + [token] + base[column + 1 :]
        quick = mot._plain_mot_numbers(values, ground_truth)
        try:
            full = mot._checked_mot_numbers(values, ground_truth, 1, "t.txt:1")
        except InputError:
            full = None
        # the quick check may leave a valid line to the full one, but never pass an invalid one
        assert quick is None or quick == full, (values, quick, full)
