"""lumra-viz input options: class names and filters, ground truth's ignored boxes,
YOLO task layouts, trace anchors, unmatched frames and --strict."""

from __future__ import annotations

import json
import os
import threading

import cv2
import pytest
from cli_files import GREY, numbered, palette_bgr, pixel, write_frames, write_text, write_video

from lumra_sdk.visualize.cli.records.class_names import COCO_CATEGORIES

BACKGROUND = (GREY, GREY, GREY)


def labels(put_text_calls) -> list[str]:
    return [kwargs["text"] for _, kwargs in put_text_calls]


# -- class names ------------------------------------------------------------------

COCO_RESULTS = [
    {"image_id": 1, "category_id": 1, "bbox": [10, 10, 30, 30], "score": 0.9},
    {"image_id": 1, "category_id": 90, "bbox": [60, 60, 30, 30], "score": 0.8},
]


@pytest.mark.parametrize(
    "results, names, expected, note",
    [
        # COCO's ids start at 1 and have gaps up to 90
        (COCO_RESULTS, "coco", ["person 0.90", "toothbrush 0.80"], None),
        # coco.names, a plain list of the 80 names: read under COCO's ids, and said so
        (COCO_RESULTS, "coco.names", ["person 0.90", "toothbrush 0.80"], "read under COCO's category ids"),
        # results that use category 0 are numbered from 0: the plain list is read in line order
        (
            [{"image_id": 1, "category_id": 0, "bbox": [10, 10, 30, 30], "score": 0.9}],
            "coco.names",
            ["person 0.90"],
            "names read as category_id 0, 1, 2, ... in line order",
        ),
        # category 12 is one of the gaps in COCO's ids: these results count from 0
        (
            [{"image_id": 1, "category_id": 12, "bbox": [10, 10, 30, 30], "score": 0.9}],
            "coco.names",
            ["parking meter 0.90"],
            "names read as category_id 0, 1, 2, ... in line order",
        ),
        # COCO's first names, one a line: under COCO's ids too (category 1 is a person, not a bicycle)
        (COCO_RESULTS, "two.names", ["person 0.90", "class 90 0.80"], "read under COCO's category ids"),
        (
            [{"image_id": 1, "category_id": 8, "bbox": [10, 10, 30, 30], "score": 0.9}],
            "eight.names",
            ["truck 0.90"],
            "read under COCO's category ids, in line order (1 person, 2 bicycle, ...)",
        ),
        (COCO_RESULTS, "numbered.names", ["walker 0.90", "brush 0.80"], None),  # ID NAME lines: as they say
    ],
)
def test_names_for_coco_results(cli, tmp_path, put_text_calls, results, names, expected, note):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "r.json", json.dumps(results))
    write_text(tmp_path / "coco.names", "\n".join(COCO_CATEGORIES.values()) + "\n")
    write_text(tmp_path / "two.names", "person\nbicycle\n")
    write_text(tmp_path / "eight.names", "\n".join(list(COCO_CATEGORIES.values())[:8]) + "\n")
    write_text(tmp_path / "numbered.names", "1 walker\n90 brush\n")
    status, _, err = cli("detections", "img1", "r.json", "-o", "out", "--names", names)
    assert status == 0, err
    assert labels(put_text_calls) == expected
    if note is None:
        assert err == ""
    else:
        assert err.count("\n") == 1 and err.startswith(f"lumra-viz: note: {names}: ") and note in err


def test_names_coco_for_yolo_labels_counts_from_0(cli, tmp_path, put_text_calls):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "labels" / "000001.txt", "0 0.5 0.5 0.2 0.2\n79 0.2 0.2 0.1 0.1\n")
    assert cli("detections", "img1", "labels", "-o", "out", "--names", "coco")[0] == 0
    assert labels(put_text_calls) == ["person", "toothbrush"]


@pytest.mark.parametrize(
    "classes, expected",
    [
        ("cat", ["cat"]),
        ("dog,0", ["dog 0.70", "cat"]),  # names and ids mixed
        ("DOG", ["dog 0.70"]),  # names match whatever their case
        ("7", []),  # an id that no object has: nothing drawn
    ],
)
def test_classes_draws_only_the_classes_named(cli, tmp_path, put_text_calls, classes, expected):
    write_frames(tmp_path / "img1", ["f.png"])
    write_text(tmp_path / "labels" / "f.txt", "1 0.5 0.5 0.2 0.2 0.7\n0 0.2 0.2 0.1 0.1\n")
    write_text(tmp_path / "labels" / "classes.txt", "cat\ndog\n")
    status, out, _ = cli("detections", "img1", "labels", "-o", "out", "--classes", classes)
    assert status == 0
    assert labels(put_text_calls) == expected
    assert f"{len(expected)} object" in out


@pytest.mark.parametrize(
    "tracks, classes, message",
    [
        ("1,1,10,20,40,60,1,1,1.0\n", "horse", "--classes: no class is named 'horse' (names: "),
        ("1,1,10,20,40,60,0.9,-1,-1,-1\n", "1", "--classes: t.txt gives no classes"),
    ],
)
def test_classes_that_cannot_apply_are_an_error(cli, tmp_path, tracks, classes, message):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "t.txt", tracks)
    status, out, err = cli("tracks", "img1", "t.txt", "-o", "out", "--classes", classes)
    assert (status, out) == (2, "")
    assert err.startswith(f"lumra-viz: error: {message}") and err.count("\n") == 1


# -- ground truth's ignored boxes -----------------------------------------------------

# Track 1 is kept (mark 1), track 2 ignored (mark 0); both pedestrians.
GT_9 = "1,1,10,20,40,60,1,1,1.0\n1,2,90,20,40,60,0,1,1.0\n"
GT_10 = "1,1,10,20,40,60,1,-1,-1,-1\n1,2,90,20,40,60,0,-1,-1,-1\n"  # the older layout, named gt.txt


@pytest.mark.parametrize("name, content", [("t.txt", GT_9), ("gt.txt", GT_10)])
@pytest.mark.parametrize("shown", [True, False])
def test_ignored_ground_truth_is_muted_and_labelled_or_left_out(
    cli, tmp_path, put_text_calls, name, content, shown
):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / name, content)
    options = [] if shown else ["--no-ignored"]
    status, _, err = cli("tracks", "img1", name, "-o", "out.png", "--thickness", "2", *options)
    assert status == 0, err
    image = cv2.imread(str(tmp_path / "out.png"))
    assert pixel(image, 10, 50) == palette_bgr(1)  # the kept box, in its track colour
    ignored_edge = pixel(image, 90, 50)
    if shown:
        assert ignored_edge not in (BACKGROUND, palette_bgr(2))
        assert len(set(ignored_edge)) == 1 and ignored_edge[0] > GREY  # grey, lighter than the frame
        assert pixel(image, 91, 50) == BACKGROUND  # thinner: half the line width
    else:
        assert ignored_edge == BACKGROUND
    pedestrian = " pedestrian" if name == "t.txt" else ""
    expected = [f"tid 2 ignored{pedestrian}"] if shown else []
    assert labels(put_text_calls) == expected + [f"tid 1{pedestrian}"]  # no score from a mark


def test_ten_columns_not_named_gt_are_results_with_scores(cli, tmp_path, put_text_calls):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "results.txt", GT_10)
    assert cli("tracks", "img1", "results.txt", "-o", "out.png")[0] == 0
    assert labels(put_text_calls) == ["tid 1 1.00", "tid 2 0.00"]


# -- YOLO lines of other tasks: their enclosing box, with their own shapes switched off ------

# On 160x120 frames every line below encloses the box left 40, top 30, 40x60.
YOLO_TASK_LINES = {
    "box": ["3 0.375 0.5 0.25 0.5"],
    "oriented box": ["3 0.25 0.5 0.375 0.25 0.5 0.5 0.375 0.75"],  # a diamond, four corners
    "oriented box with score": ["3 0.25 0.5 0.375 0.25 0.5 0.5 0.375 0.75 0.9"],
    "segment": ["3 0.25 0.25 0.5 0.25 0.5 0.75 0.3 0.6 0.25 0.75"],
    "segments of varying length": [
        "3 0.25 0.25 0.5 0.25 0.5 0.75 0.25 0.75",
        "3 0.25 0.25 0.5 0.25 0.5 0.75 0.3 0.6 0.25 0.75",
    ],
    # pose: box, then 2 keypoints (x y visibility); the one out of sight is (0, 0, 0)
    "pose": ["3 0.375 0.5 0.25 0.5 0.3 0.4 2 0 0 0", "3 0.375 0.5 0.25 0.5 0.4 0.6 1 0.35 0.3 2"],
    # 17 keypoints a line, as COCO's people have; one of the 34 strays out of its box
    "pose with a stray keypoint": [
        "3 0.375 0.5 0.25 0.5 " + " ".join(["0.3 0.4 2"] * 16 + [kp]) for kp in ("0.3 0.6 1", "0.7 0.5 2")
    ],
}


@pytest.mark.parametrize("lines", YOLO_TASK_LINES.values(), ids=YOLO_TASK_LINES.keys())
def test_yolo_task_lines_are_drawn_as_their_enclosing_box(cli, tmp_path, lines):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "labels" / "000001.txt", "\n".join(lines) + "\n")
    shapes_off = ("--no-masks", "--no-outlines", "--no-keypoints")
    status, out, err = cli(
        "detections", "img1", "labels", "-o", "out.png", "--thickness", "1", "--no-labels", *shapes_off
    )
    assert status == 0, err
    assert f"1 frame, {len(lines)} object" in out
    image = cv2.imread(str(tmp_path / "out.png"))
    for x, y in [(40, 60), (80, 60), (60, 30), (60, 90)]:
        assert pixel(image, x, y) == palette_bgr(3), (x, y)
    for x, y in [(39, 60), (81, 60), (60, 29), (60, 91), (60, 60)]:
        assert pixel(image, x, y) == BACKGROUND, (x, y)


# -- one image, one results file ----------------------------------------------------------


@pytest.mark.parametrize(
    "results, content",
    [
        ("labels.txt", "0 0.5 0.5 0.5 0.5\n"),
        ("dets.json", json.dumps([{"image_id": 397133, "category_id": 0, "bbox": [40, 25, 80, 50]}])),
    ],
)
def test_one_image_takes_its_one_results_file_whatever_their_names(cli, tmp_path, results, content):
    write_frames(tmp_path, ["photo.jpg"])
    write_text(tmp_path / results, content)
    status, out, err = cli("detections", "photo.jpg", results, "-o", "annotated.png", "--thickness", "1")
    assert (status, err) == (0, "")
    assert "1 frame, 1 object" in out
    assert pixel(cv2.imread(str(tmp_path / "annotated.png")), 40, 60) != BACKGROUND


# -- trace anchor ------------------------------------------------------------------


@pytest.mark.parametrize("anchor, row", [("center", 50), ("bottom", 80), ("top", 20)])
def test_trace_follows_the_anchor_of_the_box(cli, tmp_path, anchor, row):
    # a box 20x60 at y 20 that jumps 40 px right each frame: at frame 3 the trace lies left of it
    write_frames(tmp_path / "img1", numbered(3))
    write_text(tmp_path / "t.txt", "".join(f"{f},1,{40 * f},20,20,60,-1,-1,-1,-1\n" for f in (1, 2, 3)))
    options = ["--thickness", "1", "--no-labels", "--trace-anchor", anchor]
    assert cli("tracks", "img1", "t.txt", "-o", "out", *options)[0] == 0
    image = cv2.imread(str(tmp_path / "out" / "000003.png"))
    for y in (20, 50, 80):
        assert pixel(image, 70, y) == (palette_bgr(1) if y == row else BACKGROUND), y


# -- objects whose frames the source lacks --------------------------------------------


def test_summary_counts_undrawn_objects_and_strict_fails(cli, tmp_path):
    write_video(tmp_path / "clip.avi", 3)
    write_text(tmp_path / "t.txt", "".join(f"{f},1,20,20,60,60,-1,-1,-1,-1\n" for f in (1, 2, 7, 8, 9)))
    status, out, err = cli("tracks", "clip.avi", "t.txt", "-o", "out.avi")
    assert status == 0
    assert out.startswith("wrote out.avi: 3 frames, 2 objects, ")
    assert out.rstrip().endswith("; 3 of 5 objects not drawn: their frames are not in clip.avi")
    assert "t.txt names 3 frames that clip.avi does not have (7, 8, 9; see t.txt:3)" in err

    (tmp_path / "out.avi").unlink()
    status, out, err = cli("tracks", "clip.avi", "t.txt", "-o", "out.avi", "--strict")
    assert (status, out) == (2, "")
    assert err == (
        "lumra-viz: error: t.txt names 3 frames that clip.avi does not have (7, 8, 9; see t.txt:3): "
        "3 objects not drawn (--strict)\n"
    )
    assert not (tmp_path / "out.avi").exists()


def test_strict_fails_before_drawing_when_the_folder_lacks_the_frames(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(2))
    write_text(tmp_path / "t.txt", "1,1,20,20,60,60\n5,1,20,20,60,60\n")
    status, _, err = cli("tracks", "img1", "t.txt", "-o", "out", "--strict")
    assert status == 2 and err.count("\n") == 1 and "(--strict)" in err
    assert not (tmp_path / "out").exists()
    assert cli("tracks", "img1", "t.txt", "-o", "out", "--strict", "--frames", "1")[0] == 2


# -- the demo's output ---------------------------------------------------------------


def test_demo_to_a_video_name_writes_that_video_and_its_still(cli, tmp_path):
    status, out, _ = cli("demo", "-o", "clips/demo4.mp4")
    assert status == 0
    assert sorted(p.name for p in (tmp_path / "clips").iterdir()) == ["demo4.mp4", "demo4.png"]
    assert out.startswith("wrote clips/demo4.mp4 and clips/demo4.png: 100 frames")


# -- line width and text size never exceed the frame ---------------------------------------


@pytest.mark.parametrize(
    "size, thickness, text_size, expected",
    [
        ((64, 48), 9000, 9000, (24, 48)),  # half the shorter side; the frame's height
        ((64, 48), 3, 12, (3, 12)),
        ((1, 1), 5, 5, (1, 1)),
    ],
)
def test_line_width_and_text_size_are_clamped_to_the_frame(size, thickness, text_size, expected):
    from lumra_sdk.visualize.cli.draw.painter import Painter, Style

    renderer = Painter(Style(thickness=thickness, text_size=text_size)).renderer(*size)
    assert (renderer.border_thickness, renderer.default_font.size) == expected


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
def test_tracks_from_a_pipe_are_read_whole(cli, tmp_path):
    # a pipe is read once: nothing may peek at its start before the reader does
    write_frames(tmp_path / "img1", numbered(1))
    os.mkfifo(tmp_path / "t.fifo")

    def feed():
        with open(tmp_path / "t.fifo", "w") as pipe:
            pipe.write("1,1,10,20,40,60\n1,2,90,20,40,60\n")

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        status, out, err = cli("tracks", "img1", "t.fifo", "-o", "out.png")
    finally:
        writer.join(timeout=10)
    assert status == 0, err
    assert "1 frame, 2 objects" in out
