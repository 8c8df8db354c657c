"""Tracking evaluation: MOTChallenge files in, per-frame events and the benchmark's figures out."""

from __future__ import annotations

from dataclasses import dataclass

from .matching import (
    ERRORS,
    FP,
    FRAG,
    KIND_BY_NAME,
    KINDS,
    MATCH,
    MISS,
    SWITCH,
    Event,
    EventKind,
    clear_matching,
)
from .metrics import METRICS, Evaluation, table
from .sequence import BENCHMARKS, Rules, Sequence, choose_rules, prepare, read_boxes, seqinfo_length


@dataclass
class SequenceResult:
    sequence: Sequence
    events: dict[int, list[Event]]
    evaluation: Evaluation


def evaluate(
    name: str,
    gt_path: str,
    results_path: str,
    iou: float = 0.5,
    min_score: float | None = None,
    mot20: bool = False,
    benchmark: str | None = None,
    seq_length: int | None = None,
    length_from: str = "",
    drop_outside: bool = False,
) -> SequenceResult:
    """Reads one sequence's ground truth and results and evaluates them.

    ``benchmark`` names the rules (MOT15, MOT16, MOT17, MOT20; ``mot20`` is
    the older spelling of MOT20); ``seq_length`` the frames 1..N of the
    sequence, rows outside which are refused unless ``drop_outside``.
    """
    if benchmark is None and mot20:
        benchmark = "MOT20"
    gt = read_boxes(gt_path, ground_truth=True, seq_length=seq_length, drop_outside=drop_outside)
    results = read_boxes(
        results_path,
        ground_truth=False,
        min_score=min_score,
        seq_length=seq_length,
        drop_outside=drop_outside,
    )
    rules = choose_rules(gt, results, benchmark, seq_length, length_from)
    seq = prepare(name, gt, results, rules=rules)
    seq.dropped = gt.dropped + results.dropped
    matching = clear_matching(seq, iou)
    return SequenceResult(seq, matching.events, Evaluation.of(seq, matching, iou))


__all__ = [
    "BENCHMARKS",
    "Rules",
    "seqinfo_length",
    "ERRORS",
    "FRAG",
    "KINDS",
    "KIND_BY_NAME",
    "EventKind",
    "FP",
    "MATCH",
    "MISS",
    "SWITCH",
    "Event",
    "Evaluation",
    "METRICS",
    "Sequence",
    "SequenceResult",
    "evaluate",
    "table",
]
