"""The command's look: colours that survive 4:2:0 video, readable label text, names, colours by class, templates."""

from __future__ import annotations

import colorsys

import cv2
import numpy as np
import pytest

from lumra_sdk.constants import KEY
from lumra_sdk.visualize import palette
from lumra_sdk.visualize.cli import main
from lumra_sdk.visualize.cli.draw.painter import (
    BLACK,
    WHITE,
    Painter,
    Style,
    check_label_template,
    class_colour_key,
    contrast,
    label_text_color,
    video_safe_width,
)
from lumra_sdk.visualize.cli.records.results import Obj


def _saturation(rgb) -> float:
    return colorsys.rgb_to_hls(*(c / 255 for c in rgb))[2]


@pytest.mark.parametrize("height", [240, 480], ids=["240p", "480p"])
@pytest.mark.parametrize("ext", [".mp4", ".webm"])
def test_box_edges_keep_their_colour_in_a_video_at_odd_columns(tmp_path, height, ext):
    av = pytest.importorskip("av")
    width = height * 16 // 9 // 2 * 2
    frames = tmp_path / "img1"
    frames.mkdir()
    for n in (1, 2):
        cv2.imwrite(str(frames / f"{n:06d}.png"), np.full((height, width, 3), 128, np.uint8))
    x = width // 4 + 1  # an odd column: a 1 px edge shares its colour with the grey beside it
    (tmp_path / "t.txt").write_text(
        "".join(f"{n},2,{x},{height // 4},{width // 3},{height // 3},1,-1,-1,-1\n" for n in (1, 2))
    )
    out = tmp_path / f"out{ext}"
    args = ["tracks", str(frames), str(tmp_path / "t.txt"), "--no-labels", "-q", "-o", str(out)]
    assert main(args) == 0
    with av.open(str(out)) as container:
        image = next(container.decode(video=0)).to_ndarray(format="rgb24").astype(float)
    rows = slice(height // 4 + height // 9, height // 4 + 2 * height // 9)
    best = max(_saturation(image[rows, c].mean(0)) for c in range(x - 3, x + 4))
    wanted = _saturation(palette.get_rgba_color_with_palette_id(2)[:3])
    assert best >= 0.8 * wanted, (best, wanted)


@pytest.mark.parametrize(
    "width, subsampled, expected",
    [(1, True, 2), (2, True, 2), (3, True, 4), (6, True, 6), (1, False, 1), (3, False, 3)],
    ids=["1px-video", "2px-video", "3px-video", "6px-video", "1px-image", "3px-image"],
)
def test_video_safe_width(width, subsampled, expected):
    assert video_safe_width(width, subsampled) == expected


def test_label_text_is_black_on_light_colours_and_white_on_the_palette():
    assert label_text_color((0, 200, 255, 255)) == BLACK
    assert label_text_color((255, 255, 0, 255)) == BLACK
    assert label_text_color((0, 0, 128, 255)) == WHITE
    # the palette is chosen for white text: every colour keeps it readable
    assert all(label_text_color(c) == WHITE for c in palette.PALETTE)
    assert all(contrast(WHITE, c) >= 3 for c in palette.PALETTE)


def test_a_light_colour_of_the_user_gets_black_label_text(tmp_path):
    painter = Painter(Style(color=(0, 200, 255, 255)))
    assert painter.renderer(640, 480).text_color == BLACK
    assert Painter(Style()).renderer(640, 480).text_color == WHITE


def test_a_class_without_a_name_is_called_by_its_number():
    painter = Painter(Style(), {0: "person"})
    record = painter.detection_record(Obj((1, 2, 3, 4), class_id=7, score=0.5), 64, 48)
    assert record[KEY.LABEL] == "class 7"
    track = painter.track_record(Obj((1, 2, 3, 4), track_id=3, class_id=7), [], 64, 48)
    assert track[KEY.LABEL] == "class 7"
    assert painter.detection_record(Obj((1, 2, 3, 4), class_id=0), 64, 48)[KEY.LABEL] == "person"


def test_the_same_class_has_the_same_colour_from_coco_and_yolo():
    coco = {1: "person", 2: "bicycle", 3: "car"}
    yolo = {0: "person", 1: "bicycle", 2: "car"}
    for (cid, name), (yid, yname) in zip(coco.items(), yolo.items()):
        assert class_colour_key(cid, name) == class_colour_key(yid, yname)
    keys = {class_colour_key(i, n) for i, n in coco.items()}
    assert len(keys) == 3  # still apart from each other
    # MOTChallenge ground truth's classes stay apart too
    from lumra_sdk.visualize.cli.records.class_names import MOT_GT_CLASSES

    assert len({class_colour_key(i, n) for i, n in MOT_GT_CLASSES.items()}) == len(MOT_GT_CLASSES)


TEMPLATE_CASES = {
    "all fields": (
        "{id} {name} {score:.2f}",
        Obj((1, 2, 3, 4), track_id=7, class_id=0, score=0.876),
        "7 person 0.88",
    ),
    "a missing score": ("{id} {name} {score:.2f}", Obj((1, 2, 3, 4), track_id=7, class_id=0), "7 person"),
    "class number": ("#{class}", Obj((1, 2, 3, 4), track_id=7, class_id=0), "#0"),
}


@pytest.mark.parametrize("template, obj, label", TEMPLATE_CASES.values(), ids=TEMPLATE_CASES.keys())
def test_a_label_template_writes_the_label(template, obj, label):
    painter = Painter(Style(label_template=template), {0: "person"})
    assert painter.track_record(obj, [], 64, 48)[KEY.LABEL] == label
    record = painter.detection_record(obj, 64, 48)
    assert KEY.SCORE not in record


@pytest.mark.parametrize(
    "template, message",
    [
        ("{idx}", "unknown field {idx}"),
        ("{score:d}", "Unknown format code"),
        ("{name", "in '{name'"),
        ("{}", "{}"),
    ],
    ids=["unknown field", "bad format", "unclosed brace", "positional field"],
)
def test_a_bad_label_template_is_refused_in_one_line_naming_the_option(tmp_path, capsys, template, message):
    with pytest.raises(ValueError, match=message[:12].replace("{", r"\{").replace("(", r"\(")):
        check_label_template(template)
    assert main(["detections", "x.png", "r.json", "-o", str(tmp_path / "o.png"), "--label", template]) == 2
    err = capsys.readouterr().err
    assert "--label" in err and err.count("\n") == 1, err
