"""Frames into one image, or a folder of images built beside its final name."""

from __future__ import annotations

import os
from collections.abc import Sequence

import cv2
import numpy as np

from ..errors import InputError, OutputError, reason
from ..frames import Frame
from .base import FileSink, Sink
from .outputs import (
    check_folder_target,
    create_file,
    staged_folder,
    write_new_file,
)


def encode_image(image: np.ndarray, ext: str, where: str) -> bytes:
    ok, data = cv2.imencode(ext, image)
    if not ok:
        raise OutputError(f"{where}: OpenCV cannot write {ext} images")
    return data.tobytes()


class ImageSink(FileSink):
    """One image; a second frame is an error (the source had more than one)."""

    def write(self, frame: Frame, image: np.ndarray) -> None:
        if self.written:
            raise InputError(
                f"{self.out}: is one image, but the source has more than one frame; "
                "write a video or a folder, or pick one frame with --frames N"
            )
        data = encode_image(image, os.path.splitext(self.out)[1], self.out)
        try:
            write_new_file(self.temp, data)
        except OSError as e:
            raise OutputError(f"{self.out}: cannot write: {reason(e)}") from None
        self.written += 1


class FolderSink(Sink):
    """A folder of images, built in a temporary folder beside it.

    Frames from image files keep their file names; frames of a video are
    named by their number (000001.png).
    """

    def __init__(self, out: str, inputs: Sequence[str | None]):
        super().__init__(out, inputs)
        check_folder_target(out)
        self.staged = [staged_folder(out)]
        self.temp = self.staged[0].temp
        self._names: set[str] = set()

    def write(self, frame: Frame, image: np.ndarray) -> None:
        name = frame.name if frame.name is not None else f"{frame.number:06d}.png"
        shown = os.path.join(self.out, name)
        self._check_target(shown)
        if os.path.isdir(shown):
            raise OutputError(f"{shown}: cannot write: is a folder")
        data = encode_image(image, os.path.splitext(name)[1], shown)
        path = os.path.join(self.temp, name)
        try:
            if name not in self._names:
                create_file(path)
            write_new_file(path, data)
        except OSError as e:
            raise OutputError(f"{shown}: cannot write: {reason(e)}") from None
        self._names.add(name)
        self.written += 1
