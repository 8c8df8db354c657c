"""Rendering and evaluation from Python, without the command line.

``render_video`` is ``lumra-viz tracks`` (or ``detections``) and
``evaluate_sequence`` the figures of ``lumra-viz errors``: the same pipeline,
the same checks and the same errors (InputError for bad input, OutputError for
an output that could not be written, each with the command's one-line message).
Nothing is printed but the command's warnings; no progress bar.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal

if TYPE_CHECKING:
    from .cli.commands.rendering import Rendered
    from .cli.draw.painter import Style

PathLike = str | os.PathLike


def _path(value: PathLike | None) -> str | None:
    return None if value is None else os.fspath(value)


def _names(values: Sequence[str | int] | None) -> tuple[str, ...] | None:
    return None if values is None else tuple(str(v) for v in values)


def render_video(
    source: PathLike | None,
    results: PathLike,
    output: PathLike,
    *,
    kind: Literal["tracks", "detections"] = "tracks",
    annotations: PathLike | None = None,
    style: Style | None = None,
    frames: tuple[int | None, int | None] | None = None,
    canvas: tuple[int, int] | None = None,
    names: PathLike | None = None,
    classes: Sequence[str | int] | None = None,
    blur: Sequence[str | int] | None = None,
    pixelate: Sequence[str | int] | None = None,
    fps: float | None = None,
    codec: str | None = None,
    quality: int | None = None,
    strict: bool = False,
) -> Rendered:
    """Draws ``results`` onto the frames of ``source`` into ``output``; returns what was drawn.

    ``source`` is a video, a folder of images, one image or a seqinfo.ini
    (None with ``canvas=(width, height)``: blank frames). ``results`` are
    MOTChallenge or MOTS tracks (``kind="tracks"``) or COCO JSON / YOLO labels
    (``kind="detections"``, with the COCO ``annotations`` that name its
    images). ``output`` is a video, an image or a folder, told by its name,
    and appears whole or not at all. ``style`` is how objects are drawn
    (lumra_sdk.visualize.Style; default: the command's defaults); ``frames``
    (first, last) picks frames, both ends included; ``names`` a class-names file
    or "coco"; ``classes``, ``blur`` and ``pixelate`` choose classes by name or
    id; ``fps``, ``codec`` and ``quality`` are a video output's.
    """
    from .cli.commands.tracks import draw_detections, draw_tracks
    from .cli.draw.painter import Style
    from .cli.errors import InputError
    from .cli.frames import FrameRange
    from .cli.options.settings import (
        ClassOptions,
        DrawingOptions,
        PipelineOptions,
        SinkOptions,
        SourceOptions,
    )

    if kind not in ("tracks", "detections"):
        raise InputError(f"kind: expected 'tracks' or 'detections', got {kind!r}")
    if annotations is not None and kind != "detections":
        raise InputError("annotations: go with kind='detections' (COCO results)")
    options = DrawingOptions(
        source=SourceOptions(_path(source), FrameRange(*frames) if frames else FrameRange(), canvas),
        sink=SinkOptions(os.fspath(output), fps, codec, quality),
        style=style if style is not None else Style(),
        classes=ClassOptions(_path(names), _names(classes), _names(blur), _names(pixelate)),
        pipeline=PipelineOptions(quiet=True, strict=strict),
    )
    if kind == "tracks":
        return draw_tracks(os.fspath(results), options)
    return draw_detections(os.fspath(results), _path(annotations), options)


def evaluate_sequence(
    gt: PathLike,
    results: PathLike,
    *,
    source: PathLike | None = None,
    iou: float = 0.5,
    min_score: float | None = None,
    benchmark: str | None = None,
    seq_length: int | None = None,
    drop_outside: bool = False,
) -> dict[str, float | int]:
    """The figures of ``results`` against the ground truth ``gt`` (MOTChallenge text), as the
    errors command's summary gives them: {"MOTA": 0.61, "IDF1": ..., "HOTA": ..., "IDSW": 12, ...}.

    ``source`` is the sequence's frames or folder, whose seqinfo.ini states its
    length unless ``seq_length`` does; ``benchmark`` names the rules (MOT15,
    MOT16, MOT17, MOT20; default: told by the files); results scored below
    ``min_score`` are left out; rows outside frames 1..seq_length are refused,
    or dropped with ``drop_outside``.
    """
    from .cli.commands import errors_sequence as errors
    from .cli.options.settings import EvaluationOptions

    rules = EvaluationOptions(iou, min_score, benchmark, seq_length, drop_outside)
    path = _path(source)
    name = errors.sequence_name(path) if path is not None else "canvas"
    folder = errors.sequence_folder(path)
    # The same evaluation as the command's; the messages name seq_length, the argument, not --seq-length.
    result = errors.evaluate_sequence(name, os.fspath(gt), os.fspath(results), rules, folder, "seq_length")
    return result.evaluation.figures()


__all__ = ["render_video", "evaluate_sequence"]
