"""What every drawing command shares: the style from the options, the frames to draw on,
the run of a source through the drawing into a sink, and warnings as lines."""

from __future__ import annotations

import contextlib
import functools
import os
import sys
import time
import warnings
from dataclasses import dataclass

import cv2

from ..options.settings import SourceOptions
from ..pipeline.stages import Pipeline, drawing_in_processes
from ..progress import Progress
from ..read.canvas import blank_source, seqinfo_file
from ..read.images import ImageFiles
from ..read.sources import open_source
from ..write.sinks import output_kind
from ..write.video import VideoSink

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
    frames, total, draw, sink, quiet: bool, warm_up=None, frame_size=None, drawn_size=None
) -> tuple[int, int, float]:
    """Draws every frame into the sink and finishes it (reading, drawing and writing
    overlap); returns (frames, objects, seconds). The caller commits the sink.

    Into a video, frames are drawn in child processes on machines with cores to
    spare (see Pipeline), in shared memory for frames of the size ``frame_size()``
    gives (width, height); it is asked only then. A drawing larger than its frame
    gives ``drawn_size(width, height)``, the size it draws a frame of that size at."""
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
        drawn = None
        if shared_size is not None and drawn_size is not None:
            drawn = drawn_size(*shared_size)
        pipeline = Pipeline(
            frames,
            draw,
            sink.write,
            sink.finish,
            sink.prepare,
            shared_size=shared_size,
            processes=processes,
            drawn_size=drawn,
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
    def run_with_warning_lines(args):
        with warnings_as_lines():
            return run(args)

    return run_with_warning_lines


def open_frames(chosen: SourceOptions, last_frame):
    """The frames to draw on: SOURCE, or blank ones (--canvas, or a seqinfo.ini as SOURCE)
    up to ``last_frame()``."""
    canvas = chosen.canvas
    if canvas is not None or chosen.path is None or seqinfo_file(chosen.path) is not None:
        return blank_source(chosen.path, canvas, chosen.frames, last_frame() if canvas is not None else 0)
    return open_source(chosen.path, chosen.frames)


@dataclass(frozen=True)
class Rendered:
    """What a drawing run did."""

    frames: int  # frames written
    objects: int  # objects drawn, over all frames
    undrawn: int  # objects whose frames the source lacks
    damaged: int  # frames of the source that could not be decoded
    seconds: float
