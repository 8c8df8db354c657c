"""The errors command's line as typed objects, built once from the parsed namespace.

``ErrorsOptions`` holds one run of ``lumra-viz errors``: the files, the
evaluation's rules, how the error view draws and which frames it shows, where
the video and the other outputs go. The one-sequence runner, the benchmark
folder's runner and the batch's errors jobs take it (or the part of it they
need); none of them sees argparse's namespace.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field

from ..draw.error_view import ViewStyle
from ..evaluation import ERRORS
from .settings import EvaluationOptions, SinkOptions, SourceOptions, evaluation_options, sink_options


@dataclass(frozen=True)
class FrameSelection:
    """Which frames the error video shows: all of them, or those around chosen errors."""

    only_errors: bool = False  # frames with a switch, miss or false positive (--only-errors)
    only: tuple[str, ...] | None = None  # frames where an error of these kinds begins (--only)
    worst: int | None = None  # the N frames with the most errors of those kinds (--worst)
    context: int = 0  # frames kept either side of each chosen one (--context)

    @property
    def kinds(self) -> tuple[str, ...]:
        """The error kinds --only names (all of them by default)."""
        return self.only or ERRORS

    @property
    def selecting(self) -> bool:
        """Whether frames are left out (so that the number drawn is known only at the end)."""
        return self.only_errors or bool(self.only) or self.worst is not None


@dataclass(frozen=True)
class ErrorViewOptions:
    """How the error view draws (its frame rate and codec fill in the rest of ``style``) and which
    frames it shows."""

    style: ViewStyle = field(default_factory=ViewStyle)
    frames: FrameSelection = field(default_factory=FrameSelection)


@dataclass(frozen=True)
class ErrorsOutputs:
    """The files an errors run writes beside its video (None: not written)."""

    events: str | None = None  # every match and error, one a row (--events)
    summary: str | None = None  # the figures as JSON (--summary)
    chart: str | None = None  # the timeline as a still picture (--chart)
    report: str | None = None  # a folder with a page to open in a browser (--report)


@dataclass(frozen=True)
class ErrorsOptions:
    """One run of 'errors': a sequence (or a benchmark folder) and everything done with it."""

    gt: str | None  # the ground truth (a folder of SEQUENCE/gt/gt.txt for a benchmark folder)
    results: str  # the tracker's results (a folder of SEQUENCE.txt for a benchmark folder)
    source: SourceOptions
    sink: SinkOptions  # the error video (a folder of them for a benchmark folder)
    rules: EvaluationOptions = field(default_factory=EvaluationOptions)
    view: ErrorViewOptions = field(default_factory=ErrorViewOptions)
    outputs: ErrorsOutputs = field(default_factory=ErrorsOutputs)
    compare: str | None = None  # a second tracker's results, shown beside the first (--compare)
    quiet: bool = False  # no progress bar, table or summary line (-q)

    @property
    def inputs(self) -> list[str | None]:
        """The files read, which no output may replace."""
        return [self.source.path, self.gt, self.results, self.view.style.font_path, self.compare]


def _tuple(values) -> tuple[str, ...] | None:
    return None if values is None else tuple(values)


def errors_options(args: argparse.Namespace) -> ErrorsOptions:
    """The options of an 'errors' command line; a bad --iou fails here, before any work."""
    source, gt = args.source, args.gt
    if getattr(args, "canvas", None) is not None and gt is None and source is not None:
        source, gt = None, source  # 'errors GT RESULTS --canvas WxH'
    return ErrorsOptions(
        gt=gt,
        results=args.results,
        source=SourceOptions(source, args.frames, getattr(args, "canvas", None)),
        sink=sink_options(args),
        rules=evaluation_options(args),
        view=ErrorViewOptions(
            ViewStyle(
                thickness=args.thickness,
                text_size=args.text_size,
                font_path=args.font,
                show_labels=args.labels,
            ),
            FrameSelection(
                only_errors=args.only_errors,
                only=_tuple(getattr(args, "only", None)),
                worst=getattr(args, "worst", None),
                context=args.context,
            ),
        ),
        outputs=ErrorsOutputs(
            events=args.events,
            summary=args.summary,
            chart=getattr(args, "chart", None),
            report=getattr(args, "report", None),
        ),
        compare=getattr(args, "compare", None),
        quiet=args.quiet,
    )
