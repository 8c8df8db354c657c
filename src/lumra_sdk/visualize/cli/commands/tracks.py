"""The tracks and detections commands: result files drawn onto a video, images or a canvas."""

from __future__ import annotations

import os
import re
import stat
from dataclasses import replace
from pathlib import Path

import numpy as np

from ..draw.painter import Painter
from ..draw.traces import TraceKeeper
from ..errors import InputError
from ..frames import Frame, KeyKind
from ..options.settings import DrawingOptions, SinkOptions, SourceOptions, drawing_options
from ..progress import summary
from ..read.canvas import seqinfo_file
from ..read.images import IMAGE_EXTENSIONS
from ..read.sources import DEFAULT_FPS, open_source
from ..records.class_names import class_filter, class_names_for
from ..records.coco import read_coco
from ..records.mot import read_mot
from ..records.mots import looks_like_mots, read_mots
from ..records.results import Results
from ..records.text import first_text
from ..records.yolo import read_yolo
from ..write.outputs import file_kind
from ..write.sinks import open_sink, output_kind
from .rendering import Rendered, chroma_subsampled, open_frames, render_frames, warn, warning_lines


def _listing(items, limit: int = 5) -> str:
    items = list(items)
    shown = ", ".join(str(i) for i in items[:limit])
    return shown + (f" and {len(items) - limit} more" if len(items) > limit else "")


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def unmatched(results: Results, source, source_path: str) -> tuple[int, list[str]]:
    """Objects whose frame the source does not have, and orphans: (count, messages)."""
    messages = []
    undrawn = 0
    missing = source.missing(results.by_key, results.key_kind)
    if missing:
        missing.sort()
        objects = sum(len(results.by_key[k]) for k in missing)
        undrawn += objects
        messages.append(
            f"{results.path} names {_count(len(missing), 'frame')} that {source_path} does not have "
            f"({_listing(missing)}; see {results.origin[missing[0]]}): "
            f"{_count(objects, 'object')} not drawn"
        )
    if results.orphans:
        objects = sum(n for _, n in results.orphans)
        undrawn += objects
        messages.append(
            f"{results.path}: {_count(objects, 'object')} not drawn, for want of a frame: "
            f"{_listing(d for d, _ in results.orphans)}"
        )
    return undrawn, messages


def check_strict(options: DrawingOptions, results: Results, source) -> int:
    """The count of undrawn objects; with --strict, any is an error."""
    undrawn, messages = unmatched(results, source, _shown_source(options.source, source))
    if undrawn and options.pipeline.strict:
        raise InputError(f"{messages[0]} (--strict)")
    return undrawn


def _painter(options: DrawingOptions, results: Results) -> Painter:
    chosen = options.classes
    names = class_names_for(chosen.names, results)
    style = replace(
        options.style,
        classes=class_filter(chosen.classes, names, results),
        blur_classes=class_filter(chosen.blur, names, results, option="blur"),
        pixelate_classes=class_filter(chosen.pixelate, names, results, option="pixelate"),
    )
    return Painter(style, names)


def _for_output(painter: Painter, sink: SinkOptions, source) -> None:
    """The painter's style told whether the output keeps colour at half resolution (before any frame)."""
    painter.style = replace(painter.style, chroma_subsampled=chroma_subsampled(sink.out, source))


def report_damage(source, source_path: str | None, strict: bool) -> None:
    """Warns about frames of the source that could not be decoded; with --strict they fail the run."""
    damaged = source.damaged
    if not damaged:
        return
    text = f"{source_path}: {_count(len(damaged), 'frame')} damaged ({_listing(damaged)})"
    if strict:
        raise InputError(f"{text}; nothing written (--strict)")
    warn(f"{text}: skipped or drawn as the decoder could rebuild them")


def first_frame_warm_up(source, results: Results, draw):
    """Draws the objects of the video's first frame that has any onto a blank frame of its size.

    Run while the first frames are decoded, it makes the renderer, its
    fonts and those labels, which the first frame would otherwise wait for.
    None where there is nothing to do it with (images, or no objects).
    """
    # The size as stored: a turned video's renderer at the other size draws lines and
    # labels as wide (both follow the shorter side) in the same font, so this warms it too.
    size = getattr(source, "stored_size", None)
    if size is None or results.key_kind != KeyKind.NUMBER:
        return None
    number = min((n for n in results.by_key if n >= 1 and n in source.range), default=None)  # from 1
    if number is None:
        return None
    blank = np.zeros((size[1], size[0], 3), np.uint8)
    return lambda: draw(Frame(number, None, blank, "warm-up"))


def _draw_all(options: DrawingOptions, source, results: Results, draw, inputs: list[str | None]) -> Rendered:
    out = options.sink
    quiet = options.pipeline.quiet
    if out.fps is not None and output_kind(out.out) != "video":
        raise InputError(f"--fps: {out.out} is not a video; the frame rate applies to video outputs only")
    check_strict(options, results, source)  # what is known before reading the frames
    fps = out.fps or source.fps or DEFAULT_FPS
    retime = out.fps is not None  # --fps respaces the frames; the sound would not fit them
    sink = open_sink(
        out.out,
        inputs=inputs,
        fps=fps,
        frame_count=source.count,
        retime=retime,
        codec=out.codec,
        quality=out.quality,
        audio_from=options.source.path if source.audio and not retime else None,
    )
    with sink:
        frames, objects, seconds = render_frames(
            source.frames(),
            source.count,
            draw,
            sink,
            quiet,
            first_frame_warm_up(source, results, draw),
            lambda: getattr(source, "frame_size", None),
        )
        report_damage(source, options.source.path, options.pipeline.strict)
        undrawn = check_strict(options, results, source)
        sink.commit()
    for message in unmatched(results, source, _shown_source(options.source, source))[1]:
        warn(message)
    if not quiet:
        line = summary(out.out, frames, objects, seconds, damaged=len(source.damaged))
        if undrawn:
            total = results.count + sum(n for _, n in results.orphans)
            line += f"; {undrawn} of {_count(total, 'object')} not drawn: their frames are not in {_shown_source(options.source, source)}"
        print(line)
    return Rendered(frames, objects, undrawn, len(source.damaged), seconds)


def _shown_source(chosen: SourceOptions, source) -> str:
    """SOURCE as messages name it: a canvas has no file."""
    return chosen.path if chosen.path is not None else f"the canvas ({source.count} frames)"


def _last_frame(results: Results) -> int:
    return max((k for k in results.by_key if isinstance(k, int)), default=1)


@warning_lines
def run_tracks(args) -> int:
    draw_tracks(args.tracks, drawing_options(args))
    return 0


def draw_tracks(tracks: str, options: DrawingOptions) -> Rendered:
    """The tracks command: MOTChallenge (or MOTS) ``tracks`` drawn onto the source into the sink."""
    if os.path.isdir(tracks) and any(Path(tracks).glob("*.txt")):
        raise InputError(
            f"{tracks}: is a folder; for YOLO labels use 'lumra-viz detections', "
            "for tracks name a MOTChallenge text file"
        )
    results = read_tracks(tracks)
    painter = _painter(options, results)
    source = open_frames(options.source, lambda: _last_frame(results))
    _for_output(painter, options.sink, source)
    style = painter.style
    keeper = TraceKeeper(results.by_key, style.trace_length if style.show_traces else 0)

    def draw(frame: Frame):
        objs = painter.kept(results.by_key.get(frame.number, []))
        traces = [keeper.trace(o, frame.number) for o in objs]
        return painter.draw_tracks(frame.image, objs, traces), len(objs)

    inputs = [options.source.path, tracks, options.classes.names, options.style.font_path]
    return _draw_all(options, source, results, draw, inputs)


def read_tracks(path: str) -> Results:
    """MOTChallenge text, or MOTS text (instance masks) when its first line reads as MOTS."""
    if os.path.isfile(path) and looks_like_mots(first_text(path)):
        return read_mots(path)
    return read_mot(path)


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
    head = first_text(path)
    if head.startswith(("[", "{")):
        return read_coco(path, annotations, by_name=by_name)
    if re.match(r"\d+\s*,\s*-?\d+\s*,", head):
        raise InputError(
            f"{path}: reads as MOTChallenge text; draw MOTChallenge tracks with 'lumra-viz tracks'"
        )
    expected = "expected COCO results (.json) or YOLO labels (a folder of .txt files)"
    try:
        st = os.stat(path)
    except OSError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise InputError(f"{path}: is {file_kind(st.st_mode)}, not a regular file; {expected}")
    if st is not None and st.st_size == 0:
        raise InputError(f"{path}: is empty; {expected}")
    raise InputError(f"{path}: {expected}")


def _single_image_key(path: str, kind: str):
    """The key of the one image ``path`` (as the image source numbers it), or None."""
    if not os.path.isfile(path) or os.path.splitext(path)[1].lower() not in IMAGE_EXTENSIONS:
        return None
    stem = Path(path).stem
    return {"stem": stem, "name": Path(path).name, "number": int(stem) if stem.isdigit() else 1}[kind]


def _one_image_one_file(path: str | None, results: Results) -> None:
    """One image and results for one frame: those results belong to the image, whatever its name."""
    if path is None:  # a canvas
        return
    image_key = _single_image_key(path, results.key_kind)
    if image_key is None or results.key_kind == "name" or len(results.by_key) != 1:
        return
    ((key, objs),) = results.by_key.items()
    if key != image_key:
        results.by_key = {image_key: objs}
        results.origin = {image_key: results.origin[key]}


@warning_lines
def run_detections(args) -> int:
    draw_detections(args.results, args.annotations, drawing_options(args))
    return 0


def draw_detections(detections: str, annotations: str | None, options: DrawingOptions) -> Rendered:
    """The detections command: COCO JSON (with its ``annotations``) or YOLO labels drawn into the sink."""
    chosen = options.source
    if chosen.canvas is not None or chosen.path is None or seqinfo_file(chosen.path):
        # blank frames are numbered: COCO image ids and YOLO file names give the numbers
        results = read_detections(detections, annotations, by_name=False)
        source = open_frames(chosen, lambda: _last_frame(results))
    else:
        source = open_source(chosen.path, chosen.frames)
        results = read_detections(detections, annotations, by_name=source.has_names)
    _one_image_one_file(chosen.path, results)
    painter = _painter(options, results)
    _for_output(painter, options.sink, source)

    def draw(frame: Frame):
        objs = painter.kept(results.by_key.get(frame.key(results.key_kind), []))
        return painter.draw_detections(frame.image, objs), len(objs)

    inputs = [chosen.path, detections, annotations, options.classes.names, options.style.font_path]
    return _draw_all(options, source, results, draw, inputs)
