"""Per-frame matching of the errors view: which box becomes which event, and why."""

from __future__ import annotations

import pytest

from lumra_sdk.visualize.cli.errors import InputError
from lumra_sdk.visualize.cli.evaluation import evaluate

A = (0, 0, 10, 20)  # the ground truth's box in these cases
NEAR = (0, 0, 10, 16)  # IoU 0.8 with A
FAIR = (0, 0, 10, 12)  # IoU 0.6 with A
HALF = (0, 0, 10, 10)  # IoU exactly 0.5 with A
POOR = (0, 0, 10, 8)  # IoU 0.4 with A
ELSEWHERE = (100, 100, 10, 20)


def gt15(frame, gid, box, mark=1):
    """Ground truth in the 10-value layout: marks, no classes."""
    return f"{frame},{gid},{','.join(map(str, box))},{mark},-1,-1,-1"


def gt17(frame, gid, box, mark=1, cls=1):
    """Ground truth in the 9-value layout: mark, class, visibility."""
    return f"{frame},{gid},{','.join(map(str, box))},{mark},{cls},1.0"


def res(frame, tid, box):
    return f"{frame},{tid},{','.join(map(str, box))},0.9,-1,-1,-1"


def events_of(tmp_path, gt_lines, result_lines, **options):
    (tmp_path / "gt.txt").write_text("\n".join(gt_lines) + "\n")
    (tmp_path / "res.txt").write_text("\n".join(result_lines) + "\n")
    result = evaluate("s", tmp_path / "gt.txt", tmp_path / "res.txt", **options)
    return result, [
        (e.frame, e.kind, e.gt_id, e.track_id) for n in sorted(result.events) for e in result.events[n]
    ]


CASES = {
    "an object keeps its track while the pair still qualifies": (
        [gt15(1, 1, A), gt15(2, 1, A)],
        [res(1, 5, FAIR), res(2, 5, FAIR), res(2, 6, NEAR)],
        [(1, "match", 1, 5), (2, "match", 1, 5), (2, "fp", None, 6)],
    ),
    "otherwise the best overlap wins": (
        [gt15(1, 1, A)],
        [res(1, 5, FAIR), res(1, 6, NEAR)],
        [(1, "match", 1, 6), (1, "fp", None, 5)],
    ),
    "a new track after a gap is a switch": (
        [gt15(1, 1, A), gt15(2, 1, A), gt15(3, 1, A)],
        [res(1, 5, NEAR), res(3, 6, NEAR)],
        [(1, "match", 1, 5), (2, "miss", 1, None), (3, "switch", 1, 6)],
    ),
    "the same track after a gap is no switch": (
        [gt15(1, 1, A), gt15(2, 1, A), gt15(3, 1, A)],
        [res(1, 5, NEAR), res(2, 5, ELSEWHERE), res(3, 5, NEAR)],
        [(1, "match", 1, 5), (2, "miss", 1, None), (2, "fp", None, 5), (3, "match", 1, 5), (3, "frag", 1, 5)],
    ),
    "an IoU of exactly the threshold matches": ([gt15(1, 1, A)], [res(1, 5, HALF)], [(1, "match", 1, 5)]),
    "below the threshold: a miss and a false positive": (
        [gt15(1, 1, A)],
        [res(1, 5, POOR)],
        [(1, "miss", 1, None), (1, "fp", None, 5)],
    ),
    "a row marked 0 is neither missed nor matched": ([gt15(1, 1, A, mark=0)], [], []),
    "a track on a distractor counts neither way": (
        [gt17(1, 1, A, cls=7), gt17(1, 2, ELSEWHERE)],
        [res(1, 5, NEAR)],
        [(1, "miss", 2, None)],
    ),
    "a car is not evaluated, a track on it is a false positive": (
        [gt17(1, 1, A, cls=3)],
        [res(1, 5, NEAR)],
        [(1, "fp", None, 5)],
    ),
    "frames without ground truth: every track a false positive": (
        [gt15(2, 1, A)],
        [res(1, 5, NEAR), res(2, 5, NEAR)],
        [(1, "fp", None, 5), (2, "match", 1, 5)],
    ),
}


@pytest.mark.parametrize("gt_lines, result_lines, expected", CASES.values(), ids=CASES.keys())
def test_events(tmp_path, gt_lines, result_lines, expected):
    _, events = events_of(tmp_path, gt_lines, result_lines)
    assert events == expected


@pytest.mark.parametrize("iou, kinds", [(0.5, ["miss", "fp"]), (0.3, ["match"]), (0.9, ["miss", "fp"])])
def test_iou_threshold(tmp_path, iou, kinds):
    _, events = events_of(tmp_path, [gt15(1, 1, A)], [res(1, 5, POOR)], iou=iou)
    assert [e[1] for e in events] == kinds


def test_switch_names_the_track_before_and_keeps_the_box_aside(tmp_path):
    result, _ = events_of(
        tmp_path,
        [gt17(1, 1, A), gt17(2, 1, A), gt17(2, 3, ELSEWHERE, cls=12)],
        [res(1, 7, NEAR), res(2, 12, NEAR), res(2, 8, ELSEWHERE)],
    )
    (switch,) = result.events[2][:1]
    assert (switch.kind, switch.previous_track, switch.track_id, switch.iou) == (
        "switch",
        7,
        12,
        pytest.approx(0.8),
    )
    frame = result.sequence.frames[1]
    assert frame.removed_ids.tolist() == [8]  # on the reflection
    assert frame.ignored_gt_ids.tolist() == [3]


def test_min_score_leaves_out_low_boxes_before_matching(tmp_path):
    (tmp_path / "gt.txt").write_text(gt15(1, 1, A) + "\n")
    (tmp_path / "res.txt").write_text("1,5,0,0,10,16,0.2,-1,-1,-1\n1,6,0,0,10,12,0.8,-1,-1,-1\n")
    result = evaluate("s", tmp_path / "gt.txt", tmp_path / "res.txt", min_score=0.5)
    assert [(e.kind, e.track_id) for e in result.events[1]] == [("match", 6)]


BAD_FILES = {
    "a result without a track id": (
        [gt15(1, 1, A)],
        ["1,-1,0,0,10,10,0.9,-1,-1,-1"],
        "res.txt:1: id must be 0 or more in tracking results, got '-1'",
    ),
    "an id twice in a frame": (
        [gt15(1, 1, A), "# note", gt15(1, 1, A)],
        [],
        "gt.txt:3: id 1 appears twice in frame 1 (first on line 1)",
    ),
    "a class the benchmark does not have": (
        [gt17(1, 1, A, cls=14)],
        [],
        "gt.txt:1: class must be a MOTChallenge class 1 to 13, got '14'",
    ),
    "a short ground-truth line among 9-value ones": (
        [gt17(1, 1, A), "2,1,0,0,10,20,1,1"],
        [],
        "gt.txt:2: expected 9 comma-separated values (frame,id,bb_left,bb_top,bb_width,bb_height,mark,"
        "class,visibility) as on line 1, got 8",
    ),
    "a negative width": (
        [gt15(1, 1, (0, 0, -3, 20))],
        [],
        "gt.txt:1: bb_width must not be negative, got '-3'",
    ),
}


@pytest.mark.parametrize("gt_lines, result_lines, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_bad_files(tmp_path, gt_lines, result_lines, message):
    with pytest.raises(InputError) as caught:
        events_of(tmp_path, gt_lines, result_lines)
    assert str(caught.value) == str(tmp_path / message.split(":")[0]) + message[message.index(":") :]


def test_misses_and_false_positives_name_their_nearest_partner_and_whether_they_begin(tmp_path):
    # Frames 1-2: track 5 overlaps gt 1 too little; frame 3: track 6 is far off, track 7 farther.
    result, _ = events_of(
        tmp_path,
        [gt15(f, 1, A) for f in (1, 2, 3)],
        [res(1, 5, POOR), res(2, 5, POOR), res(3, 6, ELSEWHERE), res(3, 7, (400, 400, 10, 20))],
    )
    found = [
        (e.frame, e.kind, e.best_iou and round(e.best_iou, 6), e.partner, e.onset)
        for n in sorted(result.events)
        for e in result.events[n]
    ]
    assert found == [
        (1, "miss", 0.4, 5, True),
        (1, "fp", 0.4, 1, True),
        (2, "miss", 0.4, 5, False),
        (2, "fp", 0.4, 1, False),
        (3, "miss", 0.0, 6, False),
        (3, "fp", 0.0, 1, True),
        (3, "fp", 0.0, 1, True),
    ]


# A first line read with care, then the line under test: a plain comma-separated line takes the
# quick reading, the same values separated by blanks the careful one; both must agree.
READ_AFTER_A_GOOD_LINE = {
    "results: a plain line": (False, "1,1,0,0,10,20,0.9,-1,-1,-1", "2,1,0.5,1,10,20,0.8,-1,-1,-1", {}),
    "results: six values": (False, "1,1,0,0,10,20", "2,1,0,0,10,20", {}),
    "results: a frame in exponent form": (False, "1,1,0,0,10,20", "1e1,1,0,0,10,20", {}),
    "results: the largest whole number": (False, "1,1,0,0,10,20", "2,9007199254740992,0,0,10,20", {}),
    "results: an id past the largest": (False, "1,1,0,0,10,20", "2,9007199254740994,0,0,10,20", {}),
    "results: a NaN box": (False, "1,1,0,0,10,20", "2,1,nan,0,10,20", {}),
    "results: an overflowing width": (False, "1,1,0,0,10,20", "2,1,0,0,1e999,20", {}),
    "results: an infinite score": (False, "1,1,0,0,10,20,0.9", "2,1,0,0,10,20,inf", {}),
    "results: a negative id": (False, "1,1,0,0,10,20", "2,-1,0,0,10,20", {}),
    "results: a fractional id": (False, "1,1,0,0,10,20", "2,1.5,0,0,10,20", {}),
    "results: a negative height": (False, "1,1,0,0,10,20", "2,1,0,0,10,-2", {}),
    "results: digits grouped with _": (False, "1,1,0,0,10,20", "2,1_0,0,0,10,20", {}),
    "results: frame 0": (False, "1,1,0,0,10,20", "0,1,0,0,10,20", {}),
    "results: past the sequence": (False, "1,1,0,0,10,20", "9,1,0,0,10,20", {"seq_length": 5}),
    "results: past it, dropped": (
        False,
        "1,1,0,0,10,20",
        "9,1,0,0,10,20",
        {"seq_length": 5, "drop_outside": True},
    ),
    "results: an id twice": (False, "1,1,0,0,10,20", "1,1,5,5,10,20", {}),
    "results: scored below --min-score": (
        False,
        "1,1,0,0,10,20,0.9",
        "2,1,0,0,10,20,0.2",
        {"min_score": 0.5},
    ),
    "results: five values": (False, "1,1,0,0,10,20", "2,1,0,0,10", {}),
    "results: an empty value": (False, "1,1,0,0,10,20", "2,1,,0,10,20", {}),
    "gt 10 values: mark 0": (True, gt15(1, 1, A), gt15(2, 1, A, mark=0), {}),
    "gt 10 values: a score for a mark": (True, gt15(1, 1, A), gt15(2, 1, A, mark=0.5), {}),
    "gt 10 values: a negative mark": (True, gt15(1, 1, A), gt15(2, 1, A, mark=-1), {}),
    "gt 9 values: a distractor": (True, gt17(1, 1, A), gt17(2, 1, A, cls=7), {}),
    "gt 9 values: a negative mark": (True, gt17(1, 1, A), gt17(2, 1, A, mark=-1), {}),
    "gt 9 values: class 14": (True, gt17(1, 1, A), gt17(2, 1, A, cls=14), {}),
    "gt 9 values: a fractional class": (True, gt17(1, 1, A), gt17(2, 1, A, cls=1.5), {}),
    "gt 9 values: visibility past 1": (True, gt17(1, 1, A), "2,1,0,0,10,20,1,1,1.5", {}),
    "gt 9 values: eight of them": (True, gt17(1, 1, A), "2,1,0,0,10,20,1,1", {}),
}


def _read_or_refuse(path, ground_truth, options):
    from lumra_sdk.visualize.cli.evaluation.sequence import read_boxes

    try:
        read = read_boxes(str(path), ground_truth=ground_truth, **options)
    except InputError as e:
        return str(e).replace(str(path), "FILE")
    return (
        read.has_classes,
        read.dropped,
        read.last_frame,
        {
            n: (r.ids.tolist(), r.boxes.tolist(), r.marks.tolist(), r.classes.tolist(), r.scores.tolist())
            for n, r in read.frames.items()
        },
    )


@pytest.mark.parametrize(
    "ground_truth, first, line, options", READ_AFTER_A_GOOD_LINE.values(), ids=READ_AFTER_A_GOOD_LINE.keys()
)
def test_a_plain_line_reads_as_the_careful_reading_reads_it(tmp_path, ground_truth, first, line, options):
    commas, blanks = tmp_path / "commas.txt", tmp_path / "blanks.txt"
    commas.write_text(f"{first}\n{line}\n")
    blanks.write_text(f"{first.replace(',', ' ')}\n{line.replace(',', ' ')}\n")
    if ",," in line:  # blanks cannot leave a value empty: the careful reading of the commas decides
        blanks.write_text(f"{first}\n{line.replace(',', ', ')}\n")
    assert _read_or_refuse(commas, ground_truth, options) == _read_or_refuse(blanks, ground_truth, options)
