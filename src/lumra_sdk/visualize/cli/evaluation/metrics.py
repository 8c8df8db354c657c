"""The identity (IDF1) and HOTA figures, and the summary that the command reports.

Computed as the benchmark's evaluator (TrackEval) computes them, field for
field, so that per sequence and combined over a benchmark the figures are
the ones the benchmark publishes.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from scipy.optimize import linear_sum_assignment

from .matching import ClearResult, combine_clear
from .sequence import EPS, Sequence

HOTA_ALPHAS = np.arange(0.05, 0.99, 0.05)


# -- identity ---------------------------------------------------------------


def _identity_final(res: dict) -> dict:
    tp, fn, fp = res["IDTP"], res["IDFN"], res["IDFP"]
    res["IDR"] = tp / max(1.0, tp + fn)
    res["IDP"] = tp / max(1.0, tp + fp)
    res["IDF1"] = tp / max(1.0, tp + 0.5 * fp + 0.5 * fn)
    return res


def identity(seq: Sequence, threshold: float = 0.5) -> dict:
    """IDTP/IDFN/IDFP from the one-to-one assignment of whole tracks to whole objects."""
    res: dict[str, Any] = {"IDTP": 0, "IDFN": 0, "IDFP": 0, "IDR": 0, "IDP": 0, "IDF1": 0}
    if seq.num_track_dets == 0:
        res["IDFN"] = seq.num_gt_dets
        return res
    if seq.num_gt_dets == 0:
        res["IDFP"] = seq.num_track_dets
        return res
    num_gt, num_tr = len(seq.gt_id_list), len(seq.track_id_list)
    potential = np.zeros((num_gt, num_tr))
    gt_count = np.zeros(num_gt)
    tr_count = np.zeros(num_tr)
    for f, gt_idx, tr_idx in zip(seq.frames, seq.gt_index, seq.track_index):
        rows, cols = np.nonzero(f.similarity >= threshold)
        potential[gt_idx[rows], tr_idx[cols]] += 1
        gt_count[gt_idx] += 1
        tr_count[tr_idx] += 1
    size = num_gt + num_tr
    fp_mat = np.zeros((size, size))
    fn_mat = np.zeros((size, size))
    fp_mat[num_gt:, :num_tr] = 1e10
    fn_mat[:num_gt, num_tr:] = 1e10
    for g in range(num_gt):
        fn_mat[g, :num_tr] = gt_count[g]
        fn_mat[g, num_tr + g] = gt_count[g]
    for t in range(num_tr):
        fp_mat[:num_gt, t] = tr_count[t]
        fp_mat[t + num_gt, t] = tr_count[t]
    fn_mat[:num_gt, :num_tr] -= potential
    fp_mat[:num_gt, :num_tr] -= potential
    rows, cols = linear_sum_assignment(fn_mat + fp_mat)
    # Which track each object is paired with (pairs that share at least one frame).
    paired = (rows < num_gt) & (cols < num_tr)
    res["assignment"] = {
        int(seq.gt_id_list[r]): int(seq.track_id_list[c])
        for r, c in zip(rows[paired], cols[paired])
        if potential[r, c] > 0
    }
    res["IDFN"] = int(fn_mat[rows, cols].sum().astype(int))
    res["IDFP"] = int(fp_mat[rows, cols].sum().astype(int))
    res["IDTP"] = int((gt_count.sum() - res["IDFN"]).astype(int))
    return _identity_final(res)


def combine_identity(all_res: list[dict]) -> dict:
    return _identity_final({k: sum(r[k] for r in all_res) for k in ("IDTP", "IDFN", "IDFP")})


# -- HOTA -------------------------------------------------------------------


def _hota_final(res: dict) -> dict:
    tp, fn, fp = res["HOTA_TP"], res["HOTA_FN"], res["HOTA_FP"]
    res["DetRe"] = tp / np.maximum(1, tp + fn)
    res["DetPr"] = tp / np.maximum(1, tp + fp)
    res["DetA"] = tp / np.maximum(1, tp + fn + fp)
    res["HOTA"] = np.sqrt(res["DetA"] * res["AssA"])
    return res


def hota(seq: Sequence) -> dict:
    """HOTA and its parts at each localisation threshold 0.05, 0.10, ... 0.95."""
    n = len(HOTA_ALPHAS)
    names = (
        "HOTA_TP",
        "HOTA_FN",
        "HOTA_FP",
        "HOTA",
        "DetA",
        "AssA",
        "DetRe",
        "DetPr",
        "AssRe",
        "AssPr",
        "LocA",
    )
    res = {name: np.zeros(n) for name in names}
    if seq.num_track_dets == 0:
        res["HOTA_FN"] = seq.num_gt_dets * np.ones(n)
        res["LocA"] = np.ones(n)
        return res
    if seq.num_gt_dets == 0:
        res["HOTA_FP"] = seq.num_track_dets * np.ones(n)
        res["LocA"] = np.ones(n)
        return res

    num_gt, num_tr = len(seq.gt_id_list), len(seq.track_id_list)
    potential = np.zeros((num_gt, num_tr))
    gt_count = np.zeros((num_gt, 1))
    tr_count = np.zeros((1, num_tr))
    for f, gt_idx, tr_idx in zip(seq.frames, seq.gt_index, seq.track_index):
        similarity = f.similarity
        denom = similarity.sum(0)[np.newaxis, :] + similarity.sum(1)[:, np.newaxis] - similarity
        sim_iou = np.zeros_like(similarity)
        mask = denom > 0 + EPS
        sim_iou[mask] = similarity[mask] / denom[mask]
        potential[gt_idx[:, np.newaxis], tr_idx[np.newaxis, :]] += sim_iou
        gt_count[gt_idx] += 1
        tr_count[0, tr_idx] += 1

    global_alignment = potential / (gt_count + tr_count - potential)
    matches_counts = [np.zeros_like(potential) for _ in HOTA_ALPHAS]
    for f, gt_idx, tr_idx in zip(seq.frames, seq.gt_index, seq.track_index):
        if len(gt_idx) == 0:
            res["HOTA_FP"] += len(tr_idx)
            continue
        if len(tr_idx) == 0:
            res["HOTA_FN"] += len(gt_idx)
            continue
        similarity = f.similarity
        score_mat = global_alignment[gt_idx[:, np.newaxis], tr_idx[np.newaxis, :]] * similarity
        match_rows, match_cols = linear_sum_assignment(-score_mat)
        for a, alpha in enumerate(HOTA_ALPHAS):
            ok = similarity[match_rows, match_cols] >= alpha - EPS
            rows, cols = match_rows[ok], match_cols[ok]
            num_matches = len(rows)
            res["HOTA_TP"][a] += num_matches
            res["HOTA_FN"][a] += len(gt_idx) - num_matches
            res["HOTA_FP"][a] += len(tr_idx) - num_matches
            if num_matches > 0:
                res["LocA"][a] += sum(similarity[rows, cols])
                matches_counts[a][gt_idx[rows], tr_idx[cols]] += 1

    for a in range(n):
        matches = matches_counts[a]
        tp = np.maximum(1, res["HOTA_TP"][a])
        ass_a = matches / np.maximum(1, gt_count + tr_count - matches)
        res["AssA"][a] = np.sum(matches * ass_a) / tp
        res["AssRe"][a] = np.sum(matches * (matches / np.maximum(1, gt_count))) / tp
        res["AssPr"][a] = np.sum(matches * (matches / np.maximum(1, tr_count))) / tp
    res["LocA"] = np.maximum(1e-10, res["LocA"]) / np.maximum(1e-10, res["HOTA_TP"])
    return _hota_final(res)


def combine_hota(all_res: list[dict]) -> dict:
    res = {k: sum(r[k] for r in all_res) for k in ("HOTA_TP", "HOTA_FN", "HOTA_FP")}
    weight = np.maximum(1.0, res["HOTA_TP"])
    for name in ("AssRe", "AssPr", "AssA"):
        res[name] = sum(r[name] * r["HOTA_TP"] for r in all_res) / weight
    loca = sum(r["LocA"] * r["HOTA_TP"] for r in all_res)
    res["LocA"] = np.maximum(1e-10, loca) / np.maximum(1e-10, res["HOTA_TP"])
    return _hota_final(res)


# -- the summary ------------------------------------------------------------


class Evaluation:
    """The figures of one sequence, or of several combined."""

    def __init__(self, clear: dict, ident: dict, hota_res: dict):
        self.clear = clear
        self.identity = ident
        self.hota = hota_res

    @classmethod
    def of(cls, seq: Sequence, matching: ClearResult, threshold: float) -> Evaluation:
        return cls(matching.res, identity(seq, threshold), hota(seq))

    @classmethod
    def combined(cls, parts: list[Evaluation]) -> Evaluation:
        return cls(
            combine_clear([p.clear for p in parts]),
            combine_identity([p.identity for p in parts]),
            combine_hota([p.hota for p in parts]),
        )

    def figures(self) -> dict:
        """The headline figures of METRICS: ratios as fractions, counts as integers.

        HOTA and its parts are averaged over the localisation thresholds, as
        the benchmark reports them.
        """
        families = {"CLEAR": self.clear, "Identity": self.identity, "HOTA": self.hota}
        out = {}
        for m in METRICS:
            value = families[m.family][m.field]
            if m.family == "HOTA":
                out[m.name] = float(np.mean(value))
            else:
                out[m.name] = int(value) if m.count else float(value)
        return out

    def per_alpha(self) -> dict:
        """HOTA, DetA and AssA (and the other HOTA parts) at each threshold alpha, as plotted."""
        out = {"alpha": [round(float(a), 2) for a in HOTA_ALPHAS]}
        for m in METRICS:
            if m.family == "HOTA":
                out[m.name] = [float(v) for v in self.hota[m.field]]
        return out


@dataclass(frozen=True)
class Metric:
    """One figure: its name in the summary, where it is computed, and how it is shown."""

    name: str
    family: str  # "HOTA", "CLEAR" or "Identity"
    field: str  # the name its family's result gives it
    count: bool = False  # a whole number; else a ratio shown as a percentage
    title: str = ""


# Every figure the command reports, in the order of the report and the summary.
METRICS = (
    Metric("HOTA", "HOTA", "HOTA", title="higher order tracking accuracy"),
    Metric("DetA", "HOTA", "DetA", title="detection accuracy"),
    Metric("AssA", "HOTA", "AssA", title="association accuracy"),
    Metric("DetRe", "HOTA", "DetRe", title="detection recall"),
    Metric("DetPr", "HOTA", "DetPr", title="detection precision"),
    Metric("AssRe", "HOTA", "AssRe", title="association recall"),
    Metric("AssPr", "HOTA", "AssPr", title="association precision"),
    Metric("LocA", "HOTA", "LocA", title="localisation accuracy"),
    Metric("MOTA", "CLEAR", "MOTA", title="multiple object tracking accuracy"),
    Metric("MOTP", "CLEAR", "MOTP", title="multiple object tracking precision"),
    Metric("IDF1", "Identity", "IDF1", title="identity F1"),
    Metric("IDP", "Identity", "IDP", title="identity precision"),
    Metric("IDR", "Identity", "IDR", title="identity recall"),
    Metric("TP", "CLEAR", "CLR_TP", count=True, title="true positives"),
    Metric("FP", "CLEAR", "CLR_FP", count=True, title="false positives"),
    Metric("FN", "CLEAR", "CLR_FN", count=True, title="misses"),
    Metric("IDSW", "CLEAR", "IDSW", count=True, title="identity switches"),
    Metric("Frag", "CLEAR", "Frag", count=True, title="fragmentations"),
    Metric("MT", "CLEAR", "MT", count=True, title="mostly tracked"),
    Metric("PT", "CLEAR", "PT", count=True, title="partly tracked"),
    Metric("ML", "CLEAR", "ML", count=True, title="mostly lost"),
    Metric("IDTP", "Identity", "IDTP", count=True, title="identity true positives"),
    Metric("IDFP", "Identity", "IDFP", count=True, title="identity false positives"),
    Metric("IDFN", "Identity", "IDFN", count=True, title="identity false negatives"),
)
METRIC_BY_NAME = {m.name: m for m in METRICS}
TABLE_COLUMNS = ("MOTA", "MOTP", "IDF1", "HOTA", "FP", "FN", "IDSW", "MT", "ML", "Frag")
PERCENT = {name for name in TABLE_COLUMNS if not METRIC_BY_NAME[name].count}


def table(rows: list[tuple[str, dict]]) -> str:
    """A short fixed-width table: one line per sequence (percentages and counts)."""
    name_width = max([len("sequence")] + [len(n) for n, _ in rows])
    header = f"{'sequence':<{name_width}}" + "".join(f"{c:>8}" for c in TABLE_COLUMNS)
    lines = [header]
    for name, fig in rows:
        cells = [f"{100 * fig[c]:8.1f}" if c in PERCENT else f"{fig[c]:8d}" for c in TABLE_COLUMNS]
        lines.append(f"{name:<{name_width}}" + "".join(cells))
    return "\n".join(lines)
