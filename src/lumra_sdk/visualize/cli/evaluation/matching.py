"""Frame-by-frame matching of tracks to ground truth, as the CLEAR-MOT metrics define it.

In each frame a ground-truth object keeps the track it had in the frame
before wherever that pair still overlaps enough (IoU >= the threshold); the
rest is settled by the assignment that maximises the total IoU. The matching
is the benchmark evaluator's (TrackEval's CLEAR) step for step, so the events
it yields add up to that evaluator's counts: matches + switches = TP,
switches = IDSW, misses = FN, false positives = FP.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.optimize import linear_sum_assignment

from .sequence import EPS, Sequence

MATCH, SWITCH, FRAG, MISS, FP = "match", "switch", "frag", "miss", "fp"


@dataclass(frozen=True)
class EventKind:
    """One kind of event: its name (CSV, summary, --only), its legend text, its colour (RGBA), and
    whether it happens at an instant (a switch, a fragmentation) rather than lasting frames (a miss).

    The picture, the legend, the timeline, the CSV, the summary and the report
    all read KINDS; a new kind is one entry here.
    """

    name: str
    legend: str
    error: bool
    color: tuple[int, int, int, int]
    instant: bool = False  # drawn as a tick on the timelines rather than a bar or a span


KINDS = (
    EventKind(MATCH, "match", False, (255, 255, 255, 255)),
    EventKind(SWITCH, "switch", True, (0, 225, 255, 255), instant=True),
    EventKind(FRAG, "fragmentation", True, (190, 110, 255, 255), instant=True),
    EventKind(MISS, "miss", True, (235, 64, 52, 255)),
    EventKind(FP, "false positive", True, (255, 214, 0, 255)),
)
KIND_BY_NAME = {k.name: k for k in KINDS}
ERRORS = tuple(k.name for k in KINDS if k.error)


@dataclass(frozen=True)
class Event:
    """What happened to one box of one frame.

    ``gt_id`` is None for a false positive, ``track_id`` None for a miss;
    ``previous_track`` is the track a switching object had before. A
    fragmentation is an event of its own beside the match or switch of the
    same box: the object is tracked again after frames without a track.
    For a miss, ``partner`` is the track whose box overlaps it most (the
    nearest one where none overlaps) and ``best_iou`` that overlap; for a
    false positive the same of the ground truth. ``onset`` is False where the
    same object (miss) or track (false positive) had the same error in the
    frame before.
    """

    frame: int
    kind: str
    gt_id: int | None
    track_id: int | None
    iou: float | None
    box: tuple[float, float, float, float]  # the track's box, or the ground truth's for a miss
    previous_track: int | None = None
    best_iou: float | None = None
    partner: int | None = None
    onset: bool = True


@dataclass
class ClearResult:
    events: dict[int, list[Event]]  # by frame number, every frame of the sequence
    res: dict  # the CLEAR fields, named as the benchmark's evaluator names them


CLEAR_INTEGER_FIELDS = ("CLR_TP", "CLR_FN", "CLR_FP", "IDSW", "MT", "PT", "ML", "Frag", "CLR_Frames")
CLEAR_FLOAT_FIELDS = ("MOTA", "MOTP", "MODA", "CLR_Re", "CLR_Pr", "MTR", "PTR", "MLR", "sMOTA", "MOTP_sum")


def _box(row) -> tuple[float, float, float, float]:
    left, top, width, height = (float(v) for v in row)
    return left, top, width, height


def _nearest(similarity: np.ndarray, boxes: np.ndarray, others: np.ndarray, ids: np.ndarray):
    """For each row of similarity: (IoU, id) of its best overlapping column, or of the nearest centre."""
    if similarity.shape[1] == 0:
        return [(None, None)] * similarity.shape[0]
    out = []
    centres = others[:, :2] + others[:, 2:] / 2
    for row, box in zip(similarity, boxes):
        best = int(np.argmax(row))
        if row[best] <= 0:
            best = int(np.argmin(np.sum((centres - (box[:2] + box[2:] / 2)) ** 2, axis=1)))
        out.append((float(row[best]), int(ids[best])))
    return out


def _unmatched_events(f, gt_rows, track_cols) -> list[Event]:
    miss_near = _nearest(f.similarity[gt_rows], f.gt_boxes[gt_rows], f.track_boxes, f.track_ids)
    fp_near = _nearest(f.similarity.T[track_cols], f.track_boxes[track_cols], f.gt_boxes, f.gt_ids)
    events = [
        Event(f.number, MISS, int(f.gt_ids[r]), None, None, _box(f.gt_boxes[r]), None, iou, who)
        for r, (iou, who) in zip(gt_rows, miss_near)
    ]
    events += [
        Event(f.number, FP, None, int(f.track_ids[c]), None, _box(f.track_boxes[c]), None, iou, who)
        for c, (iou, who) in zip(track_cols, fp_near)
    ]
    return events


def mark_onsets(events: dict[int, list[Event]]) -> dict[int, list[Event]]:
    """Marks the misses and false positives that continue the same error of the frame before."""
    from dataclasses import replace

    for number, frame_events in events.items():
        before = events.get(number - 1, ())
        missed = {e.gt_id for e in before if e.kind == MISS}
        ghosts = {e.track_id for e in before if e.kind == FP}
        events[number] = [
            replace(e, onset=False)
            if (e.kind == MISS and e.gt_id in missed) or (e.kind == FP and e.track_id in ghosts)
            else e
            for e in frame_events
        ]
    return events


def _all_unmatched(seq: Sequence) -> dict[int, list[Event]]:
    events = {}
    for f in seq.frames:
        events[f.number] = _unmatched_events(f, np.arange(len(f.gt_ids)), np.arange(len(f.track_ids)))
    return mark_onsets(events)


def clear_matching(seq: Sequence, threshold: float = 0.5) -> ClearResult:
    res: dict[str, float] = dict.fromkeys(CLEAR_INTEGER_FIELDS + CLEAR_FLOAT_FIELDS, 0)
    res["CLR_Frames"] = seq.rules.seq_length if seq.rules is not None else len(seq.frames)
    num_gt_ids = len(seq.gt_id_list)
    if seq.num_track_dets == 0 or seq.num_gt_dets == 0:
        # Nothing to match: every box is an error, and the ratios stay 0.
        res["CLR_FN"] = seq.num_gt_dets
        res["CLR_FP"] = seq.num_track_dets
        res["ML"] = num_gt_ids
        res["MLR"] = 1.0
        return ClearResult(_all_unmatched(seq), res)

    gt_id_count = np.zeros(num_gt_ids)
    gt_matched_count = np.zeros(num_gt_ids)
    gt_frag_count = np.zeros(num_gt_ids)
    # A switch is judged against the last track an object had, however long ago;
    # the matching keeps only pairs of the frame just before (a frame without
    # ground truth, or without tracks, leaves both as they were).
    prev_tracker_id = np.full(num_gt_ids, np.nan)
    prev_timestep_tracker_id = np.full(num_gt_ids, np.nan)
    events: dict[int, list[Event]] = {}
    for f, gt_idx, tr_idx in zip(seq.frames, seq.gt_index, seq.track_index):
        frame_events: list[Event] = []
        events[f.number] = frame_events
        if len(gt_idx) == 0 or len(tr_idx) == 0:
            res["CLR_FP"] += len(tr_idx)
            res["CLR_FN"] += len(gt_idx)
            gt_id_count[gt_idx] += 1
            frame_events += _unmatched_events(f, np.arange(len(gt_idx)), np.arange(len(tr_idx)))
            continue
        similarity = f.similarity
        score_mat = tr_idx[np.newaxis, :] == prev_timestep_tracker_id[gt_idx[:, np.newaxis]]
        score_mat = 1000 * score_mat + similarity
        score_mat[similarity < threshold - EPS] = 0
        match_rows, match_cols = linear_sum_assignment(-score_mat)
        matched = score_mat[match_rows, match_cols] > 0 + EPS
        match_rows, match_cols = match_rows[matched], match_cols[matched]
        matched_gt = gt_idx[match_rows]
        matched_tr = tr_idx[match_cols]

        previous = prev_tracker_id[matched_gt]
        is_switch = ~np.isnan(previous) & (matched_tr != previous)
        res["IDSW"] += int(np.sum(is_switch))

        gt_id_count[gt_idx] += 1
        gt_matched_count[matched_gt] += 1
        not_previously_tracked = np.isnan(prev_timestep_tracker_id)
        prev_tracker_id[matched_gt] = matched_tr
        prev_timestep_tracker_id[:] = np.nan
        prev_timestep_tracker_id[matched_gt] = matched_tr
        currently_tracked = ~np.isnan(prev_timestep_tracker_id)
        # Tracked again after a gap: every (re)start but the first is a fragmentation.
        fragmented = set(np.nonzero(not_previously_tracked & currently_tracked & (gt_frag_count > 0))[0])
        gt_frag_count += not_previously_tracked & currently_tracked

        num_matches = len(matched_gt)
        res["CLR_TP"] += num_matches
        res["CLR_FN"] += len(gt_idx) - num_matches
        res["CLR_FP"] += len(tr_idx) - num_matches
        if num_matches > 0:
            res["MOTP_sum"] += sum(similarity[match_rows, match_cols])

        for row, col, switch, before in zip(match_rows, match_cols, is_switch, previous):
            frame_events.append(
                Event(
                    f.number,
                    SWITCH if switch else MATCH,
                    int(f.gt_ids[row]),
                    int(f.track_ids[col]),
                    float(similarity[row, col]),
                    _box(f.track_boxes[col]),
                    int(seq.track_id_list[int(before)]) if switch else None,
                )
            )
            if gt_idx[row] in fragmented:
                frame_events.append(
                    Event(
                        f.number,
                        FRAG,
                        int(f.gt_ids[row]),
                        int(f.track_ids[col]),
                        float(similarity[row, col]),
                        _box(f.track_boxes[col]),
                    )
                )
        unmatched_gt = np.setdiff1d(np.arange(len(gt_idx)), match_rows)
        unmatched_tr = np.setdiff1d(np.arange(len(tr_idx)), match_cols)
        frame_events += _unmatched_events(f, unmatched_gt, unmatched_tr)

    tracked_ratio = gt_matched_count[gt_id_count > 0] / gt_id_count[gt_id_count > 0]
    res["MT"] = int(np.sum(tracked_ratio > 0.8))
    res["PT"] = int(np.sum(tracked_ratio >= 0.2)) - res["MT"]
    res["ML"] = num_gt_ids - res["MT"] - res["PT"]
    res["Frag"] = int(np.sum(gt_frag_count[gt_frag_count > 0] - 1))
    return ClearResult(mark_onsets(events), clear_final_fields(res))


def clear_final_fields(res: dict) -> dict:
    """The CLEAR ratios from the counts (for one sequence or several summed)."""
    num_gt_ids = res["MT"] + res["ML"] + res["PT"]
    tp, fn, fp, idsw = res["CLR_TP"], res["CLR_FN"], res["CLR_FP"], res["IDSW"]
    res["MTR"] = res["MT"] / max(1.0, num_gt_ids)
    res["MLR"] = res["ML"] / max(1.0, num_gt_ids)
    res["PTR"] = res["PT"] / max(1.0, num_gt_ids)
    res["CLR_Re"] = tp / max(1.0, tp + fn)
    res["CLR_Pr"] = tp / max(1.0, tp + fp)
    res["MODA"] = (tp - fp) / max(1.0, tp + fn)
    res["MOTA"] = (tp - fp - idsw) / max(1.0, tp + fn)
    res["MOTP"] = res["MOTP_sum"] / max(1.0, tp)
    res["sMOTA"] = (res["MOTP_sum"] - fp - idsw) / max(1.0, tp + fn)
    return res


def combine_clear(all_res: list[dict]) -> dict:
    summed = ("CLR_TP", "CLR_FN", "CLR_FP", "IDSW", "MT", "PT", "ML", "Frag", "CLR_Frames", "MOTP_sum")
    res = {name: sum(r[name] for r in all_res) for name in summed}
    return clear_final_fields(res)
