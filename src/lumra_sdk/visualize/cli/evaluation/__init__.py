"""Tracking evaluation: MOTChallenge files in, per-frame events and the benchmark's figures out."""

from __future__ import annotations

from dataclasses import dataclass

from .matching import ERRORS, FP, MATCH, MISS, SWITCH, Event, clear_matching
from .metrics import Evaluation, table
from .sequence import Sequence, prepare, read_boxes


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
) -> SequenceResult:
    """Reads one sequence's ground truth and results and evaluates them."""
    gt = read_boxes(gt_path, ground_truth=True)
    results = read_boxes(results_path, ground_truth=False, min_score=min_score)
    seq = prepare(name, gt, results, mot20=mot20)
    matching = clear_matching(seq, iou)
    return SequenceResult(seq, matching.events, Evaluation.of(seq, matching, iou))


__all__ = [
    "ERRORS",
    "FP",
    "MATCH",
    "MISS",
    "SWITCH",
    "Event",
    "Evaluation",
    "Sequence",
    "SequenceResult",
    "evaluate",
    "table",
]
