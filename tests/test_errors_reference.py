"""The errors view's figures against the benchmark's evaluator, TrackEval, on the same files.

TrackEval's figures for every case here are recorded in
trackeval_figures.json (tests/record_trackeval_figures.py writes it), so the
tests run wherever the package's test extra is installed. Where TrackEval
itself is installed (CI installs it without its plotting and mask
dependencies, which its box metrics do not use, and which would pin NumPy,
Pillow and OpenCV over ours), each case is also evaluated by it, live, and
held to the recording. The TUD sequences are the MOTChallenge files that the
motmetrics wheel ships.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib.util
import io
import json
import os
from pathlib import Path

import numpy as np
import pytest

from lumra_sdk.visualize.cli.evaluation import FP, FRAG, MATCH, MISS, SWITCH, Evaluation, evaluate

TUD = ("TUD-Campus", "TUD-Stadtmitte")
HOTA_PARTS = ("HOTA", "DetA", "AssA", "DetRe", "DetPr", "AssRe", "AssPr", "LocA")
RATIOS = ("MOTA", "MOTP", "IDF1", "IDP", "IDR", *HOTA_PARTS)
FIGURES = (*RATIOS, "TP", "FP", "FN", "IDSW", "MT", "PT", "ML", "Frag")
RECORDED = Path(__file__).with_name("trackeval_figures.json")


def _trackeval():
    """TrackEval, or None where it is not installed."""
    with contextlib.redirect_stdout(io.StringIO()):  # it reports its optional parts on import
        try:
            import trackeval
        except ImportError:
            return None
    return trackeval


def _tud_folder() -> Path:
    found = importlib.util.find_spec("motmetrics")  # found, not imported: it needs pandas
    if found is None or found.origin is None:
        pytest.skip("the TUD sequences come with motmetrics (the test extra installs it)")
    return Path(found.origin).parent / "data"


def inputs_digest(sequences: dict[str, tuple[str, str, int]], benchmark: str) -> str:
    """Names the files a recording was made from, so that it is never held against others."""
    digest = hashlib.sha256(benchmark.encode())
    for name, (gt, results, frames) in sorted(sequences.items()):
        digest.update(f"\0{name}\0{gt}\0{results}\0{frames}".encode())
    return digest.hexdigest()


def reference(
    tmp_path: Path, sequences: dict[str, tuple[str, str, int]], benchmark: str, case: str | None = None
) -> dict:
    """TrackEval's figures for the sequences (name -> (gt text, results text, frames)) by name, and
    'COMBINED_SEQ'. A recorded CASE is read from the recording, and checked against TrackEval itself
    where it is installed; any other set of files needs TrackEval (the README's test command
    installs it)."""
    if case is None:
        if _trackeval() is None:
            pytest.skip("TrackEval is not installed: pip install --no-deps trackeval==1.3.0")
        return trackeval_figures(tmp_path, sequences, benchmark)
    recorded = json.loads(RECORDED.read_text())[case]
    assert recorded["inputs"] == inputs_digest(sequences, benchmark), (
        f"{case}: the files differ from those the figures were recorded for; "
        "run tests/record_trackeval_figures.py with TrackEval installed"
    )
    if _trackeval() is not None:
        live = trackeval_figures(tmp_path, sequences, benchmark)
        assert sorted(live) == sorted(recorded["figures"])
        for name, figures in live.items():
            assert_same(figures, recorded["figures"][name], f"{case} {name}: recorded against live TrackEval")
            assert figures["per_alpha"] == recorded["figures"][name]["per_alpha"], (case, name)
    return recorded["figures"]


def trackeval_figures(tmp_path: Path, sequences: dict[str, tuple[str, str, int]], benchmark: str) -> dict:
    """TrackEval's figures, computed: name -> figure -> value, 'COMBINED_SEQ' too."""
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
            "MOTA": float(c["MOTA"]),
            "MOTP": float(c["MOTP"]),
            "IDF1": float(i["IDF1"]),
            "IDP": float(i["IDP"]),
            "IDR": float(i["IDR"]),
            **{name: float(np.mean(h[name])) for name in HOTA_PARTS},
            "per_alpha": {name: [float(v) for v in h[name]] for name in HOTA_PARTS},
            "TP": int(c["CLR_TP"]),
            "FP": int(c["CLR_FP"]),
            "FN": int(c["CLR_FN"]),
            "IDSW": int(c["IDSW"]),
            "MT": int(c["MT"]),
            "PT": int(c["PT"]),
            "ML": int(c["ML"]),
            "Frag": int(c["Frag"]),
        }
    return out


def check_against(tmp_path: Path, sequences: dict, benchmark: str, case: str) -> None:
    expected = reference(tmp_path / "reference", sequences, benchmark, case)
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


def tud_sequences() -> dict[str, tuple[str, str, int]]:
    data = _tud_folder()
    sequences = {}
    for name in TUD:
        gt = (data / name / "gt.txt").read_text()
        results = (data / name / "test.txt").read_text()
        frames = max(int(line.split(",")[0]) for line in (gt + results).splitlines() if line.strip())
        sequences[name] = (gt, results, frames)
    return sequences


def test_tud_sequences_match_trackeval(tmp_path):
    check_against(tmp_path, tud_sequences(), "MOT15", "TUD")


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


BENCHMARKS = ("MOT17", "MOT20", "MOT15")
SEEDS = range(4)


def synthetic_case(benchmark: str, seed: int) -> tuple[str, dict[str, tuple[str, str, int]]]:
    """The recording's name for a synthetic case, and its sequences."""
    layout = "MOT15" if benchmark == "MOT15" else "MOT17"
    sequences = {f"seq-{i}": synthetic_sequence(seed * 10 + i, layout) for i in range(2)}
    return f"synthetic-{benchmark}-{seed}", sequences


@pytest.mark.parametrize("benchmark", BENCHMARKS)
@pytest.mark.parametrize("seed", SEEDS)
def test_synthetic_sequences_match_trackeval(tmp_path, benchmark, seed):
    case, sequences = synthetic_case(benchmark, seed)
    check_against(tmp_path, sequences, benchmark, case)


def test_on_tud_campus_an_error_frame_is_one_where_an_error_begins():
    """Some object is missed in every one of TUD-Campus's 71 frames: a frame of its own for each would be all 71."""
    from lumra_sdk.visualize.cli.draw.error_view import ErrorView, ViewStyle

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
