"""Where frames come from (a video, a folder of images, one image) and where they go.

Sinks never write in place: a video or an image is written under a temporary
name in the output's own folder and a folder of images into a temporary
folder beside it; only a complete output is moved into place, so a failed or
interrupted run leaves any earlier output as it was and no partial files.
"""

from __future__ import annotations

import configparser
import os
import re
import secrets
import shutil
from dataclasses import dataclass
from pathlib import Path

import cv2
import numpy as np

from .errors import InputError, OutputError

IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp")
# Video container -> the codec OpenCV writes into it.
VIDEO_CODECS = {".mp4": "mp4v", ".m4v": "mp4v", ".mov": "mp4v", ".avi": "MJPG", ".mkv": "MJPG"}
DEFAULT_FPS = 25.0


@dataclass
class FrameRange:
    """Frame numbers FIRST to LAST, both included; None leaves that side open."""

    first: int | None = None
    last: int | None = None

    def __contains__(self, number: int) -> bool:
        return (self.first is None or number >= self.first) and (self.last is None or number <= self.last)

    def __str__(self) -> str:
        first = "" if self.first is None else self.first
        last = "" if self.last is None else self.last
        return str(first) if first == last and first != "" else f"{first}:{last}"


@dataclass
class Frame:
    """One frame of a source: its number, its file name (None in a video) and its pixels."""

    number: int
    name: str | None
    image: np.ndarray
    where: str  # the frame as named in messages

    @property
    def stem(self) -> str | None:
        return None if self.name is None else os.path.splitext(self.name)[0]

    def key(self, kind: str):
        """The frame's key of the given kind: "number", "name" or "stem"."""
        return {"number": self.number, "name": self.name, "stem": self.stem}[kind]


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

    def missing(self, keys, kind: str) -> list:
        """Those of ``keys`` that name no frame of the source, selected or not."""
        present = {{"number": n, "name": f.name, "stem": f.stem}[kind] for n, f in self._all}
        return [k for k in keys if k not in present]


def _sequence_frame_rate(folder: Path) -> float | None:
    """The frame rate of a MOTChallenge sequence (seqinfo.ini beside img1/), if any."""
    for candidate in (folder / "seqinfo.ini", folder.parent / "seqinfo.ini"):
        if candidate.is_file():
            parser = configparser.ConfigParser()
            try:
                parser.read(candidate, encoding="utf-8")
                rate = float(parser.get("Sequence", "frameRate"))
            except (configparser.Error, ValueError, OSError, UnicodeDecodeError):
                return None
            return rate if rate > 0 else None
    return None


class VideoFile:
    """The frames of a video, numbered from 1."""

    has_names = False

    def __init__(self, path: str, frame_range: FrameRange):
        self.path = path
        self.range = frame_range
        # FFmpeg, inside OpenCV, prints its own complaints about a file it
        # cannot read; the command reports that itself, in one line. (FFmpeg
        # reads this when the process opens its first video.)
        os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
        capture = cv2.VideoCapture(path)
        if not capture.isOpened():
            raise InputError(f"{path}: cannot read this as a video or an image")
        self._capture = capture
        fps = capture.get(cv2.CAP_PROP_FPS)
        self.fps = fps if fps and fps > 0 and np.isfinite(fps) else None
        total = int(capture.get(cv2.CAP_PROP_FRAME_COUNT) or 0)
        if total > 0:
            first = max(1, frame_range.first or 1)
            last = total if frame_range.last is None else min(frame_range.last, total)
            self.count = max(0, last - first + 1)
        elif frame_range.last is not None and frame_range.last < 1:
            self.count = 0  # video frames are counted from 1
        else:
            self.count = None  # unknown until read
        self.read = 0  # frames read (or skipped over) so far
        self.exhausted = False

    def frames(self):
        capture = self._capture
        try:
            while self.range.last is None or self.read < self.range.last:
                number = self.read + 1
                if number in self.range:
                    ok, image = capture.read()
                else:  # before the range: decode nothing, but count the frame
                    ok, image = capture.grab(), None
                if not ok:
                    self.exhausted = True
                    break
                self.read = number
                if image is not None:
                    yield Frame(number, None, image, f"{self.path} frame {number}")
        finally:
            capture.release()
        if self.read == 0:
            raise InputError(f"{self.path}: no frames could be read from this video")

    def missing(self, keys, kind: str) -> list:
        """Those of ``keys`` that name no frame of the video.

        Frames past the last one read count as missing only when the video
        was read to its end; a range that stopped earlier leaves them open.
        """
        if kind != "number":
            return list(keys)
        return [k for k in keys if k < 1 or (self.exhausted and k > self.read)]


def open_source(path: str, frame_range: FrameRange):
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file or folder")
    if os.path.isdir(path) or os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS:
        source = ImageFiles(path, frame_range)
    else:
        source = VideoFile(path, frame_range)
    if source.count == 0:
        raise InputError(f"{path}: --frames {frame_range} selects no frame of this source")
    return source


# ---------------------------------------------------------------------------
# Sinks


def output_kind(out: str) -> str:
    """'video', 'image' or 'folder', from the output's name."""
    ext = os.path.splitext(out.rstrip("/\\"))[1].lower()
    if out.endswith(("/", os.sep)) or os.path.isdir(out):
        return "folder"
    if ext in VIDEO_CODECS:
        return "video"
    if ext in IMAGE_EXTENSIONS:
        return "image"
    if ext == "":
        return "folder"
    raise InputError(
        f"{out}: cannot tell what to write from the extension {ext!r}: name a video "
        f"({', '.join(VIDEO_CODECS)}), an image ({', '.join(IMAGE_EXTENSIONS)}) or a folder"
    )


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _new_temp(out: str, create, parent: str, prefix: str, suffix: str) -> str:
    """Creates a new file or folder named prefix + random + suffix in parent.

    Unlike the tempfile module, it leaves the permissions to the umask, so
    the finished output gets the same permissions as any other new file.
    """
    for _ in range(100):
        path = os.path.join(parent, f"{prefix}{secrets.token_hex(4)}{suffix}")
        try:
            create(path)
        except FileExistsError:
            continue
        except OSError as e:
            raise OutputError(f"{out}: cannot write here: {e.strerror or e}") from None
        return path
    raise OutputError(f"{out}: cannot find a free temporary name in {parent}")


class _Sink:
    """Writes frames to a temporary place; commit() moves them into place."""

    def __init__(self, out: str, inputs: list[str]):
        self.out = out
        self.inputs = [p for p in inputs if p is not None]
        for path in self.inputs:
            if _same_file(out, path):
                raise InputError(f"{out}: the output would overwrite the input {path}")
        self.written = 0
        self._committed = False

    def _check_target(self, target: str) -> None:
        for path in self.inputs:
            if _same_file(target, path):
                raise InputError(f"{target}: the output would overwrite the input {path}")

    def _make_parent(self, path: str) -> str:
        parent = os.path.dirname(os.path.abspath(path))
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError as e:
            raise OutputError(f"{path}: cannot create the folder {parent}: {e.strerror or e}") from None
        return parent

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._committed:
            self.discard()
        return False

    def discard(self) -> None:
        pass


class FileSink(_Sink):
    """One file (a video or an image) written under a temporary name beside it."""

    def __init__(self, out: str, inputs: list[str]):
        super().__init__(out, inputs)
        if os.path.isdir(out):
            raise InputError(f"{out}: is a folder; name a file, or a folder without an extension")
        parent = self._make_parent(out)
        name, ext = os.path.splitext(os.path.basename(out))
        self.temp = _new_temp(
            out,
            lambda p: os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)),
            parent,
            f".{name}.",
            f".partial{ext}",
        )

    def discard(self) -> None:
        try:
            os.remove(self.temp)
        except FileNotFoundError:
            pass

    def _move_into_place(self) -> None:
        try:
            os.replace(self.temp, self.out)
        except OSError as e:
            raise OutputError(f"{self.out}: cannot write: {e.strerror or e}") from None
        self._committed = True


class VideoSink(FileSink):
    def __init__(self, out: str, inputs: list[str], fps: float):
        super().__init__(out, inputs)
        self.fps = fps
        self.codec = VIDEO_CODECS[os.path.splitext(out)[1].lower()]
        self._writer = None
        self._size = None

    def write(self, frame: Frame, image: np.ndarray) -> None:
        size = (image.shape[1], image.shape[0])
        if self._writer is None:
            self._writer = cv2.VideoWriter(self.temp, cv2.VideoWriter_fourcc(*self.codec), self.fps, size)
            if not self._writer.isOpened():
                raise OutputError(f"{self.out}: OpenCV cannot write this kind of video (codec {self.codec})")
            self._size = size
        elif size != self._size:
            raise InputError(
                f"{frame.where}: is {size[0]}x{size[1]}, but the video's frames are "
                f"{self._size[0]}x{self._size[1]}; write a folder of images instead"
            )
        self._writer.write(image)
        self.written += 1

    def commit(self) -> None:
        if self._writer is None:
            raise InputError(f"{self.out}: no frames to write")
        self._writer.release()
        self._writer = None
        if os.path.getsize(self.temp) == 0:
            raise OutputError(f"{self.out}: OpenCV wrote an empty video (codec {self.codec})")
        self._move_into_place()

    def discard(self) -> None:
        if self._writer is not None:
            self._writer.release()
            self._writer = None
        super().discard()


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
            with open(self.temp, "wb") as f:
                f.write(data)
        except OSError as e:
            raise OutputError(f"{self.out}: cannot write: {e.strerror or e}") from None
        self.written += 1

    def commit(self) -> None:
        if not self.written:
            raise InputError(f"{self.out}: no frames to write")
        self._move_into_place()


class FolderSink(_Sink):
    """A folder of images, built in a temporary folder beside it.

    Frames from image files keep their file names; frames of a video are
    named by their number (000001.png).
    """

    def __init__(self, out: str, inputs: list[str]):
        super().__init__(out, inputs)
        if os.path.exists(out) and not os.path.isdir(out):
            raise InputError(f"{out}: exists and is not a folder")
        stripped = out.rstrip("/\\") or out
        parent = self._make_parent(stripped)
        self.temp = _new_temp(
            out, lambda p: os.mkdir(p, 0o777), parent, f".{os.path.basename(stripped)}.", ".partial"
        )
        self._names: list[str] = []

    def write(self, frame: Frame, image: np.ndarray) -> None:
        name = frame.name if frame.name is not None else f"{frame.number:06d}.png"
        self._check_target(os.path.join(self.out, name))
        data = encode_image(image, os.path.splitext(name)[1], os.path.join(self.out, name))
        try:
            with open(os.path.join(self.temp, name), "wb") as f:
                f.write(data)
        except OSError as e:
            raise OutputError(f"{os.path.join(self.out, name)}: cannot write: {e.strerror or e}") from None
        self._names.append(name)
        self.written += 1

    def commit(self) -> None:
        if not self.written:
            raise InputError(f"{self.out}: no frames to write")
        try:
            if not os.path.exists(self.out):
                os.replace(self.temp, self.out)
            else:
                for name in self._names:
                    os.replace(os.path.join(self.temp, name), os.path.join(self.out, name))
                os.rmdir(self.temp)
        except OSError as e:
            raise OutputError(f"{self.out}: cannot write: {e.strerror or e}") from None
        self._committed = True

    def discard(self) -> None:
        shutil.rmtree(self.temp, ignore_errors=True)


def open_sink(out: str, inputs: list[str], fps: float, frame_count: int | None):
    kind = output_kind(out)
    if kind == "image" and frame_count is not None and frame_count > 1:
        raise InputError(
            f"{out}: is one image, but {frame_count} frames are selected; "
            "write a video or a folder, or pick one frame with --frames N"
        )
    if kind == "video":
        return VideoSink(out, inputs, fps)
    if kind == "image":
        return ImageSink(out, inputs)
    return FolderSink(out, inputs)
