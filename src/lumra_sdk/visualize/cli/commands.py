"""The three commands: demo, tracks and detections."""

from __future__ import annotations

import os
import sys
import time

import cv2

from .. import palette
from .demo import DemoScene
from .errors import InputError
from .formats import Results, read_class_names, read_coco, read_mot, read_yolo
from .frames import Frame
from .pipeline import Pipeline
from .progress import Progress, summary
from .render import Painter, Style, load_font
from .sinks import ImageSink, Tee, VideoSink, open_sink
from .sources import DEFAULT_FPS, open_source
from .traces import TraceKeeper

# The demo's still is taken late in the clip, when the traces are long.
DEMO_STILL_FRAME = 70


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
    )
    if style.font_path is not None:
        load_font(style.font_path, 12)  # a bad font fails now, before any work
    return style


def render_frames(frames, total, draw, sink, quiet: bool) -> tuple[int, int, float]:
    """Draws every frame into the sink and finishes it (reading, drawing and writing
    overlap); returns (frames, objects, seconds). The caller commits the sink."""
    progress = Progress(total, enabled=not quiet)
    start = time.perf_counter()
    # Frames are handled several at a time; OpenCV's threads within each call would only add overhead.
    opencv_threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        count, objects = Pipeline(frames, draw, sink.write, sink.finish, sink.prepare).run(progress)
    finally:
        cv2.setNumThreads(opencv_threads)
        progress.close()
    return count, objects, time.perf_counter() - start


def warn(message: str) -> None:
    print(f"lumra-viz: warning: {message}", file=sys.stderr)


def _listing(items, limit: int = 5) -> str:
    items = list(items)
    shown = ", ".join(str(i) for i in items[:limit])
    return shown + (f" and {len(items) - limit} more" if len(items) > limit else "")


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def report_unmatched(results: Results, source, source_path: str) -> None:
    """Warns about objects whose frame the source does not have, and about orphans."""
    missing = source.missing(results.by_key, results.key_kind)
    if missing:
        missing.sort()
        objects = sum(len(results.by_key[k]) for k in missing)
        warn(
            f"{results.path} names {_count(len(missing), 'frame')} that {source_path} does not have "
            f"({_listing(missing)}; see {results.origin[missing[0]]}): "
            f"{_count(objects, 'object')} not drawn"
        )
    if results.orphans:
        objects = sum(n for _, n in results.orphans)
        warn(
            f"{results.path}: {_count(objects, 'object')} not drawn, for want of a frame: "
            f"{_listing(d for d, _ in results.orphans)}"
        )


def _class_names(args, results: Results) -> dict[int, str]:
    return read_class_names(args.names) if args.names is not None else results.class_names


def report_damage(source, source_path: str, strict: bool) -> None:
    """Warns about frames of the source that could not be decoded; with --strict they fail the run."""
    damaged = source.damaged
    if not damaged:
        return
    text = f"{source_path}: {_count(len(damaged), 'frame')} damaged ({_listing(damaged)})"
    if strict:
        raise InputError(f"{text}; nothing written (--strict)")
    warn(f"{text}: skipped or drawn as the decoder could rebuild them")


def _draw_all(args, source, results: Results, draw, inputs: list[str]) -> None:
    fps = args.fps or source.fps or DEFAULT_FPS
    retime = args.fps is not None  # --fps respaces the frames; the sound would not fit them
    sink = open_sink(
        args.out,
        inputs=inputs,
        fps=fps,
        frame_count=source.count,
        retime=retime,
        codec=args.codec,
        quality=args.quality,
        audio_from=args.source if source.audio and not retime else None,
    )
    with sink:
        frames, objects, seconds = render_frames(source.frames(), source.count, draw, sink, args.quiet)
        report_damage(source, args.source, args.strict)
        sink.commit()
    report_unmatched(results, source, args.source)
    if not args.quiet:
        print(summary(args.out, frames, objects, seconds, damaged=len(source.damaged)))


def run_tracks(args) -> int:
    style = style_from(args)
    results = read_mot(args.tracks)
    painter = Painter(style, _class_names(args, results))
    source = open_source(args.source, args.frames)
    keeper = TraceKeeper(results.by_key, style.trace_length if style.show_traces else 0)

    def draw(frame: Frame):
        objs = painter.kept(results.by_key.get(frame.number, []))
        traces = [keeper.trace(o, frame.number) for o in objs]
        return painter.draw_tracks(frame.image, objs, traces), len(objs)

    _draw_all(args, source, results, draw, [args.source, args.tracks, args.names, args.font])
    return 0


def read_detections(path: str, annotations: str | None, by_name: bool) -> Results:
    """COCO JSON (a .json file) or YOLO labels (a folder, or one .txt file)."""
    if os.path.isdir(path) or path.lower().endswith(".txt"):
        if annotations is not None:
            raise InputError(f"{annotations}: --annotations goes with COCO results (.json), not YOLO labels")
        return read_yolo(path, by_stem=by_name)
    if path.lower().endswith(".json"):
        return read_coco(path, annotations, by_name=by_name)
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file or folder")
    raise InputError(f"{path}: expected COCO results (.json) or YOLO labels (a folder of .txt files)")


def run_detections(args) -> int:
    style = style_from(args)
    source = open_source(args.source, args.frames)
    results = read_detections(args.results, args.annotations, by_name=source.has_names)
    painter = Painter(style, _class_names(args, results))

    def draw(frame: Frame):
        objs = painter.kept(results.by_key.get(frame.key(results.key_kind), []))
        return painter.draw_detections(frame.image, objs), len(objs)

    _draw_all(
        args, source, results, draw, [args.source, args.results, args.annotations, args.names, args.font]
    )
    return 0


def run_demo(args) -> int:
    style = style_from(args)
    scene = DemoScene()
    tracks = scene.tracks()
    painter = Painter(style, scene.class_names)
    keeper = TraceKeeper(tracks, style.trace_length if style.show_traces else 0)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise InputError(
            f"{args.out}: exists and is not a folder; the demo writes demo.mp4 and demo.png into a folder"
        )
    video_path = os.path.join(args.out, "demo.mp4")
    still_path = os.path.join(args.out, "demo.png")
    frames = (Frame(n, None, scene.image(n), f"demo frame {n}") for n in range(1, scene.frames + 1))

    def draw(frame: Frame):
        objs = tracks[frame.number]
        traces = [keeper.trace(o, frame.number) for o in objs]
        return painter.draw_tracks(frame.image, objs, traces), len(objs)

    with VideoSink(video_path, [], scene.fps) as video, ImageSink(still_path, []) as still:
        both = Tee((video, lambda frame: True), (still, lambda frame: frame.number == DEMO_STILL_FRAME))
        count, objects, seconds = render_frames(frames, scene.frames, draw, both, args.quiet)
        both.commit()
    if not args.quiet:
        print(summary(f"{video_path} and {still_path}", count, objects, seconds))
    return 0
