"""What every drawing command shares: the style from the options, the frames to draw on,
the run of a source through the drawing into a sink, and warnings as lines."""

from __future__ import annotations

import contextlib
import functools
import os
import sys
import time
import warnings

import cv2

from ... import palette
from ..draw.painter import Style, load_font
from ..errors import InputError
from ..options.parser import TRACE_ANCHORS
from ..pipeline.stages import Pipeline, drawing_in_processes
from ..progress import Progress
from ..read.canvas import blank_source, seqinfo_file
from ..read.sources import ImageFiles, open_source
from ..write.sinks import output_kind
from ..write.video import VideoSink


def style_from(args) -> Style:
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


JPEG_EXTENSIONS = (".jpg", ".jpeg")


def chroma_subsampled(out: str, source=None) -> bool:
    """Whether the output keeps colour at half resolution (4:2:0): every video we write, and JPEG
    images (a folder of them when the source's frames are JPEG files)."""
    kind = output_kind(out)
    if kind == "video":
        return True
    if kind == "image":
        return os.path.splitext(out)[1].lower() in JPEG_EXTENSIONS
    if not isinstance(source, ImageFiles) or not source.count:  # a video's frames go to PNG files
        return False
    return source._selected[0][1].suffix.lower() in JPEG_EXTENSIONS


def render_frames(
    frames, total, draw, sink, quiet: bool, warm_up=None, frame_size=None
) -> tuple[int, int, float]:
    """Draws every frame into the sink and finishes it (reading, drawing and writing
    overlap); returns (frames, objects, seconds). The caller commits the sink.

    Into a video, frames are drawn in child processes on machines with cores to
    spare (see Pipeline), in shared memory for frames of the size ``frame_size()``
    gives (width, height); it is asked only then."""
    progress = Progress(total, enabled=not quiet)
    start = time.perf_counter()
    # Frames are handled several at a time; OpenCV's threads within each call would only add overhead.
    opencv_threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        shared_size = None
        if isinstance(sink, VideoSink) and frame_size is not None and drawing_in_processes():
            shared_size = frame_size()
        processes = shared_size is not None
        pipeline = Pipeline(
            frames, draw, sink.write, sink.finish, sink.prepare, shared_size=shared_size, processes=processes
        )
        count, objects = pipeline.run(progress, warm_up)
    finally:
        cv2.setNumThreads(opencv_threads)
        progress.close()
    return count, objects, time.perf_counter() - start


def warn(message: str) -> None:
    print(f"lumra-viz: warning: {message}", file=sys.stderr)


@contextlib.contextmanager
def warnings_as_lines():
    """Python warnings raised while a command runs (a glyph no font has, ...) as the command's
    own warning lines, without the source file and line that Python shows."""
    with warnings.catch_warnings():
        warnings.showwarning = lambda message, *_, **__: warn(str(message))
        yield


def warning_lines(run):
    @functools.wraps(run)
    def wrapped(args):
        with warnings_as_lines():
            return run(args)

    return wrapped


def open_frames(args, last_frame):
    """The frames to draw on: SOURCE, or blank ones (--canvas, or a seqinfo.ini as SOURCE)
    up to ``last_frame()``."""
    canvas = getattr(args, "canvas", None)
    if canvas is not None or args.source is None or seqinfo_file(args.source) is not None:
        return blank_source(args.source, canvas, args.frames, last_frame() if canvas is not None else 0)
    return open_source(args.source, args.frames)
