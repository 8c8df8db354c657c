"""Frames from image files: a folder of images in natural order, or one image."""

from __future__ import annotations

import os
import re
from pathlib import Path

import cv2
import numpy as np

from ..errors import InputError
from ..frames import Frame, FrameRange, KeyKind
from .seqinfo import SeqInfo

IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp")


def natural_key(name: str):
    """Sort key that puts frame2 before frame10."""
    return [
        (0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", name) if part
    ]


def read_image(path) -> np.ndarray:
    try:
        data = np.fromfile(path, dtype=np.uint8)
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None
    image = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
    if image is None:
        raise InputError(f"{path}: cannot read this image")
    return image


class ImageFiles:
    """A folder of images sorted by name (as MOTChallenge's img1/), or one image.

    A frame's number is the number its file is named after (000042.jpg is
    frame 42) when every file of the folder is named by a different number,
    and otherwise its position in the sorted list, counted from 1.
    """

    has_names = True
    audio = False  # no sound to carry over
    damaged: tuple[int, ...] = ()  # image files are read whole or fail

    def __init__(self, path: str, frame_range: FrameRange):
        self.path = path
        p = Path(path)
        if p.is_dir():
            try:
                files = [f for f in p.iterdir() if f.suffix.lower() in IMAGE_EXTENSIONS and f.is_file()]
            except OSError as e:
                raise InputError(f"{path}: cannot list the folder: {e.strerror or e}") from None
            if not files:
                raise InputError(f"{path}: no images ({', '.join(IMAGE_EXTENSIONS)}) in this folder")
            files.sort(key=lambda f: natural_key(f.name))
            self.fps = _sequence_frame_rate(p)
        else:
            files = [p]
            self.fps = None
        stems = [f.stem for f in files]
        if all(s.isdigit() for s in stems) and len({int(s) for s in stems}) == len(stems):
            numbers = [int(s) for s in stems]
        else:
            numbers = list(range(1, len(files) + 1))
        self._all = list(zip(numbers, files))
        self._selected = [(n, f) for n, f in self._all if n in frame_range]
        self.count = len(self._selected)

    def frames(self):
        for number, file in self._selected:
            yield Frame(number, file.name, read_image(os.fspath(file)), os.fspath(file))

    def missing(self, keys, kind: KeyKind) -> list:
        """Those of ``keys`` that name no frame of the source, selected or not."""
        present = {Frame(n, f.name, None, "").key(kind) for n, f in self._all}
        return [k for k in keys if k not in present]


def _sequence_frame_rate(folder: Path) -> float | None:
    """The frame rate of a MOTChallenge sequence (seqinfo.ini beside img1/), if it states a usable one."""
    for candidate in (folder, folder.parent):
        try:
            info = SeqInfo.in_folder(candidate)
        except InputError:
            return None  # an unreadable seqinfo.ini does not stop the images from being drawn
        if info is not None:
            return info.frame_rate()
    return None
