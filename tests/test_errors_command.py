"""lumra-viz errors end to end: the picture, the events and figures it writes, a whole benchmark."""

from __future__ import annotations

import json
import multiprocessing
import os

import cv2
import pytest
from cli_files import GREY, numbered, palette_bgr, pixel, read_video, write_frames, write_text

from lumra_sdk.visualize.cli.commands.errors_sequence import render_sequence
from lumra_sdk.visualize.cli.draw.error_view import FP_COLOR, SWITCH_COLOR, ErrorView, ViewStyle
from lumra_sdk.visualize.cli.evaluation import evaluate
from lumra_sdk.visualize.cli.frames import FrameRange
from lumra_sdk.visualize.cli.options.errors_options import (
    ErrorsOptions,
    ErrorsOutputs,
    ErrorViewOptions,
    FrameSelection,
)
from lumra_sdk.visualize.cli.options.settings import EvaluationOptions, SinkOptions, SourceOptions
from lumra_sdk.visualize.cli.read.images import ImageFiles

SIZE = (320, 240)  # the bottom panel takes the lower 50 rows at this size


def bgr(rgba):
    return (rgba[2], rgba[1], rgba[0])


def gt_line(frame, gid, box):
    return f"{frame},{gid},{','.join(map(str, box))},1,1,1.0"


def res_line(frame, tid, box):
    return f"{frame},{tid},{','.join(map(str, box))},0.9,-1,-1,-1"


# Ground truth 1 walks right; track 1 follows it for frames 1-3, track 2 from
# frame 4 (a switch). Ground truth 2 stands still, tracked by 3 but missed in
# frame 2. Track 9 is a ghost in frame 5.
def person1(f):
    return (20 + 10 * f, 20, 40, 80)


PERSON2 = (200, 30, 40, 80)
GHOST = (120, 120, 30, 50)


def sequence_files(folder):
    write_frames(folder / "img1", numbered(6), SIZE)
    gt = [gt_line(f, 1, person1(f)) for f in range(1, 7)] + [gt_line(f, 2, PERSON2) for f in range(1, 7)]
    res = [res_line(f, 1 if f <= 3 else 2, person1(f)) for f in range(1, 7)]
    res += [res_line(f, 3, PERSON2) for f in range(1, 7) if f != 2]
    res.append(res_line(5, 9, GHOST))
    write_text(folder / "gt" / "gt.txt", "\n".join(gt) + "\n")
    write_text(folder / "res.txt", "\n".join(res) + "\n")


@pytest.fixture
def cli(cli, tmp_path):
    """The command line, in a folder that holds a sequence's files."""
    sequence_files(tmp_path)
    return cli


def test_picture_marks_each_kind_of_event(cli, tmp_path):
    status, out, err = cli(
        "errors", "img1", "gt/gt.txt", "res.txt", "-o", "out", "--thickness", "1", "--no-labels"
    )
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == numbered(6)
    frames = {n: cv2.imread(str(tmp_path / "out" / f"{n:06d}.png")) for n in range(1, 7)}
    # Frame 1: matched boxes in the colour of their ground-truth object.
    x, y, w, h = person1(1)
    assert pixel(frames[1], x, y + 40) == palette_bgr(1)
    assert pixel(frames[1], PERSON2[0], PERSON2[1] + 40) == palette_bgr(2)
    # Frame 2: the missed object's box is dashed: a dash, then a gap tinted by its colour.
    dash, gap = pixel(frames[2], PERSON2[0] + 3, PERSON2[1]), pixel(frames[2], PERSON2[0] + 8, PERSON2[1])
    assert dash == palette_bgr(2)
    assert gap != dash and gap != (GREY, GREY, GREY)
    # Frame 4: the switch is drawn bold in the object's colour, inside a halo.
    x, y, w, h = person1(4)
    assert pixel(frames[4], x, y + 40) == palette_bgr(1)
    assert pixel(frames[4], x + 1, y + 40) == palette_bgr(1)  # two pixels wide
    assert pixel(frames[4], x - 2, y + 40) == bgr(SWITCH_COLOR)
    # ... and stays highlighted on the next frames of the same pairing.
    x, y, w, h = person1(6)
    assert pixel(frames[6], x - 2, y + 40) == bgr(SWITCH_COLOR)
    # Frame 5: the ghost is a false positive, in its own colour.
    assert pixel(frames[5], GHOST[0], GHOST[1] + 20) == bgr(FP_COLOR)
    assert pixel(frames[4], GHOST[0], GHOST[1] + 20) == (GREY, GREY, GREY)


def test_events_and_summary_files(cli, tmp_path):
    status, out, err = cli(
        "errors",
        "img1",
        "gt/gt.txt",
        "res.txt",
        "-o",
        "out.mp4",
        "--events",
        "ev.csv",
        "--summary",
        "fig.json",
    )
    assert status == 0, err
    lines = (tmp_path / "ev.csv").read_text().splitlines()
    assert lines[0] == "frame,event,gt_id,track_id,iou,best_iou,partner,onset"
    assert lines[1:3] == ["1,match,1,1,1.000000,,,1", "1,match,2,3,1.000000,,,1"]
    assert "2,miss,2,,,0.000000,1,1" in lines and "4,switch,1,2,1.000000,,,1" in lines
    assert "5,fp,,9,,0.000000,1,1" in lines
    # Tracked again in frame 3 after the miss: a fragmentation beside its match.
    assert "3,frag,2,3,1.000000,,,1" in lines
    assert len(lines) == 1 + 12 + 1 + 1
    figures = json.loads((tmp_path / "fig.json").read_text())
    assert {k: figures[k] for k in ("FP", "FN", "IDSW", "MT", "ML", "Frag", "TP")} == {
        "FP": 1,
        "FN": 1,
        "IDSW": 1,
        "MT": 2,
        "ML": 0,
        "Frag": 1,
        "TP": 11,
    }
    assert figures["MOTA"] == pytest.approx((11 - 1 - 1) / 12)
    assert figures["MOTP"] == 1.0 and 0 < figures["IDF1"] < 1 and 0 < figures["HOTA"] < 1
    assert out.splitlines()[0].split() == ["sequence", "MOTA", "MOTP", "IDF1", "HOTA"] + [
        "FP",
        "FN",
        "IDSW",
        "MT",
        "ML",
        "Frag",
    ]
    assert out.splitlines()[1].split()[0] == os.path.basename(tmp_path)
    assert len(read_video(tmp_path / "out.mp4")[0]) == 6


@pytest.mark.parametrize("context, kept", [(0, [2, 3, 4, 5]), (1, [1, 2, 3, 4, 5, 6])])
def test_only_errors_keeps_frame_names(cli, tmp_path, context, kept):
    status, _, err = cli(
        "errors", "img1", "gt/gt.txt", "res.txt", "-o", "out", "--only-errors", "--context", context, "-q"
    )
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [f"{n:06d}.png" for n in kept]


def test_timeline_marks_the_switch_and_the_current_frame(tmp_path):
    sequence_files(tmp_path)
    result = evaluate("s", tmp_path / "gt" / "gt.txt", tmp_path / "res.txt")
    view = ErrorView(result, ViewStyle(thickness=1, show_labels=False))
    image = cv2.imread(str(tmp_path / "img1" / "000001.png"))
    sized = view.sized(*SIZE)
    lanes_top = SIZE[1] + sized.row + sized.margin  # the strip below the frame
    switch_row = lanes_top + sized.lane // 2
    drawn, _ = view.draw(image, 1)
    at_switch = sized._x_of(4) + 1  # inside frame 4's share of the lane
    assert pixel(drawn, at_switch, switch_row) == bgr(SWITCH_COLOR)
    assert pixel(drawn, sized._x_of(2) + 1, switch_row) != bgr(SWITCH_COLOR)
    assert pixel(drawn, sized._x_of(1), switch_row) == (255, 255, 255)  # the current frame
    later, _ = view.draw(image, 6)
    assert pixel(later, sized._x_of(6), switch_row) == (255, 255, 255)
    assert pixel(later, sized._x_of(1), switch_row) != (255, 255, 255)


def test_bad_input_leaves_the_earlier_output(cli, tmp_path):
    write_text(tmp_path / "out.mp4", "earlier")
    write_text(tmp_path / "bad.txt", "1,1,0,0,10,10,0.9\n1,1,5,5,10,10,0.9\n")
    status, out, err = cli("errors", "img1", "gt/gt.txt", "bad.txt", "-o", "out.mp4", "--events", "ev.csv")
    assert status == 2 and out == ""
    assert err == "lumra-viz: error: bad.txt:2: id 1 appears twice in frame 1 (first on line 1)\n"
    assert (tmp_path / "out.mp4").read_text() == "earlier"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.txt", "gt", "img1", "out.mp4", "res.txt"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (
            ["img1", "res.txt"],
            "img1: is no benchmark folder (no sequence folder in it has seqinfo.ini or gt/gt.txt); "
            "for one sequence give SOURCE GT RESULTS",
        ),
        (
            ["img1", "gt/gt.txt", "res.txt", "--events", "res.txt"],
            "res.txt: the output would overwrite the input res.txt",
        ),
        (["bench", "results"], "results/B.txt: no such file (the results for sequence B)"),
        (
            ["bench", "results", "--canvas", "80x60"],
            "--canvas: a benchmark folder's sequences are drawn on their own images, or on blank frames "
            "of their seqinfo.ini's size; leave out --canvas to run bench",
        ),
    ],
)
def test_usage_errors(cli, tmp_path, argv, message):
    make_benchmark(tmp_path, ["A", "B"], results=["A"])
    status, out, err = cli("errors", *argv, "-o", "out")
    assert (status, out, err) == (2, "", f"lumra-viz: error: {message}\n")
    assert not (tmp_path / "out").exists()


def make_benchmark(root, names, results=None):
    for name in names:
        folder = root / "bench" / name
        sequence_files(folder)
        write_text(folder / "seqinfo.ini", f"[Sequence]\nname={name}\nimDir=img1\nframeRate=5\nseqLength=6\n")
    for name in names if results is None else results:
        write_text(root / "results" / f"{name}.txt", (root / "bench" / name / "res.txt").read_text())


def test_benchmark_folder(cli, tmp_path):
    make_benchmark(tmp_path, ["S1", "S2"])
    # S2's tracker loses ground truth 1 altogether.
    lines = (tmp_path / "results" / "S2.txt").read_text().splitlines()
    write_text(tmp_path / "results" / "S2.txt", "\n".join(line for line in lines if ",3," in line) + "\n")
    status, out, err = cli("errors", "bench", "results", "-o", "out", "--summary", "all.json")
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "S1.mp4",
        "S2.mp4",
        "events.csv",
        "summary.json",
    ]
    report = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert report == json.loads((tmp_path / "all.json").read_text())
    s1, s2, combined = report["sequences"]["S1"], report["sequences"]["S2"], report["combined"]
    assert (s1["FN"], s2["FN"], combined["FN"]) == (1, 7, 8)
    assert combined["TP"] == s1["TP"] + s2["TP"]
    assert combined["MOTA"] == pytest.approx((combined["TP"] - combined["FP"] - combined["IDSW"]) / 24)
    events = (tmp_path / "out" / "events.csv").read_text().splitlines()
    assert events[0] == "sequence,frame,event,gt_id,track_id,iou,best_iou,partner,onset"
    assert any(line.startswith("S2,1,miss,1,,") for line in events)
    frames, fps = read_video(tmp_path / "out" / "S1.mp4")
    assert (len(frames), fps) == (6, 5.0)
    assert [line.split()[0] for line in out.splitlines()[:4]] == ["sequence", "S1", "S2", "COMBINED"]


def test_a_benchmark_without_images_is_drawn_on_blank_frames_of_its_seqinfo(cli, tmp_path):
    """TrackEval's layout: gt/gt.txt and seqinfo.ini, no images."""
    import shutil

    make_benchmark(tmp_path, ["S1"])
    status, _, err = cli("errors", "bench", "results", "-o", "with", "--summary", "with.json", "-q")
    assert status == 0, err
    shutil.rmtree(tmp_path / "bench" / "S1" / "img1")
    status, _, err = cli("errors", "bench", "results", "-o", "without", "--summary", "without.json", "-q")
    assert status == 2 and "[Sequence] has no imWidth" in err
    info = tmp_path / "bench" / "S1" / "seqinfo.ini"
    write_text(info, info.read_text() + f"imWidth={SIZE[0]}\nimHeight={SIZE[1]}\n")
    status, _, err = cli("errors", "bench", "results", "-o", "without", "--summary", "without.json", "-q")
    assert status == 0, err
    with_images, blank = (json.loads((tmp_path / f"{n}.json").read_text()) for n in ("with", "without"))
    assert blank["sequences"] == with_images["sequences"]
    assert [len(read_video(tmp_path / n / "S1.mp4")[0]) for n in ("with", "without")] == [6, 6]
    (tmp_path / "bench" / "S1" / "seqinfo.ini").unlink()
    status, _, err = cli("errors", "bench", "results", "-o", "none", "-q")
    assert status == 2 and "no such folder (the frames of sequence S1), and no seqinfo.ini" in err


def test_a_stopped_sequence_leaves_no_partial_output(tmp_path):
    sequence_files(tmp_path)
    result = evaluate("s", tmp_path / "gt" / "gt.txt", tmp_path / "res.txt")
    stop = multiprocessing.get_context("spawn").Event()
    stop.set()

    def render(frames, total, draw, write):
        for frame in frames:
            write(frame, draw(frame)[0])
        return 0, 0, 0.0

    with pytest.raises(KeyboardInterrupt):
        render_sequence(
            ErrorViewOptions(),
            result,
            ImageFiles(str(tmp_path / "img1"), FrameRange()),
            SinkOptions(str(tmp_path / "o.mp4")),
            [],
            render,
            stop,
        )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["gt", "img1", "res.txt"]


def test_only_errors_of_a_perfect_tracker_writes_no_video(cli, tmp_path):
    perfect = [
        line.replace(",1,1.0", ",0.9,-1,-1,-1")
        for line in (tmp_path / "gt" / "gt.txt").read_text().splitlines()
    ]
    write_text(tmp_path / "perfect.txt", "\n".join(perfect) + "\n")
    status, out, err = cli(
        "errors",
        "img1",
        "gt/gt.txt",
        "perfect.txt",
        "-o",
        "out.mp4",
        "--only-errors",
        "--summary",
        "fig.json",
    )
    assert status == 0
    assert (
        err
        == "lumra-viz: warning: no switch, miss or false positive in the frames selected: out.mp4 not written\n"
    )
    assert not (tmp_path / "out.mp4").exists()
    assert out.splitlines()[1].split()[1:5] == ["100.0", "100.0", "100.0", "100.0"] and "wrote" not in out
    assert json.loads((tmp_path / "fig.json").read_text())["MOTA"] == 1.0


def test_far_frame_numbers_and_a_huge_context_cost_nothing(cli, tmp_path):
    far = 10**12
    gt = (tmp_path / "gt" / "gt.txt").read_text() + gt_line(far, 1, (0, 0, 10, 10)) + "\n"
    write_text(tmp_path / "far.txt", gt)
    status, _, err = cli(
        "errors",
        "img1",
        "far.txt",
        "res.txt",
        "-o",
        "out",
        "--only-errors",
        "--context",
        far,
        "--events",
        "ev.csv",
    )
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == numbered(6)
    assert (tmp_path / "ev.csv").read_text().splitlines()[-1] == f"{far},miss,1,,,,,1"


def test_benchmark_with_ground_truth_in_its_own_folder(cli, tmp_path):
    make_benchmark(tmp_path, ["S1"])
    (tmp_path / "gts" / "S1").mkdir(parents=True)
    os.replace(tmp_path / "bench" / "S1" / "gt", tmp_path / "gts" / "S1" / "gt")
    status, out, err = cli("errors", "bench", "gts", "results", "-o", "out", "-q")
    assert (status, out, err) == (0, "", "")
    assert json.loads((tmp_path / "out" / "summary.json").read_text())["combined"]["IDSW"] == 1


@pytest.mark.parametrize(
    "argv, want",
    [
        (
            [
                "img1",
                "gt/gt.txt",
                "res.txt",
                "-o",
                "out",
                "--worst",
                "2",
                "--only",
                "switch,miss",
                "--events",
                "ev.csv",
            ],
            ErrorsOptions(
                "gt/gt.txt",
                "res.txt",
                SourceOptions("img1"),
                SinkOptions("out"),
                view=ErrorViewOptions(frames=FrameSelection(only=("switch", "miss"), worst=2)),
                outputs=ErrorsOutputs(events="ev.csv"),
            ),
        ),
        (
            [
                "gt/gt.txt",
                "res.txt",
                "--canvas",
                "320x240",
                "-o",
                "out",
                "--summary",
                "s.json",
                "--iou",
                "0.4",
            ],
            ErrorsOptions(
                "gt/gt.txt",
                "res.txt",
                SourceOptions(None, canvas=(320, 240)),
                SinkOptions("out"),
                rules=EvaluationOptions(iou=0.4),
                outputs=ErrorsOutputs(summary="s.json"),
            ),
        ),
    ],
    ids=["selected-frames", "canvas"],
)
def test_a_python_caller_runs_the_command_without_its_line(cli, tmp_path, argv, want):
    """The command line becomes the options one can build by hand, and those run the same."""
    from lumra_sdk.visualize.cli.commands.errors_sequence import run_one
    from lumra_sdk.visualize.cli.options.errors_options import errors_options
    from lumra_sdk.visualize.cli.options.parser import build_parser

    assert (
        errors_options(
            build_parser(dict.fromkeys(("demo", "tracks", "detections", "errors", "batch"))).parse_args(
                ["errors", *argv]
            )
        )
        == want
    )
    status, out, err = cli("errors", *argv)
    assert (status, err) == (0, ""), err
    written = [want.outputs.events or want.outputs.summary]
    by_command = [(tmp_path / p).read_text() for p in written]
    for p in written:
        (tmp_path / p).unlink()
    assert run_one(want) == 0
    assert [(tmp_path / p).read_text() for p in written] == by_command
