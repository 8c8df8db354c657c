"""One sequence's ground truth and tracker boxes, read and prepared for evaluation.

The preparation follows the MOTChallenge rules as the benchmark's evaluator
(TrackEval) applies them, so that the figures computed from it are the
benchmark's own:

* Ground truth in the MOT16/17/20 layout (9 values a line: ...,mark,class,
  visibility) is evaluated for pedestrians (class 1) only. Tracker boxes that
  match (IoU >= 0.5, optimal assignment) a ground-truth box of a distractor
  class (person on vehicle, static person, distractor, reflection; in MOT20
  also non-motorised vehicle) are removed before evaluation: they count
  neither way.
* Ground-truth rows whose mark is 0 are not evaluated. In the older layout
  (MOT15: 10 values a line, the last three world coordinates) that is the
  only rule; its 8th column is no class.

What is left out is kept aside (``ignored_gt``, ``removed``) so that the view
can show it faintly.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import linear_sum_assignment

from ..errors import InputError, at
from ..read.seqinfo import SeqInfo
from ..records.text import MAX_WHOLE, number_field, plain_digits, split_values, text_lines, whole_field

EPS = np.finfo("float").eps

PEDESTRIAN = 1
DISTRACTOR_CLASSES = (2, 7, 8, 12)
MOT20_DISTRACTOR_CLASSES = DISTRACTOR_CLASSES + (6,)
VALID_CLASSES = range(1, 14)
# The threshold of the distractor matching is the benchmark's, whatever --iou says.
DISTRACTOR_IOU = 0.5

GT_COLUMNS_WITH_CLASSES = 9
BENCHMARKS = ("MOT15", "MOT16", "MOT17", "MOT20")


@dataclass(frozen=True)
class Rules:
    """The benchmark whose preparation applies, and how it was chosen (printed and in the summary).

    MOT15 evaluates every ground-truth row not marked 0; MOT16 and MOT17 also
    keep pedestrians only and remove tracker boxes on distractors; MOT20 adds
    one distractor class. Nothing is inferred from a path: without
    ``--benchmark`` the ground truth's layout decides between MOT15 (10
    values a line) and MOT17 (9 values, the evaluator's own default).
    """

    benchmark: str
    chosen_by: str  # "--benchmark" or "the ground truth's layout"
    seq_length: int = 0
    length_from: str = ""  # "--seq-length", "seqinfo.ini" or "the last frame the files name"

    @property
    def uses_classes(self) -> bool:
        return self.benchmark != "MOT15"

    @property
    def distractors(self) -> tuple[int, ...]:
        return MOT20_DISTRACTOR_CLASSES if self.benchmark == "MOT20" else DISTRACTOR_CLASSES

    def describe(self) -> str:
        return (
            f"rules: {self.benchmark} (chosen by {self.chosen_by}); "
            f"sequence length {self.seq_length} (from {self.length_from})"
        )

    def as_dict(self) -> dict:
        return {
            "benchmark": self.benchmark,
            "benchmark_from": self.chosen_by,
            "seq_length": self.seq_length,
            "seq_length_from": self.length_from,
        }


def seqinfo_length(folder) -> int | None:
    """seqLength of FOLDER/seqinfo.ini, when there is one that names it."""
    info = SeqInfo.in_folder(folder)
    return info.number("seqLength", required=False) if info is not None else None


@dataclass
class Rows:
    """The boxes of one frame of one file, in file order."""

    ids: np.ndarray  # int64
    boxes: np.ndarray  # (n, 4) float64, left, top, width, height
    marks: np.ndarray  # int64; 1 where a file has no mark column
    classes: np.ndarray  # int64; 1 where a file has no class column
    scores: np.ndarray  # float64; -1 where none

    @staticmethod
    def empty() -> Rows:
        return Rows(
            np.empty(0, np.int64),
            np.empty((0, 4)),
            np.empty(0, np.int64),
            np.empty(0, np.int64),
            np.empty(0),
        )


@dataclass
class TrackFile:
    path: str
    frames: dict[int, Rows]
    has_classes: bool  # a ground-truth file in the layout with a class column
    dropped: int = 0  # rows outside the sequence, left out by request
    last_frame: int = 0


def _check_mark(text: str, where: str) -> None:
    """A ground-truth mark (0: not evaluated): a score (0.93) or "no score" (-1) there shows results."""
    value = number_field(text, "mark", where)
    if value < 0 or not value.is_integer():
        raise InputError(
            f"{where}: reads as tracking results, not ground truth (a score of {text!r} where ground "
            "truth has a 0 or 1 mark): were GT and RESULTS swapped? the order is SOURCE GT RESULTS"
        )


def _plain_row(text: str, ground_truth: bool, first_count: int):
    """A comma-separated line's (frame, id, box, mark, class, score) when every value it uses is
    plainly valid, else None: the quick reading of the common line, which accepts only what the
    careful reading in read_boxes accepts, with the same values, and leaves everything else to it."""
    values = text.split(",")
    if values[-1] == "":  # a trailing comma
        values.pop()
    count = len(values)
    with_classes = ground_truth and first_count == GT_COLUMNS_WITH_CLASSES
    if count < 6 or (with_classes and count != GT_COLUMNS_WITH_CLASSES):
        return None
    used = values[: GT_COLUMNS_WITH_CLASSES if with_classes else 7]  # the rest is never read
    if not all(map(plain_digits, used)):
        return None
    try:
        nums = list(map(float, used))
    except ValueError:
        return None
    if not all(map(math.isfinite, nums)):
        return None
    frame, track_id, _, _, width, height = nums[:6]
    if not (
        frame.is_integer()
        and 0 <= frame <= MAX_WHOLE
        and track_id.is_integer()
        and 0 <= track_id <= MAX_WHOLE
        and width >= 0
        and height >= 0
    ):
        return None
    mark, class_id, score = 1, PEDESTRIAN, -1.0
    if ground_truth:
        if count > 6:
            if not (nums[6].is_integer() and 0 <= nums[6] <= MAX_WHOLE):
                return None
            mark = int(nums[6])
        if with_classes:
            class_id = int(nums[7]) if nums[7].is_integer() else 0
            if class_id not in VALID_CLASSES or not 0 <= nums[8] <= 1:
                return None
    elif count > 6:
        score = nums[6]
    return int(frame), int(track_id), nums[2:6], mark, class_id, score


def read_boxes(
    path,
    ground_truth: bool,
    min_score: float | None = None,
    seq_length: int | None = None,
    drop_outside: bool = False,
) -> TrackFile:
    """A MOTChallenge text file, grouped by frame.

    Accepts what ``lumra-viz tracks`` accepts (commas or white space, '#'
    comments, blank lines). Every box needs an id of 0 or more, once per frame.
    A frame before 1 or after ``seq_length`` is refused, as the benchmark's
    evaluator refuses it, unless ``drop_outside`` leaves such rows out.
    """
    dropped = 0
    last_frame = 0
    raw: dict[int, list] = {}
    seen: dict[tuple[int, int], int] = {}
    first_count = None
    first_line = 0
    for number, text in text_lines(path):
        text = text.strip()
        if not text or text.startswith("#"):
            continue
        row = _plain_row(text, ground_truth, first_count) if first_count is not None and "," in text else None
        if row is not None:
            frame, track_id, box, mark, class_id, score = row
            inside = frame >= 1 and (seq_length is None or frame <= seq_length)
            kept = ground_truth or min_score is None or score == -1 or score >= min_score
            first = seen.setdefault((frame, track_id), number) if inside and kept else number
            if inside and kept and first == number:
                last_frame = max(last_frame, frame)
                raw.setdefault(frame, []).append((track_id, box, mark, class_id, score))
                continue
            # left out, refused or met twice: the careful reading below says so
        where = at(path, number)
        values = split_values(text)
        if len(values) < 6:
            raise InputError(f"{where}: expected at least 6 comma-separated values, got {len(values)}")
        if first_count is None:
            first_count, first_line = len(values), number
        frame = whole_field(values[0], "frame", where, minimum=0)
        if frame < 1 or (seq_length is not None and frame > seq_length):
            if drop_outside:
                dropped += 1
                continue
            span = f"frames 1 to {seq_length}" if seq_length is not None else "frames start at 1"
            raise InputError(
                f"{where}: frame {frame} is outside the sequence ({span}); --drop-outside leaves such rows out"
            )
        last_frame = max(last_frame, frame)
        track_id = whole_field(values[1], "id", where)
        if track_id < 0:
            what = "ground truth" if ground_truth else "tracking results"
            raise InputError(f"{where}: id must be 0 or more in {what}, got {values[1]!r}")
        box = [
            number_field(values[i], c, where)
            for i, c in zip(range(2, 6), ("bb_left", "bb_top", "bb_width", "bb_height"))
        ]
        for value, column, text_value in ((box[2], "bb_width", values[4]), (box[3], "bb_height", values[5])):
            if value < 0:
                raise InputError(f"{where}: {column} must not be negative, got {text_value!r}")
        mark, class_id, score = 1, PEDESTRIAN, -1.0
        if ground_truth:
            if first_count == GT_COLUMNS_WITH_CLASSES and len(values) != GT_COLUMNS_WITH_CLASSES:
                raise InputError(
                    f"{where}: expected 9 comma-separated values (frame,id,bb_left,bb_top,bb_width,"
                    f"bb_height,mark,class,visibility) as on line {first_line}, got {len(values)}"
                )
            if len(values) > 6:
                if first_count != GT_COLUMNS_WITH_CLASSES:
                    _check_mark(values[6], where)
                mark = whole_field(values[6], "mark", where)
            if first_count == GT_COLUMNS_WITH_CLASSES:
                class_id = whole_field(values[7], "class", where)
                if class_id not in VALID_CLASSES:
                    raise InputError(
                        f"{where}: class must be a MOTChallenge class 1 to 13, got {values[7]!r}"
                    )
                visibility = number_field(values[8], "visibility", where)
                if not 0 <= visibility <= 1:
                    raise InputError(f"{where}: visibility must be from 0 to 1, got {values[8]!r}")
        elif len(values) > 6:
            score = number_field(values[6], "conf", where)
            if min_score is not None and score != -1 and score < min_score:
                continue
        first = seen.setdefault((frame, track_id), number)
        if first != number:
            raise InputError(f"{where}: id {track_id} appears twice in frame {frame} (first on line {first})")
        raw.setdefault(frame, []).append((track_id, box, mark, class_id, score))
    frames = {}
    for frame, rows in raw.items():
        ids, boxes, marks, classes, scores = zip(*rows)
        frames[frame] = Rows(
            np.array(ids, np.int64),
            np.array(boxes, float).reshape(-1, 4),
            np.array(marks, np.int64),
            np.array(classes, np.int64),
            np.array(scores, float),
        )
    return TrackFile(
        str(path), frames, ground_truth and first_count == GT_COLUMNS_WITH_CLASSES, dropped, last_frame
    )


def box_ious(boxes1: np.ndarray, boxes2: np.ndarray) -> np.ndarray:
    """IoU of every pair of left, top, width, height boxes (rows: boxes1).

    Computed in the same steps as the benchmark's evaluator, so that equal
    inputs give bit-equal similarities and so the same assignments.
    """
    b1 = boxes1.copy()
    b2 = boxes2.copy()
    b1[:, 2] += b1[:, 0]
    b1[:, 3] += b1[:, 1]
    b2[:, 2] += b2[:, 0]
    b2[:, 3] += b2[:, 1]
    min_ = np.minimum(b1[:, np.newaxis, :], b2[np.newaxis, :, :])
    max_ = np.maximum(b1[:, np.newaxis, :], b2[np.newaxis, :, :])
    intersection = np.maximum(min_[..., 2] - max_[..., 0], 0) * np.maximum(min_[..., 3] - max_[..., 1], 0)
    area1 = (b1[..., 2] - b1[..., 0]) * (b1[..., 3] - b1[..., 1])
    area2 = (b2[..., 2] - b2[..., 0]) * (b2[..., 3] - b2[..., 1])
    union = area1[:, np.newaxis] + area2[np.newaxis, :] - intersection
    intersection[area1 <= 0 + EPS, :] = 0
    intersection[:, area2 <= 0 + EPS] = 0
    intersection[union <= 0 + EPS] = 0
    union[union <= 0 + EPS] = 1
    return intersection / union


@dataclass
class FrameBoxes:
    """One frame after preparation: what is evaluated and what is not."""

    number: int
    gt_ids: np.ndarray
    gt_boxes: np.ndarray
    track_ids: np.ndarray
    track_boxes: np.ndarray
    similarity: np.ndarray  # (ground truth, tracks) IoU
    ignored_gt: np.ndarray = field(default_factory=lambda: np.empty((0, 4)))  # boxes not evaluated
    ignored_gt_ids: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    removed: np.ndarray = field(default_factory=lambda: np.empty((0, 4)))  # tracker boxes on distractors
    removed_ids: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))


@dataclass
class Sequence:
    """A sequence ready for evaluation, frames in order.

    ``gt_index`` and ``track_index`` hold, per frame, the ids renumbered
    0, 1, ... over the whole sequence, as the metrics index their tables.
    """

    name: str
    frames: list[FrameBoxes]
    gt_id_list: np.ndarray
    track_id_list: np.ndarray
    gt_index: list[np.ndarray]
    track_index: list[np.ndarray]
    rules: Rules
    dropped: int = 0  # rows outside the sequence that --drop-outside left out

    @property
    def num_gt_dets(self) -> int:
        return sum(len(f.gt_ids) for f in self.frames)

    @property
    def num_track_dets(self) -> int:
        return sum(len(f.track_ids) for f in self.frames)


def choose_rules(
    gt: TrackFile, tracks: TrackFile, benchmark: str | None, seq_length: int | None, length_from: str = ""
) -> Rules:
    """The rules stated, or the ones the ground truth's layout implies; refuses a layout they cannot use."""
    if benchmark is None:
        benchmark, chosen_by = ("MOT17" if gt.has_classes else "MOT15"), "the ground truth's layout"
    else:
        chosen_by = "--benchmark"
        if benchmark not in BENCHMARKS:
            raise InputError(f"--benchmark: expected one of {', '.join(BENCHMARKS)}, got {benchmark!r}")
        if benchmark != "MOT15" and not gt.has_classes and gt.frames:
            raise InputError(
                f"{gt.path}: {benchmark} rules need the 9-value ground truth (frame,id,bb_left,bb_top,"
                "bb_width,bb_height,mark,class,visibility); for this layout use --benchmark MOT15"
            )
    if seq_length is None:
        seq_length = max(gt.last_frame, tracks.last_frame)
        length_from = "the last frame the files name"
    return Rules(benchmark, chosen_by, seq_length, length_from or "--seq-length")


def prepare(
    name: str, gt: TrackFile, tracks: TrackFile, mot20: bool = False, rules: Rules | None = None
) -> Sequence:
    """Applies the benchmark's preparation to every frame that either file names."""
    if rules is None:
        rules = choose_rules(gt, tracks, "MOT20" if mot20 else None, None)
    distractors = rules.distractors
    use_classes = rules.uses_classes and gt.has_classes
    frames = []
    for number in sorted(set(gt.frames) | set(tracks.frames)):
        g = gt.frames.get(number) or Rows.empty()
        t = tracks.frames.get(number) or Rows.empty()
        similarity = box_ious(g.boxes, t.boxes)
        remove = np.array([], int)
        if use_classes and len(g.ids) and len(t.ids):
            scores = similarity.copy()
            scores[scores < DISTRACTOR_IOU - EPS] = 0
            rows, cols = linear_sum_assignment(-scores)
            matched = scores[rows, cols] > 0 + EPS
            rows, cols = rows[matched], cols[matched]
            remove = cols[np.isin(g.classes[rows], distractors)]
        keep_t = np.ones(len(t.ids), bool)
        keep_t[remove] = False
        keep_g = g.marks != 0
        if use_classes:
            keep_g &= g.classes == PEDESTRIAN
        frames.append(
            FrameBoxes(
                number,
                g.ids[keep_g],
                g.boxes[keep_g],
                t.ids[keep_t],
                t.boxes[keep_t],
                similarity[keep_g][:, keep_t],
                g.boxes[~keep_g],
                g.ids[~keep_g],
                t.boxes[~keep_t],
                t.ids[~keep_t],
            )
        )
    gt_list = np.unique(np.concatenate([f.gt_ids for f in frames])) if frames else np.empty(0, np.int64)
    track_list = np.unique(np.concatenate([f.track_ids for f in frames])) if frames else np.empty(0, np.int64)
    return Sequence(
        name,
        frames,
        gt_list.astype(np.int64),
        track_list.astype(np.int64),
        [np.searchsorted(gt_list, f.gt_ids) for f in frames],
        [np.searchsorted(track_list, f.track_ids) for f in frames],
        rules,
    )
