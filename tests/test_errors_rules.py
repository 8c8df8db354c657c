"""The benchmark's rules and the sequence's length are stated, never guessed, and checked against TrackEval."""

from __future__ import annotations

import json

import pytest
from cli_files import numbered, write_frames, write_text
from test_errors_reference import FIGURES, _trackeval, reference, synthetic_sequence

FRAMES = 40


def with_vehicles(seed: int) -> tuple[str, str, int]:
    """A 9-value sequence whose cars (class 3) become non-motorised vehicles (6): distractors in MOT20 only."""
    gt, results, frames = synthetic_sequence(seed, "MOT17", FRAMES)
    lines = []
    for line in gt.splitlines():
        values = line.split(",")
        if values[7] == "3":
            values[7], values[6] = "6", "1"
        lines.append(",".join(values))
    return "\n".join(lines) + "\n", results, frames


def summary_figures(path) -> dict:
    document = json.loads(path.read_text())
    return {name: document[name] for name in FIGURES}, document["rules"]


def expected_figures(tmp_path, sequence, benchmark) -> dict:
    return reference(tmp_path / f"reference-{benchmark}", {"seq": sequence}, benchmark)["seq"]


def assert_figures(ours: dict, theirs: dict) -> None:
    for name in FIGURES:
        assert ours[name] == pytest.approx(float(theirs[name]), abs=1e-12), name


@pytest.fixture
def run_folder(tmp_path):
    """A sequence under a folder whose name says MOT20, as a run of any benchmark may be stored."""
    folder = tmp_path / "mot20_runs" / "MOT17-like"
    write_frames(folder / "img1", numbered(2), (64, 48))
    return folder


@pytest.mark.parametrize("seed", [3, 9])
def test_rules_follow_the_option_and_never_the_path(cli, tmp_path, run_folder, seed):
    sequence = with_vehicles(seed)
    write_text(run_folder / "gt.txt", sequence[0])
    write_text(run_folder / "res.txt", sequence[1])
    figures = {}
    for option in ([], ["--benchmark", "MOT20"], ["--benchmark", "MOT17"]):
        summary = tmp_path / f"summary{len(figures)}.json"
        status, out, err = cli(
            "errors", run_folder / "img1", run_folder / "gt.txt", run_folder / "res.txt",
            "-o", tmp_path / "out", "--frames", "1", "--summary", summary, "--seq-length", FRAMES, *option,
        )  # fmt: skip
        assert status == 0, err
        figures[tuple(option)], rules = summary_figures(summary)
        benchmark = option[1] if option else "MOT17"
        assert rules["benchmark"] == benchmark
        assert f"rules: {benchmark}" in out
    mot17 = expected_figures(tmp_path, sequence, "MOT17")
    assert_figures(figures[()], mot17)
    assert_figures(figures[("--benchmark", "MOT17")], mot17)
    assert_figures(figures[("--benchmark", "MOT20")], expected_figures(tmp_path, sequence, "MOT20"))
    assert figures[()]["FP"] != figures[("--benchmark", "MOT20")]["FP"]  # the vehicles' boxes matter


def test_ten_value_ground_truth_is_refused_under_rules_that_need_classes(cli, tmp_path, run_folder):
    gt, results, _ = synthetic_sequence(1, "MOT15", FRAMES)
    write_text(run_folder / "gt.txt", gt)
    write_text(run_folder / "res.txt", results)
    status, _, err = cli(
        "errors", run_folder / "img1", run_folder / "gt.txt", run_folder / "res.txt", "-o", tmp_path / "o",
        "--benchmark", "MOT17",
    )  # fmt: skip
    assert status == 2
    assert (
        err.strip()
        .splitlines()[-1]
        .startswith(f"lumra-viz: error: {run_folder / 'gt.txt'}: MOT17 rules need")
    )


def outside(text: str, frame: int) -> tuple[str, int]:
    """TEXT with a copy of its first row moved to FRAME; returns it and that row's line number."""
    lines = text.splitlines()
    row = lines[0].split(",")
    row[0] = str(frame)
    row[1] = "777"
    return "\n".join([*lines, ",".join(row)]) + "\n", len(lines) + 1


@pytest.mark.parametrize("length_from", ["seqinfo", "option"])
@pytest.mark.parametrize(
    "which,frame", [("gt", 0), ("gt", FRAMES + 1), ("res", FRAMES + 5), ("res", 0)], ids=str
)
def test_rows_outside_the_sequence_are_refused_as_trackeval_refuses_them(
    cli, tmp_path, run_folder, which, frame, length_from
):
    gt, results, _ = synthetic_sequence(5, "MOT17", FRAMES)
    files = {"gt": gt, "res": results}
    files[which], line = outside(files[which], frame)
    for name, text in files.items():
        write_text(run_folder / f"{name}.txt", text)
    length = []
    if length_from == "seqinfo":
        write_text(run_folder / "seqinfo.ini", f"[Sequence]\nname=x\nimDir=img1\nseqLength={FRAMES}\n")
    else:
        length = ["--seq-length", FRAMES]
    argv = [
        "errors",
        run_folder / "img1",
        run_folder / "gt.txt",
        run_folder / "res.txt",
        "-o",
        tmp_path / "o",
    ]
    status, _, err = cli(*argv, *length)
    assert status == 2
    assert err.strip() == (
        f"lumra-viz: error: {run_folder / f'{which}.txt'}:{line}: frame {frame} is outside the sequence "
        f"(frames 1 to {FRAMES}); --drop-outside leaves such rows out"
    )
    # The reference refuses the same files ...
    trackeval = _trackeval()
    if trackeval is None:
        pytest.skip("TrackEval is not installed: pip install --no-deps trackeval==1.3.0")
    with pytest.raises(trackeval.utils.TrackEvalException, match="invalid timesteps"):
        reference(tmp_path / "refused", {"seq": (files["gt"], files["res"], FRAMES)}, "MOT17")
    # ... and without the row agrees with what --drop-outside evaluates.
    status, out, err = cli(
        *argv, *length, "--drop-outside", "--frames", "1", "--summary", tmp_path / "s.json"
    )
    assert status == 0, err
    assert "1 row(s) outside the sequence left out" in out
    figures, rules = summary_figures(tmp_path / "s.json")
    assert rules["seq_length"] == FRAMES
    assert_figures(figures, expected_figures(tmp_path, (gt, results, FRAMES), "MOT17"))


def test_two_trackers_compared_each_get_trackeval_s_figures(cli, tmp_path, run_folder):
    gt, results_a, _ = synthetic_sequence(7, "MOT17", FRAMES)
    results_b = renamed_and_thinned(results_a)
    write_text(run_folder / "gt.txt", gt)
    write_text(run_folder / "a.txt", results_a)
    write_text(run_folder / "b.txt", results_b)
    status, out, err = cli(
        "errors", run_folder / "img1", run_folder / "gt.txt", run_folder / "a.txt", "--compare", run_folder / "b.txt",
        "-o", tmp_path / "o.mp4", "--frames", "1", "--seq-length", FRAMES, "--summary", tmp_path / "s.json",
    )  # fmt: skip
    assert status == 0, err
    document = json.loads((tmp_path / "s.json").read_text())
    assert set(document) == {"a.txt", "b.txt", "rules", "differences"}
    for name, results in (("a.txt", results_a), ("b.txt", results_b)):
        assert_figures(document[name], expected_figures(tmp_path / name, (gt, results, FRAMES), "MOT17"))
    assert [line.split()[0] for line in out.splitlines()[:3]] == ["sequence", "a.txt", "b.txt"]
    assert document["differences"]["a_right_b_wrong"]  # B lost boxes A had


def renamed_and_thinned(results: str) -> str:
    """Tracker B: loses every fourth box that A has, and renames one of A's tracks half way."""
    lines_b = []
    for i, line in enumerate(results.splitlines()):
        frame, track, rest = line.split(",", 2)
        if i % 4 == 1:
            continue
        if track == "3" and int(frame) > FRAMES // 2:
            track = "333"
        lines_b.append(f"{frame},{track},{rest}")
    return "\n".join(lines_b) + "\n"


def test_two_trackers_compared_on_a_benchmark_each_get_trackeval_s_figures(cli, tmp_path):
    sequences = {"S1": synthetic_sequence(11, "MOT17", FRAMES), "S2": synthetic_sequence(12, "MOT17", FRAMES)}
    trackers = {"mine": {}, "theirs": {}}
    for name, (gt, results, frames) in sequences.items():
        folder = tmp_path / "bench" / name
        write_frames(folder / "img1", numbered(2), (64, 48))
        write_text(
            folder / "seqinfo.ini", f"[Sequence]\nname={name}\nimDir=img1\nframeRate=5\nseqLength={frames}\n"
        )
        write_text(folder / "gt" / "gt.txt", gt)
        trackers["mine"][name] = results
        trackers["theirs"][name] = renamed_and_thinned(results)
        for tracker, files in trackers.items():
            write_text(tmp_path / tracker / f"{name}.txt", files[name])
    status, out, err = cli(
        "errors", tmp_path / "bench", tmp_path / "mine", "--compare", tmp_path / "theirs", "-o", tmp_path / "out",
        "--report", tmp_path / "report", "--summary", tmp_path / "s.json",
    )  # fmt: skip
    assert status == 0, err
    document = json.loads((tmp_path / "s.json").read_text())
    assert document == json.loads((tmp_path / "out" / "summary.json").read_text())
    assert set(document["combined"]) == {"mine", "theirs"}
    index = (tmp_path / "report" / "index.html").read_text()
    for tracker, files in trackers.items():
        expected = reference(
            tmp_path / f"reference-{tracker}",
            {name: (sequences[name][0], files[name], FRAMES) for name in sequences},
            "MOT17",
        )
        for name in sequences:
            assert_figures(document["sequences"][name][tracker], expected[name])
        assert_figures(document["combined"][tracker], expected["COMBINED_SEQ"])
        # The report's entry page shows the combined figures of both, exactly as the summary has them.
        for metric in FIGURES:
            value = json.dumps(document["combined"][tracker][metric])
            assert f'data-metric="{metric}" data-source="COMBINED {tracker}" data-value="{value}"' in index
    assert document["differences"]["S1"]["a_right_b_wrong"]  # B lost boxes A had
    assert [line.split()[0:2] for line in out.splitlines()[1:3]] == [["S1", "mine"], ["S1", "theirs"]]
    events = (tmp_path / "out" / "events.csv").read_text().splitlines()
    assert events[0].startswith("sequence,results,frame,event,")
    assert {tuple(line.split(",")[:2]) for line in events[1:]} == {
        (s, t) for s in sequences for t in trackers
    }
    for name in sequences:
        page = (tmp_path / "report" / "sequences" / f"{name}.html").read_text()
        assert 'id="track-comparison"' in page


def test_a_benchmark_compared_with_a_results_folder_that_lacks_a_sequence_is_refused(cli, tmp_path):
    from test_errors_command import make_benchmark

    make_benchmark(tmp_path, ["S1", "S2"])
    write_text(tmp_path / "theirs" / "S1.txt", (tmp_path / "results" / "S1.txt").read_text())
    status, _, err = cli("errors", "bench", "results", "--compare", "theirs", "-o", "out")
    assert status == 2
    assert err.strip() == (
        "lumra-viz: error: theirs/S2.txt: no such file (the compared results for sequence S2)"
    )
    assert not (tmp_path / "out").exists()
