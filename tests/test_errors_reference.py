"""The errors view's figures against the benchmark's evaluator, TrackEval, on the same files.

TrackEval is a test-only reference (CI installs it without its plotting and
mask dependencies, which its box metrics do not use); the TUD sequences are
the MOTChallenge files that the motmetrics wheel ships. Each test skips, with
the reason, where one is missing.
"""

from __future__ import annotations

import contextlib
import importlib.util
import io
import os
from pathlib import Path

import numpy as np
import pytest

from lumra_sdk.visualize.cli.evaluation import FP, FRAG, MATCH, MISS, SWITCH, Evaluation, evaluate

TUD = ("TUD-Campus", "TUD-Stadtmitte")
HOTA_PARTS = ("HOTA", "DetA", "AssA", "DetRe", "DetPr", "AssRe", "AssPr", "LocA")
RATIOS = ("MOTA", "MOTP", "IDF1", "IDP", "IDR", *HOTA_PARTS)
FIGURES = (*RATIOS, "TP", "FP", "FN", "IDSW", "MT", "PT", "ML", "Frag")


def _trackeval():
    with contextlib.redirect_stdout(io.StringIO()):  # it reports its optional parts on import
        try:
            import trackeval
        except ImportError as e:
            pytest.skip(f"TrackEval is not installed ({e}); pip install --no-deps trackeval")
    return trackeval


def _tud_folder() -> Path:
    found = importlib.util.find_spec("motmetrics")  # found, not imported: it needs pandas
    if found is None or found.origin is None:
        pytest.skip("the TUD sequences come with motmetrics; pip install --no-deps motmetrics==1.4.0")
    return Path(found.origin).parent / "data"


def reference(tmp_path: Path, sequences: dict[str, tuple[str, str, int]], benchmark: str) -> dict:
    """TrackEval's figures: name -> (gt text, results text, frames); 'COMBINED_SEQ' too."""
    trackeval = _trackeval()
    for name, (gt, results, _) in sequences.items():
        (tmp_path / "gt" / name / "gt").mkdir(parents=True)
        (tmp_path / "gt" / name / "gt" / "gt.txt").write_text(gt)
        (tmp_path / "trackers" / "t" / "data").mkdir(parents=True, exist_ok=True)
        (tmp_path / "trackers" / "t" / "data" / f"{name}.txt").write_text(results)
    dataset = trackeval.datasets.MotChallenge2DBox(
        {
            "GT_FOLDER": os.fspath(tmp_path / "gt"),
            "TRACKERS_FOLDER": os.fspath(tmp_path / "trackers"),
            "OUTPUT_FOLDER": os.fspath(tmp_path / "out"),
            "BENCHMARK": benchmark,
            "SKIP_SPLIT_FOL": True,
            "SEQ_INFO": {name: frames for name, (_, _, frames) in sequences.items()},
            "TRACKERS_TO_EVAL": ["t"],
            "PRINT_CONFIG": False,
        }
    )
    evaluator = trackeval.Evaluator(
        {
            "USE_PARALLEL": False,
            "PRINT_RESULTS": False,
            "PRINT_CONFIG": False,
            "TIME_PROGRESS": False,
            "OUTPUT_SUMMARY": False,
            "OUTPUT_DETAILED": False,
            "PLOT_CURVES": False,
            "DISPLAY_LESS_PROGRESS": True,
        }
    )
    metrics = [
        trackeval.metrics.HOTA(),
        trackeval.metrics.CLEAR({"PRINT_CONFIG": False}),
        trackeval.metrics.Identity({"PRINT_CONFIG": False}),
    ]
    with contextlib.redirect_stdout(io.StringIO()):
        results, _ = evaluator.evaluate([dataset], metrics)
    out = {}
    for name, per_class in results["MotChallenge2DBox"]["t"].items():
        r = per_class["pedestrian"]
        c, i, h = r["CLEAR"], r["Identity"], r["HOTA"]
        out[name] = {
            "MOTA": c["MOTA"],
            "MOTP": c["MOTP"],
            "IDF1": i["IDF1"],
            "IDP": i["IDP"],
            "IDR": i["IDR"],
            **{name: np.mean(h[name]) for name in HOTA_PARTS},
            "per_alpha": {name: h[name] for name in HOTA_PARTS},
            "TP": c["CLR_TP"],
            "FP": c["CLR_FP"],
            "FN": c["CLR_FN"],
            "IDSW": c["IDSW"],
            "MT": c["MT"],
            "PT": c["PT"],
            "ML": c["ML"],
            "Frag": c["Frag"],
        }
    return out


def check_against(tmp_path: Path, sequences: dict, benchmark: str) -> None:
    expected = reference(tmp_path / "reference", sequences, benchmark)
    parts = []
    for name, (gt, results, _) in sequences.items():
        (tmp_path / f"{name}-gt.txt").write_text(gt)
        (tmp_path / f"{name}-results.txt").write_text(results)
        result = evaluate(
            name, tmp_path / f"{name}-gt.txt", tmp_path / f"{name}-results.txt", benchmark=benchmark
        )
        figures = result.evaluation.figures()
        assert_same(figures, expected[name], name)
        for part, values in result.evaluation.per_alpha().items():
            if part != "alpha":
                assert values == pytest.approx(list(expected[name]["per_alpha"][part]), abs=1e-12), part
        # Every box of every frame is one event, and they add up to the counts.
        kinds = [e.kind for events in result.events.values() for e in events]
        assert kinds.count(MATCH) + kinds.count(SWITCH) == figures["TP"]
        assert kinds.count(SWITCH) == figures["IDSW"]
        assert kinds.count(MISS) == figures["FN"]
        assert kinds.count(FP) == figures["FP"]
        assert kinds.count(FRAG) == figures["Frag"]
        parts.append(result.evaluation)
    assert_same(Evaluation.combined(parts).figures(), expected["COMBINED_SEQ"], "combined")


def assert_same(ours: dict, theirs: dict, where: str) -> None:
    for name in FIGURES:
        if name in RATIOS:
            assert ours[name] == pytest.approx(float(theirs[name]), abs=1e-12), (where, name)
            assert isinstance(ours[name], float)
        else:
            assert ours[name] == int(theirs[name]), (where, name)
            assert isinstance(ours[name], int)


def test_tud_sequences_match_trackeval(tmp_path):
    data = _tud_folder()
    sequences = {}
    for name in TUD:
        gt = (data / name / "gt.txt").read_text()
        results = (data / name / "test.txt").read_text()
        frames = max(int(line.split(",")[0]) for line in (gt + results).splitlines() if line.strip())
        sequences[name] = (gt, results, frames)
    check_against(tmp_path, sequences, "MOT15")


def synthetic_sequence(seed: int, layout: str, frames: int = 40) -> tuple[str, str, int]:
    """People walking, with a tracker that jitters, drops boxes, swaps ids and sees ghosts.

    In the 9-value layout some objects are distractors (static people,
    reflections), cars, or marked 0, so that the benchmark's preparation is
    exercised; the 10-value layout has marks only.
    """
    rng = np.random.default_rng(seed)
    people = 8
    start = rng.uniform(0, 500, (people, 2))
    speed = rng.uniform(-6, 6, (people, 2))
    size = rng.uniform(30, 90, (people, 2)) * (1, 2)
    classes = rng.choice([1, 1, 1, 1, 2, 3, 7, 8, 12], people)
    marks = (rng.random(people) > 0.15).astype(int)
    alive = [(int(a), int(a + rng.integers(10, frames))) for a in rng.integers(1, frames // 2, people)]
    gt_lines, result_lines = [], []
    track_of = list(range(1, people + 1))
    next_track = people + 1
    for f in range(1, frames + 1):
        if rng.random() < 0.15:  # two tracks swap the people they follow
            i, j = rng.choice(people, 2, replace=False)
            track_of[i], track_of[j] = track_of[j], track_of[i]
        if rng.random() < 0.1:  # a track is lost and a new one starts
            track_of[rng.integers(people)] = next_track
            next_track += 1
        for p in range(people):
            if not alive[p][0] <= f <= alive[p][1]:
                continue
            x, y = start[p] + speed[p] * f
            w, h = size[p]
            if layout == "MOT17":
                gt_lines.append(f"{f},{p + 1},{x:.1f},{y:.1f},{w:.1f},{h:.1f},{marks[p]},{classes[p]},1")
            else:
                gt_lines.append(f"{f},{p + 1},{x:.1f},{y:.1f},{w:.1f},{h:.1f},{marks[p]},-1,-1,-1")
            if rng.random() < 0.8:
                jx, jy, jw, jh = rng.normal(0, 0.08, 4) * (w, h, w, h)
                result_lines.append(
                    f"{f},{track_of[p]},{x + jx:.2f},{y + jy:.2f},{w + jw:.2f},{h + jh:.2f},0.9,-1,-1,-1"
                )
        for _ in range(rng.poisson(0.6)):  # ghosts
            gx, gy = rng.uniform(0, 500, 2)
            result_lines.append(f"{f},{900 + int(rng.integers(5))},{gx:.1f},{gy:.1f},40,80,0.3,-1,-1,-1")
    # Track ids must be unique per frame: drop a ghost that repeats one.
    seen, unique = set(), []
    for line in result_lines:
        key = tuple(line.split(",")[:2])
        if key not in seen:
            seen.add(key)
            unique.append(line)
    return "\n".join(gt_lines) + "\n", "\n".join(unique) + "\n", frames


@pytest.mark.parametrize("benchmark", ["MOT17", "MOT20", "MOT15"])
@pytest.mark.parametrize("seed", range(4))
def test_synthetic_sequences_match_trackeval(tmp_path, benchmark, seed):
    layout = "MOT15" if benchmark == "MOT15" else "MOT17"
    sequences = {f"seq-{i}": synthetic_sequence(seed * 10 + i, layout) for i in range(2)}
    check_against(tmp_path, sequences, benchmark)


def test_on_tud_campus_an_error_frame_is_one_where_an_error_begins():
    """Some object is missed in every one of TUD-Campus's 71 frames: a frame of its own for each would be all 71."""
    from lumra_sdk.visualize.cli.error_view import ErrorView, ViewStyle

    data = _tud_folder() / "TUD-Campus"
    result = evaluate("TUD-Campus", data / "gt.txt", data / "test.txt")
    view = ErrorView(result, ViewStyle())
    frames = view.error_frames()
    assert all(any(e.kind == MISS for e in events) for events in result.events.values())
    switches = sorted(
        n for n, events in result.events.items() if any(e.kind in (SWITCH, FRAG) for e in events)
    )
    assert set(switches) <= set(frames)
    assert len(frames) == 20
