"""Two trackers on the same ground truth: their pictures side by side, and where one is right and the other wrong."""

from __future__ import annotations

import os

import numpy as np

from ..draw.error_view import ErrorView, ViewStyle
from ..evaluation import ERRORS, MATCH, SequenceResult

DIVIDER = 4  # px of black between the two pictures (even: 4:2:0 keeps its colour)


def result_names(path_a: str, path_b: str) -> tuple[str, str]:
    """The two results files' names, as the summary keys them (whole paths where the names agree)."""
    a, b = os.path.basename(path_a), os.path.basename(path_b)
    return (a, b) if a != b else (path_a, path_b)


class PairView:
    """Tracker A's picture on the left, tracker B's on the right, of the same frame."""

    def __init__(self, a: SequenceResult, b: SequenceResult, style: ViewStyle):
        self.a, self.b = ErrorView(a, style), ErrorView(b, style)

    def error_frames(self, kinds=ERRORS) -> list[int]:
        return sorted(set(self.a.error_frames(kinds)) | set(self.b.error_frames(kinds)))

    def worst_frames(self, count: int, kinds=ERRORS) -> list[int]:
        return sorted(set(self.a.worst_frames(count, kinds)) | set(self.b.worst_frames(count, kinds)))

    def drawn_size(self, width: int, height: int) -> tuple[int, int]:
        _, drawn_height = self.a.drawn_size(width, height)
        return 2 * width + DIVIDER, drawn_height

    def draw(self, image: np.ndarray, number: int) -> tuple[np.ndarray, int]:
        left, drawn_a = self.a.draw(image, number)
        right, drawn_b = self.b.draw(image, number)
        divider = np.zeros((left.shape[0], DIVIDER, 3), np.uint8)
        return np.hstack([left, divider, right]), drawn_a + drawn_b


def _right_objects(result: SequenceResult) -> dict[int, set[int]]:
    """Per frame, the ground-truth objects matched to the track they already had (no switch)."""
    return {
        n: {e.gt_id for e in events if e.kind == MATCH and e.gt_id is not None}  # a match has both ids
        for n, events in result.events.items()
    }


def differences(a: SequenceResult, b: SequenceResult) -> dict[str, list[int]]:
    """The frames where an object one tracker gets right (matched, no switch) the other gets wrong.

    A frame can be in both lists, when each gets a different object right.
    """
    right_a, right_b = _right_objects(a), _right_objects(b)
    frames = sorted(set(right_a) | set(right_b))
    return {
        "a_right_b_wrong": [n for n in frames if right_a.get(n, set()) - right_b.get(n, set())],
        "b_right_a_wrong": [n for n in frames if right_b.get(n, set()) - right_a.get(n, set())],
    }


def track_comparison(rows_a: list[dict], rows_b: list[dict]) -> list[dict]:
    """Per ground-truth object: each tracker's coverage and switches, and which did better.

    Better is more frames matched; on a tie, fewer switches and fragmentations.
    """
    by_b = {r["gt"]: r for r in rows_b}
    out = []
    for ra in rows_a:
        rb = by_b.get(ra["gt"], {"matched": 0, "coverage": 0.0, "switches": 0, "frags": 0})
        key_a = (ra["matched"], -(ra["switches"] + ra["frags"]))
        key_b = (rb["matched"], -(rb["switches"] + rb["frags"]))
        better = "A" if key_a > key_b else "B" if key_b > key_a else "tie"
        out.append(
            {
                "gt": ra["gt"],
                "coverage_a": ra["coverage"],
                "coverage_b": rb["coverage"],
                "switches_a": ra["switches"],
                "switches_b": rb["switches"],
                "better": better,
                "first": ra.get("first", 0),
            }
        )
    return out


__all__ = ["PairView", "differences", "result_names", "track_comparison"]
