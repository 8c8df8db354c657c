"""The sink an output's name asks for: a video, one image or a folder."""

from __future__ import annotations

import os
from collections.abc import Sequence

from ..errors import InputError
from ..read.images import IMAGE_EXTENSIONS
from .images import FolderSink, ImageSink
from .video import VideoSink
from .video_formats import CONTAINERS


def output_kind(out: str) -> str:
    """'video', 'image' or 'folder', from the output's name."""
    ext = os.path.splitext(out.rstrip("/\\"))[1].lower()
    if out.endswith(("/", os.sep)) or os.path.isdir(out):
        return "folder"
    if ext in CONTAINERS:
        return "video"
    if ext in IMAGE_EXTENSIONS:
        return "image"
    if ext == "":
        return "folder"
    raise InputError(
        f"{out}: cannot tell what to write from the extension {ext!r}: name a video "
        f"({', '.join(CONTAINERS)}), an image ({', '.join(IMAGE_EXTENSIONS)}) or a folder"
    )


def open_sink(
    out: str,
    inputs: Sequence[str | None],
    fps: float,
    frame_count: int | None,
    *,
    retime: bool = True,
    codec: str | None = None,
    quality: int | None = None,
    audio_from: str | None = None,
):
    kind = output_kind(out)
    if kind == "image" and frame_count is not None and frame_count > 1:
        raise InputError(
            f"{out}: is one image, but {frame_count} frames are selected; "
            "write a video or a folder, or pick one frame with --frames N"
        )
    if kind != "video" and (codec is not None or quality is not None):
        raise InputError(f"{out}: --codec and --quality go with a video output")
    if kind == "video":
        return VideoSink(out, inputs, fps, retime=retime, codec=codec, quality=quality, audio_from=audio_from)
    if kind == "image":
        return ImageSink(out, inputs)
    return FolderSink(out, inputs)
