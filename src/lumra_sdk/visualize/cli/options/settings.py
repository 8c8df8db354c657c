"""The command line as typed objects, built once from the parsed namespace.

Each object holds what one part of a run takes: where the frames come from,
where they go, how objects are drawn (draw.painter.Style), which classes and
names, how the run reports, and the rules of an evaluation. The commands read
these and hand each layer below the values it needs, so that nothing below the
edge sees argparse's namespace, and a Python caller (lumra_sdk.visualize.api)
builds the same objects without a command line.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field

from ... import palette
from ..draw.painter import Style, load_font
from ..errors import InputError
from ..frames import FrameRange
from .parser import TRACE_ANCHORS


@dataclass(frozen=True)
class SourceOptions:
    """Where the frames come from."""

    path: str | None = None  # a video, an image folder, one image or a seqinfo.ini; None: a canvas
    frames: FrameRange = field(default_factory=FrameRange)  # the frames drawn (--frames)
    canvas: tuple[int, int] | None = None  # blank frames of this (width, height) instead (--canvas)


@dataclass(frozen=True)
class SinkOptions:
    """Where the drawn frames go: a video, one image or a folder (told by the name)."""

    out: str
    fps: float | None = None  # a video's frame rate instead of the source's (--fps)
    codec: str | None = None  # a video's codec (--codec); None: the container's usual one
    quality: int | None = None  # the codec's quality level (--quality); None: its default


@dataclass(frozen=True)
class ClassOptions:
    """The class names drawn and the classes chosen, by name or id."""

    names: str | None = None  # a names file or "coco" (--names); None: those the input gives
    classes: tuple[str, ...] | None = None  # draw only these (--classes); None: all
    blur: tuple[str, ...] | None = None  # blur these (--blur)
    pixelate: tuple[str, ...] | None = None  # pixelate these (--pixelate)


@dataclass(frozen=True)
class PipelineOptions:
    """How a run reports and what it lets pass."""

    quiet: bool = False  # no progress bar and no summary line (-q)
    strict: bool = False  # undrawn objects and damaged frames fail the run (--strict)


@dataclass(frozen=True)
class DrawingOptions:
    """One run of 'tracks' or 'detections': everything but the result files themselves."""

    source: SourceOptions
    sink: SinkOptions
    style: Style = field(default_factory=Style)
    classes: ClassOptions = field(default_factory=ClassOptions)
    pipeline: PipelineOptions = field(default_factory=PipelineOptions)


@dataclass(frozen=True)
class EvaluationOptions:
    """How results are matched to ground truth and which rows count (the errors command)."""

    iou: float = 0.5  # the overlap a match needs (--iou)
    min_score: float | None = None  # results scored below this are left out (--min-score)
    benchmark: str | None = None  # MOT15, MOT16, MOT17 or MOT20 rules (--benchmark); None: told by the files
    seq_length: int | None = None  # the sequence's frames 1..N (--seq-length); None: seqinfo.ini's
    drop_outside: bool = False  # rows outside 1..N are dropped, not refused (--drop-outside)

    def __post_init__(self):
        if not (0 < self.iou <= 1):
            raise InputError(f"--iou: must be more than 0 and at most 1, got {self.iou}")


def _tuple(values) -> tuple[str, ...] | None:
    return None if values is None else tuple(values)


def style_from(args: argparse.Namespace) -> Style:
    """The drawing style the options choose; a bad colour or font fails here, before any work."""
    color = None
    if args.color is not None:
        try:
            color = palette.get_rgba_color(args.color)
        except (ValueError, TypeError) as e:
            raise InputError(f"--color: {e}") from None
    style = Style(
        color_by=args.color_by,
        color=color,
        show_ids=args.ids,
        show_scores=args.scores,
        show_labels=args.labels,
        show_traces=args.traces,
        trace_length=args.trace_length,
        thickness=args.thickness,
        text_size=args.text_size,
        font_path=args.font,
        min_score=args.min_score,
        show_ignored=args.ignored,
        trace_anchor=TRACE_ANCHORS[args.trace_anchor],
        label_template=getattr(args, "label", None),
        show_masks=getattr(args, "masks", True),
        show_keypoints=getattr(args, "keypoints", True),
        show_outlines=getattr(args, "outlines", True),
    )
    if style.font_path is not None:
        load_font(style.font_path, 12)  # a bad font fails now, before any work
    return style


def source_options(args: argparse.Namespace) -> SourceOptions:
    return SourceOptions(args.source, args.frames, getattr(args, "canvas", None))


def sink_options(args: argparse.Namespace) -> SinkOptions:
    return SinkOptions(args.out, args.fps, args.codec, args.quality)


def class_options(args: argparse.Namespace) -> ClassOptions:
    return ClassOptions(
        args.names,
        _tuple(getattr(args, "classes", None)),
        _tuple(getattr(args, "blur", None)),
        _tuple(getattr(args, "pixelate", None)),
    )


def pipeline_options(args: argparse.Namespace) -> PipelineOptions:
    return PipelineOptions(args.quiet, getattr(args, "strict", False))


def drawing_options(args: argparse.Namespace) -> DrawingOptions:
    """The options of a 'tracks' or 'detections' command line, in the order the command checks them."""
    style = style_from(args)
    return DrawingOptions(
        source_options(args), sink_options(args), style, class_options(args), pipeline_options(args)
    )


def evaluation_options(args: argparse.Namespace) -> EvaluationOptions:
    return EvaluationOptions(
        iou=args.iou,
        min_score=args.min_score,
        benchmark=getattr(args, "benchmark", None),
        seq_length=getattr(args, "seq_length", None),
        drop_outside=getattr(args, "drop_outside", False),
    )
