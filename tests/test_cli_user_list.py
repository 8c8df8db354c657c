"""What a new user meets first: warnings as lines, outputs we cannot write, swapped inputs, files without images."""

from __future__ import annotations

import json

import cv2
import pytest
from cli_files import numbered, write_frames, write_text

RESULTS = "1,1,10,10,30,40,0.9,-1,-1,-1\n3,1,14,10,30,40,0.8,-1,-1,-1\n"
GT = "1,1,10,10,30,40,1,1,1.0\n3,1,14,10,30,40,1,1,0.8\n"


@pytest.mark.filterwarnings("default::lumra_sdk.visualize.utils.MissingGlyphWarning")
def test_a_glyph_no_font_has_is_one_warning_line(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "t.txt", "1,1,10,10,30,40,1,1,1\n")
    write_text(tmp_path / "names.txt", "1 walker\U000f0a01\n")
    status, _, err = cli("tracks", "img1", "t.txt", "-o", "out.png", "--names", "names.txt")
    assert status == 0, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("lumra-viz: warning: no label font has a glyph for"), err
    assert "Warning" not in err and ".py" not in err


@pytest.mark.parametrize("out", ["demo.gif", "clip.mpg"])
def test_the_demo_refuses_an_output_format_it_does_not_write(cli, tmp_path, out):
    status, _, err = cli("demo", "-o", out, "-q")
    assert status == 2
    assert err.count("\n") == 1 and f"{out}: " in err and "name a video" in err
    assert not (tmp_path / out).exists()


def test_the_demo_still_takes_a_folder_name_with_a_dot(cli, tmp_path):
    status, _, err = cli("demo", "-o", "run.1", "-q", "--no-traces")
    assert status == 0, err
    assert (tmp_path / "run.1" / "demo.mp4").is_file()


@pytest.mark.parametrize(
    "gt, results, ok",
    [
        (GT, RESULTS, True),
        (RESULTS, GT, False),
        (RESULTS.replace("0.9", "-1").replace("0.8", "-1"), GT, False),
    ],
    ids=["in order", "swapped", "swapped, results without scores"],
)
def test_errors_refuses_results_given_as_ground_truth(cli, tmp_path, gt, results, ok):
    write_frames(tmp_path / "img1", numbered(3))
    write_text(tmp_path / "a.txt", gt)
    write_text(tmp_path / "b.txt", results)
    status, _, err = cli("errors", "img1", "a.txt", "b.txt", "-o", "out.mp4", "-q")
    if ok:
        assert status == 0, err
    else:
        assert status == 2
        assert err.count("\n") == 1 and "a.txt:1: reads as tracking results" in err
        assert "SOURCE GT RESULTS" in err


def test_a_canvas_stands_for_missing_images(cli, tmp_path):
    write_text(tmp_path / "t.txt", RESULTS)
    status, _, err = cli("tracks", "t.txt", "--canvas", "96x64", "-o", "out/")
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["000001.png", "000002.png", "000003.png"]
    image = cv2.imread(str(tmp_path / "out" / "000001.png"))
    assert image.shape == (64, 96, 3)
    assert (image[25, 10] != image[5, 80]).any()  # the box is drawn on the blank frame


def test_seqinfo_gives_the_canvas_size_and_length(cli, tmp_path):
    seq = tmp_path / "MOT-X"
    write_text(
        seq / "seqinfo.ini", "[Sequence]\nname=MOT-X\nimWidth=80\nimHeight=60\nseqLength=5\nframeRate=10\n"
    )
    write_text(tmp_path / "gt.txt", GT)
    write_text(tmp_path / "t.txt", RESULTS)
    for source in (seq, seq / "seqinfo.ini"):
        status, _, err = cli("tracks", source, "t.txt", "-o", "out.mp4", "-q")
        assert status == 0, err
        av = pytest.importorskip("av")
        with av.open(str(tmp_path / "out.mp4")) as c:
            frames = list(c.decode(video=0))
        assert len(frames) == 5 and (frames[0].width, frames[0].height) == (80, 60)
    status, _, err = cli("errors", seq, "gt.txt", "t.txt", "-o", "err.mp4", "-q")
    assert status == 0, err
    status, _, err = cli("errors", "gt.txt", "t.txt", "--canvas", "80x60", "-o", "err2.mp4", "-q")
    assert status == 0, err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["tracks", "t.txt", "-o", "o.png"], "give SOURCE"),
        (["tracks", "img1", "t.txt", "--canvas", "80x60", "-o", "o/"], "--canvas: draws on blank frames"),
        (["tracks", "t.txt", "--canvas", "80x", "-o", "o/"], "expected WIDTHxHEIGHT"),
        (["tracks", "t.txt", "--canvas", "0x60", "-o", "o/"], "each side must be from 1"),
    ],
    ids=["no source", "both", "bad size", "empty side"],
)
def test_canvas_faults_are_one_line(cli, tmp_path, argv, message):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / "t.txt", RESULTS)
    status, _, err = cli(*argv)
    assert status == 2 and err.count("\n") == 1 and message in err, err


def test_a_plain_names_list_follows_the_annotations_categories(cli, tmp_path, put_text_calls):
    write_frames(tmp_path / "img1", numbered(1))
    annotations = {"images": [], "categories": [{"id": 10, "name": "a"}, {"id": 20, "name": "b"}]}
    write_text(tmp_path / "ann.json", json.dumps(annotations))
    write_text(tmp_path / "r.json", json.dumps([{"image_id": 1, "category_id": 20, "bbox": [5, 5, 20, 20]}]))
    write_text(tmp_path / "names.txt", "cat\ndog\n")
    status, _, err = cli(
        "detections", "img1", "r.json", "--annotations", "ann.json", "--names", "names.txt", "-o", "o/"
    )
    assert status == 0, err
    assert [kwargs["text"] for _, kwargs in put_text_calls] == ["dog"]
    assert "read under the annotations' category ids" in err


@pytest.mark.parametrize("command", ["demo", "tracks", "detections", "errors"])
def test_subcommand_help_gives_examples_and_every_default(cli, command):
    import argparse

    from lumra_sdk.visualize.cli.options.parser import build_parser

    status, out, _ = cli(command, "--help")
    assert status == 0
    examples = out.split("examples:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert examples and all(line.strip().startswith(f"lumra-viz {command}") for line in examples)
    parser = build_parser({name: None for name in ("demo", "tracks", "detections", "errors")})
    (sub,) = (a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    formatter = sub.choices[command]._get_formatter()
    for action in sub.choices[command]._actions:
        if action.option_strings and not isinstance(action, argparse._HelpAction) and not action.required:
            text = formatter._expand_help(action)
            assert "default" in text and "None" not in text, (action.option_strings, text)


@pytest.mark.parametrize("results", ["r.json", "labels"], ids=["COCO", "YOLO"])
def test_detections_on_a_canvas_are_numbered_by_frame(cli, tmp_path, results):
    write_text(tmp_path / "r.json", json.dumps([{"image_id": 2, "category_id": 1, "bbox": [5, 5, 20, 20]}]))
    write_text(tmp_path / "labels" / "clip_2.txt", "0 0.3 0.3 0.2 0.2\n")
    write_text(tmp_path / "labels" / "clip_4.txt", "")
    status, out, err = cli("detections", results, "--canvas", "64x48", "-o", "out/")
    assert status == 0, err
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert names[:2] == ["000001.png", "000002.png"]
    assert "wrote out/" in out
