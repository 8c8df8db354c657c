"""The Python API is the command without its command line: the same frames, figures and errors."""

from __future__ import annotations

import json
import random
import subprocess
import sys

import cv2
import numpy as np
import pytest
from cli_files import numbered, read_video, write_frames, write_text

import lumra_sdk.visualize as visualize
from lumra_sdk.visualize.cli.errors import InputError, OutputError

FRAMES = 12
SIZE = (320, 240)


def _tracks(seed: int, ids=(1, 2, 3)) -> str:
    """Tracks that jitter, with scores that change every frame, and a track that breaks."""
    rng = random.Random(seed)
    lines = []
    for f in range(1, FRAMES + 1):
        for tid in ids:
            if tid == 3 and 5 <= f <= 7:
                continue  # lost for three frames
            x = 20 + 60 * (tid - 1) + 4 * f + rng.uniform(-2, 2)
            y = 40 + 10 * tid + rng.uniform(-2, 2)
            lines.append(
                f"{f},{tid},{x:.2f},{y:.2f},{40 + rng.uniform(-3, 3):.2f},80,{rng.uniform(0.3, 1):.3f},-1,-1,-1"
            )
    return "\n".join(lines) + "\n"


def _ground_truth() -> str:
    lines = []
    for f in range(1, FRAMES + 1):
        for gid in (1, 2, 3):
            lines.append(f"{f},{gid},{20 + 60 * (gid - 1) + 4 * f},{40 + 10 * gid},40,80,1,1,1.0")
    return "\n".join(lines) + "\n"


def _coco() -> str:
    rng = random.Random(7)
    return json.dumps(
        [
            {
                "image_id": f,
                "category_id": rng.choice((1, 3)),
                "bbox": [10 + 5 * f + rng.uniform(-2, 2), 30, 50, 60],
                "score": round(rng.uniform(0.2, 1), 3),
            }
            for f in range(1, FRAMES + 1)
            for _ in range(2)
        ]
    )


@pytest.fixture
def sequence(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = write_frames(tmp_path / "img1", numbered(FRAMES), size=SIZE)
    for i, name in enumerate(numbered(FRAMES)):  # frames that differ, so that a frame out of place shows
        image = cv2.imread(str(folder / name))
        cv2.circle(image, (20 + 20 * i, 200), 12, (30, 200, 90), -1)
        cv2.imwrite(str(folder / name), image)
    write_text(tmp_path / "tracks.txt", _tracks(1))
    write_text(tmp_path / "other.txt", _tracks(2, ids=(1, 3, 2)))
    write_text(tmp_path / "gt" / "gt.txt", _ground_truth())
    write_text(tmp_path / "dets.json", _coco())
    return tmp_path


def _images(folder) -> list[np.ndarray]:
    return [cv2.imread(str(p), cv2.IMREAD_UNCHANGED) for p in sorted(folder.iterdir())]


@pytest.mark.parametrize(
    "kind, results, options, cli_options",
    [
        ("tracks", "tracks.txt", {}, []),
        (
            "tracks",
            "tracks.txt",
            {"style": "thick", "frames": (3, 9), "classes": None},
            ["--thickness", "4", "--no-scores", "--frames", "3:9"],
        ),
        (
            "detections",
            "dets.json",
            {"names": "coco", "classes": ["car"]},
            ["--names", "coco", "--classes", "car"],
        ),
    ],
    ids=["tracks", "tracks-styled-and-cut", "detections-by-class"],
)
@pytest.mark.parametrize("out", ["out", "out.mp4"], ids=["folder", "video"])
def test_the_frames_are_the_command_s(sequence, cli, kind, results, options, cli_options, out):
    options = dict(options)
    if options.get("style") == "thick":
        options["style"] = visualize.Style(thickness=4, show_scores=False)
    rendered = visualize.render_video("img1", results, f"api-{out}", kind=kind, **options)
    status, _, err = cli(kind, "img1", results, "-o", f"cli-{out}", "-q", *cli_options)
    assert status == 0, err
    if out == "out":
        api, via_cli = _images(sequence / "api-out"), _images(sequence / "cli-out")
    else:
        api, via_cli = read_video(sequence / "api-out.mp4")[0], read_video(sequence / "cli-out.mp4")[0]
    assert len(api) == len(via_cli) == rendered.frames
    for a, b in zip(api, via_cli):
        assert np.array_equal(a, b)
    assert rendered.objects > 0 and rendered.undrawn == 0 and rendered.damaged == 0


@pytest.mark.parametrize("results", ["tracks.txt", "other.txt"], ids=["close", "switched"])
def test_the_figures_are_the_command_s_summary(sequence, cli, results):
    figures = visualize.evaluate_sequence("gt/gt.txt", results, source="img1", iou=0.4)
    status, _, err = cli(
        "errors", "img1", "gt/gt.txt", results, "-o", "e.mp4", "-q", "--iou", "0.4", "--summary", "s.json"
    )
    assert status == 0, err
    summary = json.loads((sequence / "s.json").read_text())
    summary.pop("rules")
    assert figures == summary
    assert figures["IDSW"] >= 0 and 0 < figures["MOTA"] <= 1


def _cli_error(cli, argv) -> str:
    status, _, err = cli(*argv)
    assert status == 2
    line = err.strip().splitlines()[-1]
    assert line.startswith("lumra-viz: error: ")
    return line[len("lumra-viz: error: ") :]


@pytest.mark.parametrize(
    "call, argv",
    [
        (
            lambda: visualize.render_video("img1", "missing.txt", "o.mp4"),
            ["tracks", "img1", "missing.txt", "-o", "o.mp4"],
        ),
        (
            lambda: visualize.render_video("img1", "tracks.txt", "o.gifx"),
            ["tracks", "img1", "tracks.txt", "-o", "o.gifx"],
        ),
        (
            lambda: visualize.render_video("img1", "dets.json", "o", kind="detections", classes=["zebra"]),
            ["detections", "img1", "dets.json", "-o", "o", "--classes", "zebra"],
        ),
        (
            lambda: visualize.render_video("nothing", "tracks.txt", "o.mp4"),
            ["tracks", "nothing", "tracks.txt", "-o", "o.mp4"],
        ),
        (
            lambda: visualize.evaluate_sequence("gt/gt.txt", "missing.txt"),
            ["errors", "img1", "gt/gt.txt", "missing.txt", "-o", "e.mp4"],
        ),
    ],
    ids=[
        "no-results",
        "unknown-output",
        "unknown-class",
        "no-source",
        "no-results-to-evaluate",
    ],
)
def test_bad_input_raises_the_command_s_error(sequence, cli, call, argv):
    with pytest.raises(InputError) as raised:
        call()
    assert str(raised.value) == _cli_error(cli, argv)
    assert "\n" not in str(raised.value)
    assert not (sequence / "o.mp4").exists() and not (sequence / "o").exists()


def test_an_output_that_cannot_be_written_is_the_command_s_output_error(sequence, cli):
    with pytest.raises(OutputError) as raised:
        visualize.render_video("img1", "tracks.txt", "tracks.txt/o.mp4")
    status, _, err = cli("tracks", "img1", "tracks.txt", "-o", "tracks.txt/o.mp4")
    assert status == 1
    assert err.strip() == f"lumra-viz: error: {raised.value}"


def test_evaluation_rules_are_checked():
    with pytest.raises(InputError, match=r"^--iou: must be more than 0 and at most 1, got 1.5$"):
        visualize.evaluate_sequence("gt.txt", "res.txt", iou=1.5)


LOADED = (
    "import sys, lumra_sdk.visualize as v\n"
    "{touch}\n"
    "print(sorted(m for m in sys.modules if m.split('.')[0] in ('av', 'cv2') or m.startswith('lumra_sdk.visualize.cli')))"
)


@pytest.mark.parametrize(
    "touch", ["", "v.render_video, v.evaluate_sequence"], ids=["import", "the-api-named"]
)
def test_importing_the_package_loads_neither_the_command_nor_pyav(touch):
    child = subprocess.run(
        [sys.executable, "-c", LOADED.format(touch=touch)], capture_output=True, text=True, check=True
    )
    assert child.stdout.strip() == "[]"


def test_the_package_names_its_api():
    assert {"render_video", "evaluate_sequence", "Style"} <= set(dir(visualize)) & set(visualize.__all__)
    with pytest.raises(AttributeError):
        visualize.no_such_thing  # noqa: B018
