"""lumra-viz errors on one sequence: its evaluation, picture, events, figures and report page;
the benchmark-folder runner runs the same for each sequence."""

from __future__ import annotations

import bisect
import csv
import dataclasses
import io
import json
import os
from typing import TYPE_CHECKING

import numpy as np

from ..draw.error_view import ErrorView, ViewStyle
from ..draw.painter import load_font
from ..errors import InputError, OutputError, reason
from ..evaluation import SequenceResult, evaluate, seqinfo_length, table
from ..frames import Frame
from ..options.errors_options import ErrorsOptions, ErrorViewOptions, FrameSelection
from ..options.settings import EvaluationOptions, SinkOptions
from ..progress import summary
from ..read.sources import DEFAULT_FPS
from ..write.outputs import OutputSet, check_file_target
from ..write.sinks import open_sink, output_kind
from .rendering import open_frames, render_frames, warn

if TYPE_CHECKING:
    from ..report.compare import PairView

# best_iou and partner: for a miss the track that overlaps it most (or is nearest), for a false
# positive the ground truth; onset: 0 where the same error continues from the frame before.
EVENT_COLUMNS = ("frame", "event", "gt_id", "track_id", "iou", "best_iou", "partner", "onset")


def video_fps(sink_options: SinkOptions, source) -> float:
    """The rate of the sequence's video: --fps, else the source's own, else the default."""
    return sink_options.fps or source.fps or DEFAULT_FPS


def view_style(style: ViewStyle, fps: float, out: str | None = None) -> ViewStyle:
    """``style`` fitted to a video of ``fps`` frames a second written to ``out``."""
    if style.font_path is not None:
        load_font(style.font_path, 12)  # a bad font fails now, before any work
    return dataclasses.replace(
        style,
        highlight_frames=max(1, round(fps)),
        # Every video codec written here stores colour at half resolution (4:2:0).
        chroma_subsampled=out is not None and output_kind(out) == "video",
    )


def selected_frames(selection: FrameSelection, view: ErrorView | PairView) -> list[int] | None:
    """The frames --only-errors, --only or --worst keep (before --context), or None for all."""
    if selection.worst is not None:
        return view.worst_frames(selection.worst, selection.kinds)
    if selection.only_errors or selection.only:
        return view.error_frames(selection.kinds)
    return None


def sequence_folder(source: str | None) -> str | None:
    """The folder that holds a sequence's seqinfo.ini: SOURCE itself, or the parent of its img1
    (None when the frames are a blank canvas)."""
    if source is None:
        return None
    path = os.path.abspath(source)
    if os.path.isdir(path) and os.path.basename(path).lower() != "img1":
        return path
    return os.path.dirname(path)


def stated_length(rules: EvaluationOptions, folder: str | None, named: str) -> tuple[int | None, str]:
    """The sequence length the rules state (``named`` tells where), else the one seqinfo.ini states."""
    if rules.seq_length is not None:
        return rules.seq_length, named
    if folder is None:
        return None, ""
    length = seqinfo_length(folder)
    if length is not None:
        return length, os.path.join(folder, "seqinfo.ini")
    return None, ""


def evaluate_sequence(
    name: str,
    gt: str,
    results: str,
    rules: EvaluationOptions,
    folder: str | None,
    length_named: str = "--seq-length",
) -> SequenceResult:
    """RESULTS evaluated against GT under ``rules``; FOLDER's seqinfo.ini states the sequence's
    length unless the rules do (``length_named`` is how the messages name their seq_length)."""
    length, length_from = stated_length(rules, folder, length_named)
    return evaluate(
        name,
        gt,
        results,
        iou=rules.iou,
        min_score=rules.min_score,
        benchmark=rules.benchmark,
        seq_length=length,
        length_from=length_from,
        drop_outside=rules.drop_outside,
    )


def describe_rules(result: SequenceResult) -> str:
    rules = result.sequence.rules
    text = rules.describe()
    if result.sequence.dropped:
        text += f"; {result.sequence.dropped} row(s) outside the sequence left out (--drop-outside)"
    return text


class FrameWindows:
    """Frames within ``context`` of an error frame: merged intervals, however large the context."""

    def __init__(self, error_frames: list[int], context: int):
        self.intervals: list[tuple[int, int]] = []
        for number in error_frames:  # sorted
            first, last = number - context, number + context
            if self.intervals and first <= self.intervals[-1][1] + 1:
                self.intervals[-1] = (self.intervals[-1][0], max(self.intervals[-1][1], last))
            else:
                self.intervals.append((first, last))
        self._firsts = [first for first, _ in self.intervals]

    def __contains__(self, number: int) -> bool:
        i = bisect.bisect_right(self._firsts, number) - 1
        return i >= 0 and number <= self.intervals[i][1]


def event_rows(result: SequenceResult):
    for number in sorted(result.events):
        for e in result.events[number]:
            yield (
                e.frame,
                e.kind,
                "" if e.gt_id is None else e.gt_id,
                "" if e.track_id is None else e.track_id,
                "" if e.iou is None else f"{e.iou:.6f}",
                "" if e.best_iou is None else f"{e.best_iou:.6f}",
                "" if e.partner is None else e.partner,
                int(e.onset),
            )


def events_csv(results: list[tuple[str | None, SequenceResult]], first_column: str = "sequence") -> str:
    """The events as CSV; with more than one sequence (or results file), a first column names it."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    named = len(results) > 1 or results[0][0] is not None
    writer.writerow(((first_column,) if named else ()) + EVENT_COLUMNS)
    for name, result in results:
        for row in event_rows(result):
            writer.writerow(((name,) if named else ()) + row)
    return out.getvalue()


def check_outputs(options: ErrorsOptions) -> None:
    written = options.outputs
    paths = [p for p in (written.events, written.summary, written.chart) if p is not None]
    if len(paths) == 2 and os.path.abspath(paths[0]) == os.path.abspath(paths[1]):
        raise InputError(f"{paths[0]}: named by both --events and --summary")
    out = options.sink.out
    for p in paths:
        if os.path.isdir(p):
            raise InputError(f"{p}: is a folder; name a file")
        check_file_target(p)  # a device or a pipe is refused before any work
        for other in options.inputs:
            if other is not None and os.path.abspath(p) == os.path.abspath(other):
                raise InputError(f"{p}: the output would overwrite the input {other}")
        if os.path.abspath(p) == os.path.abspath(out):
            raise InputError(f"{p}: is also the output {out}")


def print_figures(rows: list[tuple[str, dict]]) -> None:
    print(table(rows))


# -- one sequence ------------------------------------------------------------


def render_sequence(
    view_options: ErrorViewOptions,
    result: SequenceResult,
    source,
    sink_options: SinkOptions,
    inputs: list[str | None],
    render,
    stop=None,
    written=None,
    compare: SequenceResult | None = None,
    outputs=None,
):
    """Draws the sequence's frames into the sink's output; returns (frames, boxes, seconds).

    ``written``, a list, gets the number of every frame drawn (in any order);
    with ``compare`` (tracker B's result) each frame shows both side by side.
    The finished video joins ``outputs`` (an OutputSet), to be committed with
    the run's other outputs; without it, it is committed here.

    With --only-errors and no error among the frames, nothing is written and
    the frame count is 0.
    """
    out = sink_options.out
    fps = video_fps(sink_options, source)
    style = view_style(view_options.style, fps, out)
    view: ErrorView | PairView
    if compare is None:
        view = ErrorView(result, style)
    else:
        from ..report.compare import PairView

        view = PairView(result, compare, style)
    frames = source.frames()
    total = source.count
    selected = selected_frames(view_options.frames, view)
    if selected is not None:
        chosen = FrameWindows(selected, view_options.frames.context)
        frames = (f for f in frames if f.number in chosen)
        total = None  # known only once the source is read

    if written is not None:
        # Counted where the frames are read: the drawing may happen in other processes.
        frames = _recorded(frames, written)

    draw = ViewDrawing(view, source, stop)
    sink = open_sink(
        out, inputs=inputs, fps=fps, frame_count=total, codec=sink_options.codec, quality=sink_options.quality
    )
    with sink:
        try:
            count, boxes, seconds = render(frames, total, draw, sink)
        except InputError:
            if selected is not None and sink.written == 0:
                return 0, 0, 0.0  # nothing to show: the sink discards its empty output
            raise
        if outputs is None:
            sink.commit()
        else:
            outputs.add(sink)
            sink.committed()  # the set discards or commits it from now on
    return count, boxes, seconds


class ViewDrawing:
    """Draws a frame of SOURCE through the view, as the render loop asks: ``render(frames, total,
    draw, sink)`` may hand ``frame_size`` and ``drawn_size`` on to render_frames, so that the frames
    are drawn in child processes where those pay (the view's frames are taller than the source's)."""

    def __init__(self, view: ErrorView | PairView, source, stop=None):
        self.view, self.source, self.stop = view, source, stop

    def __call__(self, frame: Frame):
        if self.stop is not None and self.stop.is_set():
            raise KeyboardInterrupt
        return self.view.draw(frame.image, frame.number)

    def frame_size(self) -> tuple[int, int] | None:
        return getattr(self.source, "frame_size", None)

    def drawn_size(self, width: int, height: int) -> tuple[int, int]:
        return self.view.drawn_size(width, height)

    def warm_up(self):
        """Draws the first frame that has anything to show onto a blank frame of the video's size.

        Run while the first frames are decoded (in each drawing process), it
        makes the fonts, the legend's items and the labels that the first
        frames would otherwise wait for: about 60 ms at 1080p. None where
        there is nothing to do it with (images, or no events).
        """
        from ..report.compare import PairView

        size = getattr(self.source, "stored_size", None)
        # A comparison's left side shows the frames its right side shows.
        view: ErrorView = self.view.a if isinstance(self.view, PairView) else self.view
        frame_range = getattr(self.source, "range", None)
        if size is None or frame_range is None:
            return None
        number = next((n for n in view.numbers if view.events[n] and n in frame_range), None)
        if number is None:
            return None
        blank = np.zeros((size[1], size[0], 3), np.uint8)
        return lambda: self.view.draw(blank, number)


def _recorded(frames, numbers: list[int]):
    for frame in frames:
        numbers.append(frame.number)
        yield frame


def sequence_name(source: str) -> str:
    """A sequence's name: its folder's, or its video's (MOT17-02 for MOT17-02/img1)."""
    path = os.path.abspath(source)
    name = os.path.basename(path)
    if name.lower() == "img1":
        name = os.path.basename(os.path.dirname(path))
    return os.path.splitext(name)[0] if os.path.isfile(path) else name


def report_video(
    view_options: ErrorViewOptions,
    sink_options: SinkOptions,
    result: SequenceResult,
    source,
    inputs: list[str | None],
    render,
    folder: str,
    stop=None,
    compare=None,
):
    """The report's H.264 video of the sequence, in FOLDER; returns (path or None, fps, frames in it)."""
    fps = video_fps(sink_options, source)
    path = os.path.join(folder, "video.mp4")
    video = dataclasses.replace(sink_options, out=path, codec="h264", quality=None)
    written: list[int] = []
    count, _, _ = render_sequence(view_options, result, source, video, inputs, render, stop, written, compare)
    return (path if count else None), fps, sorted(written)


def report_page(
    selection: FrameSelection, name: str, result: SequenceResult, video, fps: float, frames: list[int]
):
    from ..report.html_report import SequencePage

    view = ErrorView(result, ViewStyle())
    worst = view.worst_frames(10, selection.kinds)
    return SequencePage(name, result, result.evaluation.figures(), video, fps, frames, worst)


def is_report_video(sink_options: SinkOptions) -> bool:
    """True when the run's own video is what the report would render: H.264 in MP4, default quality."""
    out = sink_options.out
    return (
        output_kind(out) == "video"
        and os.path.splitext(out)[1].lower() == ".mp4"
        and sink_options.codec in (None, "h264")
        and sink_options.quality is None
    )


def write_sequence_report(
    options: ErrorsOptions,
    result: SequenceResult,
    inputs: list[str | None],
    render,
    compare=None,
    rendered: tuple[str, float, list[int]] | None = None,
) -> None:
    """Writes the report of one sequence; ``rendered`` (video, fps, frames) is the run's own
    video when it is the report's (is_report_video), which is then copied instead of drawn again."""
    import shutil
    import tempfile

    from ..report.html_report import check_report_dir, write_report

    report = options.outputs.report
    assert report is not None
    check_report_dir(report)
    with tempfile.TemporaryDirectory(prefix=".lumra-report-") as folder:
        if rendered is not None:
            made, fps, frames = rendered
            copy = os.path.join(folder, "video.mp4")
            try:
                shutil.copyfile(made, copy)
            except OSError as e:
                raise OutputError(f"{report}: cannot write: {reason(e)}") from None
            video: str | None = copy
        else:
            source = open_frames(options.source, lambda: max(result.events, default=1))
            video, fps, frames = report_video(
                options.view, options.sink, result, source, inputs, render, folder, compare=compare
            )
        page = report_page(options.view.frames, result.sequence.name, result, video, fps, frames)
        if compare is not None:
            from ..report.compare import result_names

            assert options.compare is not None
            name_a, name_b = result_names(options.results, options.compare)
            page.names = (name_a, name_b)
            page.compare = (name_b, compare, compare.evaluation.figures())
        write_report(report, [page])


def run_one(options: ErrorsOptions) -> int:
    if options.gt is None:
        raise InputError(
            "errors: give GT, the ground-truth file, before RESULTS (or a benchmark folder as SOURCE)"
        )
    gt, results, path, out = options.gt, options.results, options.source.path, options.sink.out
    name = sequence_name(path) if path is not None else "canvas"
    result = evaluate_sequence(name, gt, results, options.rules, sequence_folder(path))
    compare = None
    if options.compare is not None:
        compare = evaluate_sequence(
            result.sequence.name, gt, options.compare, options.rules, sequence_folder(path)
        )
    source = open_frames(options.source, lambda: max(result.events, default=1))
    inputs = options.inputs

    def render(frames, total, draw, sink):
        return render_frames(
            frames,
            total,
            draw,
            sink,
            options.quiet,
            draw.warm_up(),
            frame_size=draw.frame_size,
            drawn_size=draw.drawn_size,
        )

    written = options.outputs
    with OutputSet(inputs) as outputs:
        # The video, the events and the summary go in place together, or none of them.
        # The report's video is the run's own when both are H.264 MP4: drawn once, then copied.
        shared = written.report is not None and is_report_video(options.sink)
        drawn: list[int] | None = [] if shared else None
        count, boxes, seconds = render_sequence(
            options.view,
            result,
            source,
            options.sink,
            inputs,
            render,
            written=drawn,
            compare=compare,
            outputs=outputs,
        )
        if written.report is not None:
            rendered = None
            if shared and count:
                assert drawn is not None
                made = next(s.temp for s in outputs.all_staged() if s.out == out)
                rendered = (made, video_fps(options.sink, source), sorted(drawn))
            write_sequence_report(options, result, inputs, render, compare, rendered)
        if count == 0:
            warn(f"no switch, miss or false positive in the frames selected: {out} not written")
        missing = source.missing(list(result.events), "number")
        if missing and not options.view.frames.selecting:
            missing.sort()
            warn(
                f"{gt} and {results} name {len(missing)} frame(s) that {path} does not have "
                f"(first {missing[0]}): their errors are counted but not drawn"
            )
        figures = result.evaluation.figures()
        rows = [(result.sequence.name, figures)]
        if compare is None:
            events = events_csv([(None, result)])
            document = dict(figures, rules=result.sequence.rules.as_dict())
        else:
            from ..report.compare import differences, result_names

            assert options.compare is not None
            name_a, name_b = result_names(results, options.compare)
            rows = [(name_a, figures), (name_b, compare.evaluation.figures())]
            events = events_csv([(name_a, result), (name_b, compare)], first_column="results")
            document = {name_a: figures, name_b: rows[1][1], "rules": result.sequence.rules.as_dict()}
            document["differences"] = differences(result, compare)
        if written.events is not None:
            outputs.text(written.events, events)
        if written.summary is not None:
            outputs.text(written.summary, json.dumps(document, indent=2) + "\n")
        outputs.commit()
    if written.chart is not None:
        from ..report.chart import write_chart

        write_chart(written.chart, result)
    if not options.quiet:
        print_figures(rows)
        print(describe_rules(result))
        if count:
            print(summary(out, count, boxes, seconds))
    return 0


__all__ = ["run_one", "render_sequence", "events_csv"]
