"""Where frames come from: a video (through PyAV), a folder of images, or one image."""

from __future__ import annotations

import os

from ..errors import InputError
from ..frames import FrameRange
from .images import IMAGE_EXTENSIONS, ImageFiles
from .video import VideoFile

DEFAULT_FPS = 25.0


def open_source(path: str, frame_range: FrameRange):
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file or folder")
    if os.path.isdir(path) or os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS:
        source: ImageFiles | VideoFile = ImageFiles(path, frame_range)
    else:
        source = VideoFile(path, frame_range)
    if source.count == 0:
        raise InputError(f"{path}: --frames {frame_range} selects no frame of this source")
    return source
