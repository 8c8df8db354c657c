"""lumra-viz end to end: each command on small files, checked on the output's pixels."""

from __future__ import annotations

import io
import json

import cv2
import pytest
from cli_files import (
    GREY,
    SIZE,
    numbered,
    palette_bgr,
    pixel,
    read_video,
    run_cli,
    write_frames,
    write_text,
    write_video,
)
from PIL import ImageFont

from lumra_sdk.visualize.cli.progress import Progress

BACKGROUND = (GREY, GREY, GREY)


def mot_line(frame, tid, box, conf=-1):
    return ",".join(str(v) for v in (frame, tid, *box, conf, -1, -1, -1))


# Track 1 moves right by 10 px a frame; its box is 40x60 at y 20, centre row 50.
def track1_box(frame):
    return (10 * frame, 20, 40, 60)


@pytest.fixture
def mot_sequence(tmp_path):
    write_frames(tmp_path / "img1", numbered(4))
    lines = [mot_line(f, 1, track1_box(f), 0.9) for f in range(1, 5)]
    lines.append(mot_line(2, 4, (100, 70, 30, 30)))
    write_text(tmp_path / "tracks.txt", "\n".join(lines) + "\n")


# -- tracks -------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, coloured, background",
    [
        # frame 3: box from x 30; the trace runs along row 50 from the centre of an older box.
        (["--trace-length", "3"], [(30, 50), (35, 50), (45, 50)], [(60, 70)]),
        (["--trace-length", "2"], [(30, 50), (45, 50)], [(35, 50)]),  # frames 2 and 3 only: from x 40
        (["--no-traces"], [(30, 50)], [(45, 50)]),
    ],
)
def test_tracks_draw_boxes_in_track_colour_with_recent_trace(
    cli, tmp_path, mot_sequence, options, coloured, background
):
    status, out, err = cli("tracks", "img1", "tracks.txt", "-o", "out", "--thickness", "1", *options)
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == numbered(4)
    image = cv2.imread(str(tmp_path / "out" / "000003.png"))
    for x, y in coloured:
        assert pixel(image, x, y) == palette_bgr(1), (x, y)
    for x, y in background:
        assert pixel(image, x, y) == BACKGROUND, (x, y)
    assert "wrote out: 4 frames, 5 objects" in out


@pytest.mark.parametrize(
    "frames, options, traced",
    [
        ((1, 2, 3), ["--frames", "3"], True),  # a trace reaches back before the first frame drawn
        ((1, 3), ["--trace-length", "3"], True),  # a gap within the trace length is bridged
        ((1, 3), ["--trace-length", "2"], False),  # frame 1 is out of reach: no line across the gap
    ],
)
def test_trace_spans_the_last_frames_of_the_track(cli, tmp_path, frames, options, traced):
    write_frames(tmp_path / "img1", numbered(3))
    write_text(tmp_path / "t.txt", "\n".join(mot_line(f, 1, track1_box(f)) for f in frames))
    assert cli("tracks", "img1", "t.txt", "-o", "out", "--thickness", "1", *options)[0] == 0
    image = cv2.imread(str(tmp_path / "out" / "000003.png"))
    assert pixel(image, 35, 50) == (palette_bgr(1) if traced else BACKGROUND)


def test_tracks_output_frames_show_only_their_own_boxes(cli, tmp_path, mot_sequence):
    assert cli("tracks", "img1", "tracks.txt", "-o", "out", "--thickness", "1")[0] == 0
    second = cv2.imread(str(tmp_path / "out" / "000002.png"))
    fourth = cv2.imread(str(tmp_path / "out" / "000004.png"))
    assert pixel(second, 100, 85) == palette_bgr(4)  # left edge of track 4, in frame 2 only
    assert pixel(fourth, 100, 85) == BACKGROUND
    assert pixel(second, 20, 50) == palette_bgr(1)
    assert pixel(fourth, 20, 50) == BACKGROUND  # track 1 has moved on to x 40


@pytest.mark.parametrize(
    "box, coloured, background",
    [
        # A box narrower than a pixel stays a thin box; the renderer would read it as fractions of the frame.
        ((50, 30, 0.5, 40), [(50, 50)], [(150, 50), (100, 119)]),
        # A box reaching past the frame is clipped by the frame, not dropped.
        ((120, 10, 80, 40), [(120, 30)], [(119, 30)]),
    ],
)
def test_tracks_boxes_land_where_the_file_says(cli, tmp_path, box, coloured, background):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "t.txt", mot_line(1, 2, box) + "\n")
    assert cli("tracks", "img1", "t.txt", "-o", "out.png", "--thickness", "1", "--no-labels")[0] == 0
    image = cv2.imread(str(tmp_path / "out.png"))
    for x, y in coloured:
        assert pixel(image, x, y) == palette_bgr(2)
    for x, y in background:
        assert pixel(image, x, y) == BACKGROUND


GT = "1,1,10,20,40,60,1,3,1.0\n1,2,90,20,40,60,1,3,0.5\n1,3,60,90,20,20,0,1,0.8\n"
RESULTS = "1,1,10,20,40,60,0.9,-1,-1,-1\n1,2,90,20,40,60,-1,-1,-1,-1\n"


@pytest.mark.parametrize(
    "content, options, labels",
    [
        # track 3 has mark 0: drawn first, in the muted style, labelled as ignored
        (GT, [], ["tid 3 ignored pedestrian", "tid 1 car", "tid 2 car"]),
        (GT, ["--no-ids"], ["ignored pedestrian", "car", "car"]),
        (GT, ["--color-by", "class"], ["tid 3 ignored pedestrian", "tid 1 car", "tid 2 car"]),
        (GT, ["--names", "names.txt"], ["tid 3 ignored walker", "tid 1 auto", "tid 2 auto"]),
        (GT, ["--no-ignored"], ["tid 1 car", "tid 2 car"]),
        (RESULTS, [], ["tid 1 0.90", "tid 2"]),  # a conf of -1 is no score
        (RESULTS, ["--no-scores"], ["tid 1", "tid 2"]),
        (RESULTS, ["--min-score", "0.95"], ["tid 2"]),  # objects without a score are kept
        (RESULTS, ["--no-labels"], []),
    ],
)
def test_tracks_label_text(cli, tmp_path, put_text_calls, content, options, labels):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "t.txt", content)
    write_text(tmp_path / "names.txt", "1 walker\n3: auto\n")
    status, _, err = cli("tracks", "img1", "t.txt", "-o", "out.png", *options)
    assert status == 0, err
    assert [kwargs["text"] for _, kwargs in put_text_calls] == labels


@pytest.mark.parametrize(
    "options, colours",
    [
        ([], {(10, 50): palette_bgr(1), (90, 50): palette_bgr(2)}),
        # class 3 is "car": coloured as COCO's car (its third category), from any input format
        (["--color-by", "class"], {(10, 50): palette_bgr(2), (90, 50): palette_bgr(2)}),
        (["--color", "#ff8000"], {(10, 50): (0, 128, 255), (90, 50): (0, 128, 255)}),
    ],
)
def test_tracks_colour_by_track_class_or_one_colour(cli, tmp_path, options, colours):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "gt.txt", GT)
    assert cli("tracks", "img1", "gt.txt", "-o", "out.png", *options)[0] == 0
    image = cv2.imread(str(tmp_path / "out.png"))
    for (x, y), colour in colours.items():
        assert pixel(image, x, y) == colour


@pytest.mark.parametrize("options, frames", [([], 5), (["--frames", "2:4"], 3), (["--frames", "4:"], 2)])
def test_tracks_video_to_video_keeps_frame_rate(cli, tmp_path, options, frames):
    write_video(tmp_path / "clip.avi", 5, fps=12)
    write_text(tmp_path / "t.txt", "".join(mot_line(f, 1, (20, 20, 60, 60)) + "\n" for f in range(1, 6)))
    status, out, err = cli("tracks", "clip.avi", "t.txt", "-o", "out.mp4", "--thickness", "6", *options)
    assert status == 0, err
    images, fps = read_video(tmp_path / "out.mp4")
    assert len(images) == frames
    assert fps == pytest.approx(12)
    assert images[0].shape == (SIZE[1], SIZE[0], 3)
    edge = images[0][40:60, 20:26].reshape(-1, 3).mean(axis=0)  # lossy video: compare the average
    assert edge == pytest.approx(palette_bgr(1), abs=40)
    assert images[0][40:60, 40:60].mean() == pytest.approx(GREY, abs=10)
    assert f"{frames} frames" in out


def test_video_source_to_folder_names_frames_by_number(cli, tmp_path):
    write_video(tmp_path / "clip.avi", 3)
    write_text(tmp_path / "t.txt", mot_line(2, 1, (20, 20, 60, 60)) + "\n")
    assert cli("tracks", "clip.avi", "t.txt", "-o", "frames/")[0] == 0
    assert sorted(p.name for p in (tmp_path / "frames").iterdir()) == numbered(3)


# -- detections ---------------------------------------------------------------


def coco_files(tmp_path, with_annotations=True):
    write_frames(tmp_path / "images", ["a.png", "b.png"])
    results = [
        {"image_id": 10, "category_id": 5, "bbox": [20, 30, 50, 40], "score": 0.876},
        {"image_id": 11, "category_id": 5, "bbox": [20, 30, 50, 40], "score": 0.5},
    ]
    write_text(tmp_path / "results.json", json.dumps(results))
    if with_annotations:
        annotations = {
            "images": [{"id": 10, "file_name": "b.png"}, {"id": 12, "file_name": "a.png"}],
            "categories": [{"id": 5, "name": "cat"}],
        }
        write_text(tmp_path / "annotations.json", json.dumps(annotations))


def draw_coco_files(cli, tmp_path):
    """Writes the COCO files and draws their results into the folder out/."""
    coco_files(tmp_path)
    return cli(
        "detections",
        "images",
        "results.json",
        "--annotations",
        "annotations.json",
        "-o",
        "out",
        "--thickness",
        "1",
    )


def test_coco_results_drawn_on_the_image_the_annotations_name(cli, tmp_path, put_text_calls):
    status, _, err = draw_coco_files(cli, tmp_path)
    assert status == 0, err
    assert [kwargs["text"] for _, kwargs in put_text_calls] == ["cat 0.88"]
    # image 11 is not among the annotations' images: reported, not silently dropped
    assert "image_id 11" in err and "1 object not drawn" in err


def test_coco_box_in_class_colour(cli, tmp_path):
    assert draw_coco_files(cli, tmp_path)[0] == 0
    b, a = (cv2.imread(str(tmp_path / "out" / n)) for n in ("b.png", "a.png"))
    assert pixel(b, 20, 50) == palette_bgr(15)  # "cat", COCO's 16th category, from any input format
    assert pixel(b, 40, 50) == BACKGROUND
    assert pixel(a, 20, 50) == BACKGROUND


def test_coco_annotations_file_is_drawn_as_its_own_results(cli, tmp_path, put_text_calls):
    coco_files(tmp_path)
    annotations = json.loads((tmp_path / "annotations.json").read_text())
    annotations["annotations"] = [{"id": 1, "image_id": 12, "category_id": 5, "bbox": [20, 30, 50, 40]}]
    write_text(tmp_path / "ground_truth.json", json.dumps(annotations))
    assert cli("detections", "images", "ground_truth.json", "-o", "out", "--thickness", "1")[0] == 0
    assert [kwargs["text"] for _, kwargs in put_text_calls] == ["cat"]
    assert pixel(cv2.imread(str(tmp_path / "out" / "a.png")), 20, 50) == palette_bgr(15)  # "cat"


def test_coco_without_annotations_reads_image_id_as_frame_number(cli, tmp_path, put_text_calls):
    coco_files(tmp_path, with_annotations=False)
    write_text(
        tmp_path / "results.json",
        json.dumps(
            [
                {"image_id": 2, "category_id": 5, "bbox": [20, 30, 50, 40], "score": 0.5},
                {"image_id": 7, "category_id": 5, "bbox": [20, 30, 50, 40], "score": 0.5},
            ]
        ),
    )
    status, _, err = cli("detections", "images", "results.json", "-o", "out")
    assert status == 0
    assert [kwargs["text"] for _, kwargs in put_text_calls] == [
        "class 5 0.50"
    ]  # a class without a name: by its id
    assert pixel(cv2.imread(str(tmp_path / "out" / "b.png")), 20, 50) == palette_bgr(5)
    assert "names 1 frame that images does not have (7;" in err


@pytest.mark.parametrize(
    "label, coloured, background",
    [
        # cx cy w h = 0.5 0.5 0.25 0.5 on 160x120: left 60, top 30, 40x60
        ("2 0.5 0.5 0.25 0.5", [(60, 60), (100, 60), (80, 30)], [(61, 60), (59, 60), (80, 29)]),
        # as wide as the frame: a box across the frame, not a one-pixel one
        ("2 0.5 0.5 1.0 0.5", [(0, 60), (80, 30), (80, 90)], [(1, 60), (80, 60)]),
    ],
)
def test_yolo_labels_are_normalised_to_the_frame(cli, tmp_path, label, coloured, background):
    write_frames(tmp_path / "img1", numbered(2))
    write_text(tmp_path / "labels" / "000002.txt", label + "\n")
    assert cli("detections", "img1", "labels", "-o", "out", "--thickness", "1", "--no-labels")[0] == 0
    image = cv2.imread(str(tmp_path / "out" / "000002.png"))
    for x, y in coloured:
        assert pixel(image, x, y) == palette_bgr(2), (x, y)
    for x, y in background:
        assert pixel(image, x, y) == BACKGROUND, (x, y)
    assert pixel(cv2.imread(str(tmp_path / "out" / "000001.png")), 60, 60) == BACKGROUND


@pytest.mark.parametrize(
    "options, labels",
    [
        ([], ["dog 0.70", "cat"]),
        (["--no-scores"], ["dog", "cat"]),
        (["--names", "names.txt"], ["hound 0.70", "kitty"]),
    ],
)
def test_yolo_class_names_from_classes_txt_or_names_file(cli, tmp_path, put_text_calls, options, labels):
    write_frames(tmp_path / "img1", ["f.png"])
    write_text(tmp_path / "labels" / "f.txt", "1 0.5 0.5 0.2 0.2 0.7\n0 0.2 0.2 0.1 0.1\n")
    write_text(tmp_path / "labels" / "classes.txt", "cat\ndog\n")
    write_text(tmp_path / "names.txt", "kitty\nhound\n")
    assert cli("detections", "img1", "labels", "-o", "out", *options)[0] == 0
    assert [kwargs["text"] for _, kwargs in put_text_calls] == labels


def test_one_image_in_one_image_out(cli, tmp_path):
    write_frames(tmp_path, ["photo.jpg"], size=(200, 100))
    write_text(tmp_path / "photo.txt", "0 0.5 0.5 0.5 0.5\n")
    status, out, _ = cli("detections", "photo.jpg", "photo.txt", "-o", "annotated.png")
    assert status == 0
    assert cv2.imread(str(tmp_path / "annotated.png")).shape == (100, 200, 3)
    assert "wrote annotated.png: 1 frame, 1 object" in out


def test_yolo_labels_for_a_video_are_numbered_by_their_names(cli, tmp_path):
    write_video(tmp_path / "clip.avi", 3)
    write_text(tmp_path / "labels" / "clip_2.txt", "0 0.5 0.5 0.5 0.5\n")
    write_text(tmp_path / "labels" / "clip_9.txt", "0 0.5 0.5 0.5 0.5\n")
    status, out, err = cli("detections", "clip.avi", "labels", "-o", "out.avi")
    assert status == 0
    assert "3 frames, 1 object" in out
    assert "names 1 frame that clip.avi does not have (9;" in err


# -- frames the source does not have -------------------------------------------


@pytest.mark.parametrize(
    "options, reported",
    [
        ([], True),
        (["--frames", "1:2"], False),  # the video was not read past frame 2: frame 9 may exist
        (["--frames", "1:12"], True),
    ],
)
def test_frames_missing_from_a_video_are_reported(cli, tmp_path, options, reported):
    write_video(tmp_path / "clip.avi", 3)
    write_text(
        tmp_path / "t.txt", mot_line(1, 1, (20, 20, 60, 60)) + "\n" + mot_line(9, 1, (20, 20, 60, 60)) + "\n"
    )
    status, _, err = cli("tracks", "clip.avi", "t.txt", "-o", "out.avi", *options)
    assert status == 0
    assert (
        "t.txt names 1 frame that clip.avi does not have (9; see t.txt:2): 1 object not drawn" in err
    ) == reported


def test_frames_missing_from_a_folder_are_reported_whatever_the_range(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(3))
    write_text(tmp_path / "t.txt", "\n".join(mot_line(f, 1, (20, 20, 60, 60)) for f in (1, 7, 8, 9)))
    status, _, err = cli("tracks", "img1", "t.txt", "-o", "out", "--frames", "1:2")
    assert status == 0
    assert "names 3 frames that img1 does not have (7, 8, 9; see t.txt:2): 3 objects not drawn" in err


# -- label size and font ----------------------------------------------------------


def border_width(image, y, colour):
    row = [tuple(int(c) for c in p) for p in image[y]]
    return sum(1 for p in row if p == colour) // 2  # two side edges


@pytest.mark.parametrize(
    "size, options, width, text_size",
    [
        ((1280, 720), [], 2, 16),
        ((3840, 2160), [], 6, 48),  # the same picture at 4K: three times the lines and text
        ((3840, 2160), ["--thickness", "1", "--text-size", "12"], 1, 12),
    ],
)
def test_lines_and_text_scale_with_the_frame(cli, tmp_path, put_text_calls, size, options, width, text_size):
    write_frames(tmp_path, ["still.png"], size=size)
    write_text(tmp_path / "still.txt", "0 0.5 0.5 0.5 0.5\n")
    assert cli("detections", "still.png", "still.txt", "-o", "out.png", *options)[0] == 0
    image = cv2.imread(str(tmp_path / "out.png"))
    assert border_width(image, size[1] // 2, palette_bgr(0)) == width
    ((_, kwargs),) = put_text_calls
    assert kwargs["font"].size == text_size


def test_labels_use_the_font_file_given(cli, tmp_path, put_text_calls):
    font_bytes = ImageFont.load_default(size=10).path.getvalue()  # the built-in face, as a file
    (tmp_path / "face.ttf").write_bytes(font_bytes)
    write_frames(tmp_path, ["still.png"])
    write_text(tmp_path / "still.txt", "0 0.5 0.5 0.5 0.5\n")
    assert (
        cli(
            "detections", "still.png", "still.txt", "-o", "out.png", "--font", "face.ttf", "--text-size", "21"
        )[0]
        == 0
    )
    ((_, kwargs),) = put_text_calls
    assert kwargs["font"].path == "face.ttf" and kwargs["font"].size == 21


# -- demo, entry point, progress -------------------------------------------------


def test_demo_writes_a_video_and_a_still(cli, tmp_path):
    status, out, _ = cli("demo", "-o", "docs")
    assert status == 0
    still = cv2.imread(str(tmp_path / "docs" / "demo.png"))
    frames, fps = read_video(tmp_path / "docs" / "demo.mp4")
    assert still.shape == frames[0].shape == (720, 1280, 3)
    assert len(frames) == 100 and fps == pytest.approx(25)
    assert out.strip().startswith("wrote docs/demo.mp4 and docs/demo.png: 100 frames, 1200 objects")


def test_python_m_runs_the_command(tmp_path, mot_sequence):
    done = run_cli("tracks", "img1", "tracks.txt", "-o", "out.avi", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("wrote out.avi: 4 frames, 5 objects, ")
    assert len(read_video(tmp_path / "out.avi")[0]) == 4


def test_quiet_prints_no_summary(cli, tmp_path, mot_sequence):
    status, out, err = cli("tracks", "img1", "tracks.txt", "-o", "out", "-q")
    assert (status, out, err) == (0, "", "")


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "stream, total, enabled, shown",
    [
        (Terminal(), 4, True, True),
        (Terminal(), None, True, True),  # a video of unknown length: a count without a bar
        (Terminal(), 4, False, False),  # --quiet
        (Terminal(), 1, True, False),  # one frame is not multi-frame work
        (io.StringIO(), 4, True, False),  # not a terminal: no redrawn lines in a log
    ],
)
def test_progress_bar_only_on_a_terminal_for_several_frames(stream, total, enabled, shown):
    clock = iter(range(100)).__next__
    progress = Progress(total, enabled=enabled, stream=stream, clock=clock)
    for done in range(1, 5):
        progress.update(done)
    progress.close()
    text = stream.getvalue()
    assert bool(text) == shown
    if shown:
        assert ("4/4 frames" if total else "4 frames") in text
        assert text.endswith("\r") and "\n" not in text  # cleared, so the summary starts a clean line
