"""The error report: static pages a browser opens offline (index.html), with the error video.

Everything a page needs is in it (styles, script, data, the alpha plot and
the timeline as inline SVG) or beside it (the H.264 video), so it works
from file:// and from any static server, with no network. Every element that
points at a frame carries ``data-frame`` (1-based, as in the MOT files), and
a click on it seeks ``<video id="error-video">`` to that frame; every figure's
cell carries ``data-metric`` and ``data-value``, the summary's exact value.

The report is written into a temporary folder beside DIR and renamed into
place, so DIR is never left half written.
"""

from __future__ import annotations

import html
import json
import os
import shutil
from dataclasses import dataclass, field

from ..errors import InputError, OutputError
from ..evaluation import KINDS, METRICS, SequenceResult
from ..evaluation.matching import FRAG, MATCH, MISS, SWITCH

VIDEO_NAME = "error-video.mp4"
EVENT_ROWS_LIMIT = 5000  # the events listed on a page; the CSV has them all


@dataclass
class SequencePage:
    """What one sequence's page shows."""

    name: str
    result: SequenceResult
    figures: dict
    video: str | None  # the H.264 file to put beside the page
    fps: float
    frames_in_video: list[int]  # the frame numbers the video holds, in order
    worst: list[int] = field(default_factory=list)
    compare: tuple[str, SequenceResult, dict] | None = None  # (name, result, figures) of tracker B
    names: tuple[str, str] | None = None  # the two results files' names, with compare


def per_track(result: SequenceResult) -> list[dict]:
    """One row per ground-truth object: presence, coverage, tracks, the IDF1 partner, switches, frags."""
    rows: dict[int, dict] = {}
    for number in sorted(result.events):
        for e in result.events[number]:
            if e.gt_id is None:
                continue
            row = rows.setdefault(
                e.gt_id,
                {"gt": e.gt_id, "present": 0, "matched": 0, "tracks": set(), "switches": 0, "frags": 0},
            )
            if e.kind == FRAG:
                row["frags"] += 1
                continue
            row["present"] += 1
            row.setdefault("first", number)
            row["last"] = number
            if e.kind in (MATCH, SWITCH):
                row["matched"] += 1
                row["tracks"].add(e.track_id)
            if e.kind == SWITCH:
                row["switches"] += 1
    assignment = result.evaluation.identity.get("assignment", {})
    out = []
    for gt_id in sorted(rows):
        row = rows[gt_id]
        row["coverage"] = row["matched"] / row["present"] if row["present"] else 0.0
        row["tracks"] = sorted(row["tracks"])
        row["idf1_track"] = assignment.get(gt_id)
        out.append(row)
    return out


# -- HTML pieces ------------------------------------------------------------------


def _e(text) -> str:
    return html.escape(str(text), quote=True)


def _value_text(name: str, value) -> str:
    metric = next(m for m in METRICS if m.name == name)
    return str(value) if metric.count else f"{100 * value:.1f}"


def figures_table(columns: list[tuple[str, dict]], table_id: str = "figures") -> str:
    """Rows of METRICS, a column per (name, figures); each cell data-metric and data-value."""
    head = "".join(f"<th>{_e(name)}</th>" for name, _ in columns)
    rows = []
    for m in METRICS:
        cells = "".join(
            f'<td data-metric="{m.name}" data-source="{_e(name)}" data-value="{_e(json.dumps(fig[m.name]))}">'
            f"{_value_text(m.name, fig[m.name])}</td>"
            for name, fig in columns
        )
        unit = "" if m.count else " %"
        rows.append(f'<tr><th scope="row" title="{_e(m.title)}">{m.name}{unit}</th>{cells}</tr>')
    return (
        f'<table id="{table_id}" class="figures"><thead><tr><th>figure</th>{head}</tr></thead>'
        f"<tbody>{''.join(rows)}</tbody></table>"
    )


def alpha_plot(per_alpha: dict, width: int = 420, height: int = 260) -> str:
    """HOTA, DetA and AssA against the threshold alpha, as an inline SVG."""
    left, right, top, bottom = 40, 10, 10, 30
    w, h = width - left - right, height - top - bottom
    alphas = per_alpha["alpha"]

    def x(a):
        return left + (a - 0.05) / 0.9 * w

    def y(v):
        return top + (1 - v) * h

    parts = [
        f'<svg id="alpha-plot" viewBox="0 0 {width} {height}" role="img" '
        'aria-label="HOTA, DetA and AssA against alpha">'
    ]
    for tick in (0, 0.25, 0.5, 0.75, 1):
        parts.append(
            f'<line class="grid" x1="{left}" x2="{left + w}" y1="{y(tick):.1f}" y2="{y(tick):.1f}"/>'
        )
        parts.append(f'<text x="{left - 4}" y="{y(tick) + 4:.1f}" text-anchor="end">{tick:g}</text>')
    for a in (0.05, 0.25, 0.5, 0.75, 0.95):
        parts.append(f'<text x="{x(a):.1f}" y="{top + h + 16}" text-anchor="middle">{a:g}</text>')
    parts.append(f'<text x="{left + w / 2}" y="{height - 2}" text-anchor="middle">α</text>')
    for name, css in (("HOTA", "hota"), ("DetA", "deta"), ("AssA", "assa")):
        points = " ".join(f"{x(a):.1f},{y(v):.1f}" for a, v in zip(alphas, per_alpha[name]))
        parts.append(f'<polyline class="{css}" data-series="{name}" points="{points}"/>')
    legend_y = top + 12
    for i, (name, css) in enumerate((("HOTA", "hota"), ("DetA", "deta"), ("AssA", "assa"))):
        lx = left + w - 150 + i * 50
        parts.append(f'<line class="{css}" x1="{lx}" x2="{lx + 14}" y1="{legend_y}" y2="{legend_y}"/>')
        parts.append(f'<text x="{lx + 17}" y="{legend_y + 4}">{name}</text>')
    parts.append("</svg>")
    return "".join(parts)


def timeline(result: SequenceResult, first: int, last: int, width: int = 1000) -> str:
    """The error events of the whole sequence, one lane per kind; every mark a data-frame."""
    lanes = [k for k in KINDS if k.error]
    lane, label = 16, 90
    height = lane * len(lanes) + 4
    span = max(1, last - first + 1)
    scale = (width - label) / span
    parts = [
        f'<svg id="timeline" viewBox="0 0 {width} {height}" preserveAspectRatio="none" role="img" '
        'aria-label="timeline of the errors">'
    ]
    for i, kind in enumerate(lanes):
        y = 2 + i * lane
        parts.append(f'<text x="2" y="{y + 12}" class="lane">{kind.legend}</text>')
        frames = sorted({n for n, events in result.events.items() for e in events if e.kind == kind.name})
        r, g, b, _ = kind.color
        for n in frames:
            x = label + (n - first) * scale
            parts.append(
                f'<rect class="mark" data-kind="{kind.name}" data-frame="{n}" x="{x:.2f}" y="{y}" '
                f'width="{max(2.0, scale):.2f}" height="{lane - 3}" fill="rgb({r},{g},{b})">'
                f"<title>{kind.legend}, frame {n}</title></rect>"
            )
    parts.append(f'<rect id="playhead" x="{label}" y="0" width="2" height="{height}"/>')
    parts.append("</svg>")
    return "".join(parts)


def tracks_table(rows: list[dict]) -> str:
    head = (
        ("gt", "gt id", "number"),
        ("present", "frames present", "number"),
        ("coverage", "coverage %", "number"),
        ("tracks", "matched tracks", "text"),
        ("idf1", "IDF1 track", "number"),
        ("switches", "switches", "number"),
        ("frags", "fragmentations", "number"),
        ("first", "first frame", "number"),
        ("last", "last frame", "number"),
    )
    ths = "".join(
        f'<th data-key="{key}" data-type="{kind}" tabindex="0" role="button">{text}</th>'
        for key, text, kind in head
    )
    body = []
    for r in rows:
        idf1 = "" if r["idf1_track"] is None else r["idf1_track"]
        body.append(
            f'<tr data-gt="{r["gt"]}"><td data-sort="{r["gt"]}">{r["gt"]}</td>'
            f'<td data-sort="{r["present"]}">{r["present"]}</td>'
            f'<td data-sort="{r["coverage"]:.6f}">{100 * r["coverage"]:.1f}</td>'
            f'<td data-sort="{_e(" ".join(map(str, r["tracks"])))}">{_e(", ".join(map(str, r["tracks"])))}</td>'
            f'<td data-sort="{idf1 if idf1 != "" else -1}">{idf1}</td>'
            f'<td data-sort="{r["switches"]}">{r["switches"]}</td>'
            f'<td data-sort="{r["frags"]}">{r["frags"]}</td>'
            f'<td data-sort="{r.get("first", 0)}" data-frame="{r.get("first", 0)}" class="seek">{r.get("first", "")}</td>'
            f'<td data-sort="{r.get("last", 0)}" data-frame="{r.get("last", 0)}" class="seek">{r.get("last", "")}</td>'
            "</tr>"
        )
    return f'<table id="tracks" class="sortable"><thead><tr>{ths}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def events_table(result: SequenceResult) -> str:
    rows: list[str] = []
    for number in sorted(result.events):
        for e in result.events[number]:
            if e.kind == MATCH or not e.onset:
                continue
            if len(rows) >= EVENT_ROWS_LIMIT:
                break
            what = {
                SWITCH: f"gt {e.gt_id}: track {e.previous_track} → {e.track_id}",
                FRAG: f"gt {e.gt_id} tracked again by {e.track_id}",
                MISS: f"gt {e.gt_id} missed",
            }.get(e.kind, f"track {e.track_id} matches nothing")
            if e.partner is not None:
                side = "track" if e.kind == MISS else "gt"
                what += f" (best {side} {e.partner}, IoU {e.best_iou:.2f})"
            rows.append(
                f'<tr data-kind="{e.kind}" data-frame="{number}" class="seek"><td>{number}</td>'
                f"<td>{e.kind}</td><td>{_e(what)}</td></tr>"
            )
    return (
        '<table id="events"><thead><tr><th>frame</th><th>event</th><th>what</th></tr></thead>'
        f"<tbody>{''.join(rows)}</tbody></table>"
    )


def filters() -> str:
    boxes = "".join(
        f'<label><input type="checkbox" class="filter" value="{k.name}" checked> {k.legend}</label>'
        for k in KINDS
        if k.error
    )
    return f'<div id="filters" role="group" aria-label="event types">{boxes}</div>'


STYLE = """
:root { color-scheme: light dark; --fg: #1d1d1f; --bg: #fafafa; --line: #ccc; --accent: #0a6cd6; }
@media (prefers-color-scheme: dark) { :root { --fg: #e8e8e8; --bg: #17181a; --line: #444; --accent: #5aa9ff; } }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { padding: 12px 16px; border-bottom: 1px solid var(--line); }
header h1 { font-size: 18px; margin: 0; }
header p { margin: 4px 0 0; opacity: .8; }
main { display: grid; grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); gap: 16px; padding: 16px; }
section { min-width: 0; }
h2 { font-size: 15px; margin: 12px 0 6px; }
video { width: 100%; background: #000; display: block; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 3px 6px; border-bottom: 1px solid var(--line); text-align: right; white-space: nowrap; }
th:first-child, td:first-child { text-align: left; }
.sortable th { cursor: pointer; user-select: none; }
.sortable th[aria-sort="ascending"]::after { content: " ▲"; }
.sortable th[aria-sort="descending"]::after { content: " ▼"; }
.scroll { max-height: 360px; overflow: auto; border: 1px solid var(--line); }
.seek, [data-frame] { cursor: pointer; }
td.seek { color: var(--accent); }
#events tr.hidden, .mark.hidden { display: none; }
#timeline, #differences { width: 100%; height: 72px; display: block; }
#differences { height: 40px; }
#timeline .lane, #differences .lane { font-size: 11px; fill: currentColor; }
#playhead { fill: var(--fg); }
#alpha-plot { width: 100%; max-width: 460px; }
#alpha-plot text { font-size: 11px; fill: currentColor; }
#alpha-plot .grid { stroke: var(--line); }
#alpha-plot polyline, #alpha-plot line:not(.grid) { fill: none; stroke-width: 2; }
.hota { stroke: #d62728; } .deta { stroke: #1f77b4; } .assa { stroke: #2ca02c; }
#filters label { margin-right: 12px; white-space: nowrap; }
#worst button { margin: 2px; }
#frame-now { font-variant-numeric: tabular-nums; }
nav a { margin-right: 12px; }
@media (max-width: 800px) { main { grid-template-columns: 1fr; padding: 8px; } th, td { padding: 3px 4px; } }
"""

SCRIPT = r"""
(function () {
  "use strict";
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const video = document.getElementById("error-video");
  const frames = data.frames_in_video;
  const index = new Map(frames.map((n, i) => [n, i]));
  function nearest(n) {
    if (index.has(n)) return index.get(n);
    let lo = 0, hi = frames.length - 1;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (frames[mid] < n) lo = mid + 1; else hi = mid; }
    return lo;
  }
  function seek(n) {
    if (!video || !frames.length) return;
    video.pause();
    // The middle of the frame's display time: no rounding lands on its neighbour.
    video.currentTime = (nearest(n) + 0.5) / data.fps;
    video.dataset.frame = String(n);
  }
  window.seekToFrame = seek;
  document.addEventListener("click", function (event) {
    const target = event.target.closest("[data-frame]");
    if (target && target !== video) seek(parseInt(target.dataset.frame, 10));
  });
  const playhead = document.getElementById("playhead");
  const now = document.getElementById("frame-now");
  if (video) {
    video.addEventListener("timeupdate", function () {
      const i = Math.min(frames.length - 1, Math.max(0, Math.floor(video.currentTime * data.fps + 1e-6)));
      const n = frames[i];
      if (now) now.textContent = String(n);
      if (playhead) playhead.setAttribute("x", String(data.timeline.left + (n - data.timeline.first) * data.timeline.scale));
    });
  }
  // Filters: hide the events and timeline marks of the unticked kinds.
  function applyFilters() {
    const shown = new Set(Array.from(document.querySelectorAll("input.filter:checked"), i => i.value));
    document.querySelectorAll("#events tbody tr, #timeline .mark").forEach(function (el) {
      el.classList.toggle("hidden", !shown.has(el.dataset.kind));
    });
  }
  document.querySelectorAll("input.filter").forEach(i => i.addEventListener("change", applyFilters));
  // Sorting: a header click sorts by its column, a second click the other way.
  document.querySelectorAll("table.sortable").forEach(function (table) {
    table.querySelectorAll("th").forEach(function (th, column) {
      function sort() {
        const ascending = th.getAttribute("aria-sort") !== "ascending";
        table.querySelectorAll("th").forEach(h => h.removeAttribute("aria-sort"));
        th.setAttribute("aria-sort", ascending ? "ascending" : "descending");
        const numeric = th.dataset.type === "number";
        const body = table.tBodies[0];
        const rows = Array.from(body.rows);
        rows.sort(function (a, b) {
          const x = a.cells[column].dataset.sort, y = b.cells[column].dataset.sort;
          const c = numeric ? parseFloat(x) - parseFloat(y) : x.localeCompare(y);
          return ascending ? c : -c;
        });
        rows.forEach(r => body.appendChild(r));
      }
      th.addEventListener("click", sort);
      th.addEventListener("keydown", e => { if (e.key === "Enter") sort(); });
    });
  });
})();
"""


def _page(title: str, body: str, data: dict) -> str:
    payload = json.dumps(data).replace("</", "<\\/")
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1"><link rel="icon" href="data:,">'
        '<meta http-equiv="Content-Security-Policy" content="default-src \'self\'; '
        "script-src 'unsafe-inline'; style-src 'unsafe-inline'; media-src 'self'; img-src 'self' data:\">"
        f"<title>{_e(title)}</title><style>{STYLE}</style></head><body>{body}"
        f'<script type="application/json" id="report-data">{payload}</script>'
        f"<script>{SCRIPT}</script></body></html>\n"
    )


def sequence_page(page: SequencePage, video_name: str | None, nav: str = "") -> str:
    result = page.result
    numbers = sorted(result.events) or [1]
    first, last = numbers[0], numbers[-1]
    rules = result.sequence.rules
    columns = [(page.name, page.figures)]
    comparison = ""
    if page.compare is not None:
        name_a, name_b = page.names or (page.name, page.compare[0])
        columns = [(name_a, page.figures), (name_b, page.compare[2])]
        comparison = compare_sections(result, page.compare[1], name_a, name_b, first, last)
    worst = "".join(
        f'<button type="button" data-frame="{n}">frame {n} '
        f"({sum(e.kind != MATCH and e.kind in _ERROR_NAMES for e in result.events.get(n, []))})</button>"
        for n in page.worst
    )
    video = (
        f'<video id="error-video" src="{_e(video_name)}" controls muted playsinline preload="auto"></video>'
        if video_name
        else '<p id="no-video">No frame was drawn (nothing selected): the video is left out.</p>'
    )
    body = (
        f"<header><h1>{_e(page.name)}</h1><p>{_e(rules.describe() if rules else '')}</p>{nav}</header>"
        "<main><section>"
        f'{video}<p>frame <span id="frame-now">{page.frames_in_video[0] if page.frames_in_video else ""}'
        "</span></p>"
        f"{comparison}"
        f"<h2>Timeline</h2>{filters()}{timeline(result, first, last)}"
        f'<h2>Worst frames</h2><div id="worst">{worst}</div>'
        f'<h2>Ground-truth tracks</h2><div class="scroll">{tracks_table(per_track(result))}</div>'
        f'<h2>Events</h2><div class="scroll">{events_table(result)}</div>'
        "</section><section>"
        f"<h2>Figures</h2>{figures_table(columns)}"
        f"<h2>HOTA, DetA and AssA against α</h2>{alpha_plot(result.evaluation.per_alpha())}"
        "</section></main>"
    )
    label = 90
    data = {
        "name": page.name,
        "fps": page.fps,
        "frames_in_video": page.frames_in_video,
        "figures": page.figures,
        "per_alpha": result.evaluation.per_alpha(),
        "rules": rules.as_dict() if rules else None,
        "timeline": {"first": first, "left": label, "scale": (1000 - label) / max(1, last - first + 1)},
    }
    return _page(f"{page.name}: tracking errors", body, data)


_ERROR_NAMES = {k.name for k in KINDS if k.error}


def compare_sections(
    a: SequenceResult, b: SequenceResult, name_a: str, name_b: str, first: int, last: int
) -> str:
    """Where one tracker is right and the other wrong (a timeline), and per track who did better."""
    from .compare import differences, track_comparison

    diff = differences(a, b)
    width, label, lane = 1000, 150, 16
    scale = (width - label) / max(1, last - first + 1)
    lanes = (
        ("a_right_b_wrong", f"{name_a} right", (44, 160, 44)),
        ("b_right_a_wrong", f"{name_b} right", (31, 119, 180)),
    )
    parts = [f'<svg id="differences" viewBox="0 0 {width} {2 * lane + 4}" preserveAspectRatio="none">']
    for i, (key, text, (r, g, bl)) in enumerate(lanes):
        y = 2 + i * lane
        parts.append(f'<text x="2" y="{y + 12}" class="lane">{_e(text)}</text>')
        for n in diff[key]:
            parts.append(
                f'<rect class="mark" data-kind="{key}" data-frame="{n}" x="{label + (n - first) * scale:.2f}" '
                f'y="{y}" width="{max(2.0, scale):.2f}" height="{lane - 3}" fill="rgb({r},{g},{bl})">'
                f"<title>frame {n}: {_e(text)}, the other wrong</title></rect>"
            )
    parts.append("</svg>")
    rows = "".join(
        f'<tr><td data-sort="{t["gt"]}">{t["gt"]}</td>'
        f'<td data-sort="{t["coverage_a"]:.6f}">{100 * t["coverage_a"]:.1f}</td>'
        f'<td data-sort="{t["coverage_b"]:.6f}">{100 * t["coverage_b"]:.1f}</td>'
        f'<td data-sort="{t["switches_a"]}">{t["switches_a"]}</td><td data-sort="{t["switches_b"]}">{t["switches_b"]}</td>'
        f'<td data-sort="{_e(t["better"])}" class="better-{t["better"]}">'
        f"{_e({'A': name_a, 'B': name_b}.get(t['better'], 'tie'))}</td>"
        f'<td data-sort="{t["first"]}" data-frame="{t["first"]}" class="seek">{t["first"]}</td></tr>'
        for t in track_comparison(per_track(a), per_track(b))
    )
    heads = (
        ("gt id", "number"),
        (f"coverage % {name_a}", "number"),
        (f"coverage % {name_b}", "number"),
        (f"switches {name_a}", "number"),
        (f"switches {name_b}", "number"),
        ("better", "text"),
        ("first frame", "number"),
    )
    ths = "".join(
        f'<th data-type="{kind}" tabindex="0" role="button">{_e(text)}</th>' for text, kind in heads
    )
    return (
        f"<p>Video: {_e(name_a)} on the left, {_e(name_b)} on the right.</p>"
        f"<h2>Where one is right and the other wrong</h2>"
        f"<p>{len(diff['a_right_b_wrong'])} frames {_e(name_a)} right, "
        f"{len(diff['b_right_a_wrong'])} frames {_e(name_b)} right</p>{''.join(parts)}"
        f'<h2>Per track: who did better</h2><div class="scroll"><table id="track-comparison" class="sortable">'
        f"<thead><tr>{ths}</tr></thead><tbody>{rows}</tbody></table></div>"
    )


def index_page(pages: list[SequencePage], combined: dict[str, dict], names: dict[str, str]) -> str:
    """The entry page: the sequences, and the combined figures (a column per key of ``combined``:
    COMBINED, or with two trackers COMBINED and each one's name) beside every sequence's."""
    links = "".join(f'<li><a href="{_e(names[p.name])}">{_e(p.name)}</a></li>' for p in pages)
    compared = len(combined) > 1
    columns = [(f"COMBINED {key}" if compared else key, figures) for key, figures in combined.items()]
    for p in pages:
        if p.compare is not None:
            name_a, name_b = p.names or (p.name, p.compare[0])
            columns += [(f"{p.name} {name_a}", p.figures), (f"{p.name} {name_b}", p.compare[2])]
        else:
            columns.append((p.name, p.figures))
    body = (
        "<header><h1>Tracking errors</h1>"
        f"<p>{len(pages)} sequence{'s' if len(pages) != 1 else ''}</p></header>"
        f'<main><section><h2>Sequences</h2><ul id="sequences">{links}</ul></section>'
        f'<section><h2>Figures</h2><div class="scroll">{figures_table(columns)}</div></section></main>'
    )
    figures = combined if compared else next(iter(combined.values()), {})
    return _page(
        "Tracking errors", body, {"figures": figures, "frames_in_video": [], "fps": 1, "timeline": {}}
    )


# -- writing ----------------------------------------------------------------------


def _safe_name(name: str) -> str:
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in name) or "sequence"


def check_report_dir(path: str) -> None:
    """Refuses a DIR that holds something other than a report: it is replaced whole."""
    if os.path.exists(path):
        if not os.path.isdir(path):
            raise InputError(f"{path}: --report names a folder, and this is a file")
        if os.listdir(path) and not os.path.isfile(os.path.join(path, "index.html")):
            raise InputError(
                f"{path}: is a folder with files and no report in it (index.html); name a new folder"
            )


def write_report(path: str, pages: list[SequencePage], combined: dict[str, dict] | None = None) -> None:
    """Writes the report into a temporary folder beside PATH, then renames it into place.

    ``combined`` (a benchmark's) maps each column of combined figures to them."""
    check_report_dir(path)
    parent = os.path.dirname(os.path.abspath(path)) or "."
    base = os.path.basename(os.path.abspath(path))
    temp = os.path.join(parent, f".{base}.{os.getpid()}.partial")
    old = os.path.join(parent, f".{base}.{os.getpid()}.old")
    try:
        shutil.rmtree(temp, ignore_errors=True)
        os.makedirs(temp)
        if len(pages) == 1 and combined is None:
            page = pages[0]
            video = _place_video(page, temp, VIDEO_NAME)
            _write(os.path.join(temp, "index.html"), sequence_page(page, video))
        else:
            names = {}
            os.makedirs(os.path.join(temp, "sequences"))
            for page in pages:
                stem = _safe_name(page.name)
                names[page.name] = f"sequences/{stem}.html"
                video = _place_video(page, os.path.join(temp, "sequences"), f"{stem}.mp4")
                nav = '<nav><a href="../index.html">all sequences</a></nav>'
                _write(os.path.join(temp, "sequences", f"{stem}.html"), sequence_page(page, video, nav))
            _write(os.path.join(temp, "index.html"), index_page(pages, combined or {"COMBINED": {}}, names))
        if os.path.exists(path):
            os.replace(path, old)
        os.replace(temp, path)
    except OSError as e:
        shutil.rmtree(temp, ignore_errors=True)
        if os.path.exists(old) and not os.path.exists(path):
            os.replace(old, path)  # the earlier report stays
        raise OutputError(f"{path}: cannot write the report: {e.strerror or e}") from None
    shutil.rmtree(old, ignore_errors=True)


def _place_video(page: SequencePage, folder: str, name: str) -> str | None:
    if page.video is None or not os.path.isfile(page.video):
        return None
    shutil.copyfile(page.video, os.path.join(folder, name))
    return name


def _write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


__all__ = ["SequencePage", "check_report_dir", "per_track", "write_report"]
