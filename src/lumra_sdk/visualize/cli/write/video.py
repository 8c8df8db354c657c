"""Frames into a video through PyAV: the codec chosen, frames as 4:2:0 planes, the encoder fed."""

from __future__ import annotations

import functools
import os
import threading
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import TYPE_CHECKING

import cv2
import numpy as np

from ..errors import InputError, OutputError, reason
from ..frames import Frame
from ..pipeline.stages import cores
from ..read.pyav_open import quiet_ffmpeg
from .audio import AudioTrack
from .base import FileSink
from .outputs import (
    sync_file,
)
from .video_formats import CODECS, CONTAINERS, Codec

if TYPE_CHECKING:
    from av.container import OutputContainer
    from av.video.stream import VideoStream


def video_codec(out: str, name: str | None, quality: int | None) -> tuple[Codec, int]:
    """The codec and quality level to write ``out`` with; bad choices fail before any work."""
    ext = os.path.splitext(out)[1].lower()
    default, allowed = CONTAINERS[ext]
    codec = CODECS[name or default]
    if codec.name not in allowed:
        raise InputError(f"{out}: a {ext} video cannot hold {codec.name}; choose one of {', '.join(allowed)}")
    if quality is None:
        quality = codec.default
    elif not codec.best <= quality <= codec.worst:
        raise InputError(
            f"--quality {quality}: {codec.name}'s {codec.scale} goes from {codec.best} (best) "
            f"to {codec.worst}, got {quality}"
        )
    return codec, quality


def _rate(fps: float) -> Fraction:
    return Fraction(fps).limit_denominator(1001 * 1000)


@dataclass
class Prepared:
    """A drawn frame made ready for the encoder: its 4:2:0 planes, padded to an even size."""

    data: np.ndarray
    width: int  # the drawn frame's own size, before padding
    height: int
    borrowed: bool = False  # data lies in memory that is used again once the frame is written


# FFmpeg's numbers for the colour matrix and range planes_420 makes.
COLORSPACE_BT601 = 6  # AVCOL_SPC_SMPTE170M


RANGE_LIMITED, RANGE_FULL = 1, 2  # AVCOL_RANGE_MPEG, AVCOL_RANGE_JPEG


def planes_420(image: np.ndarray, pix_fmt: str, out: np.ndarray | None = None) -> np.ndarray:
    """A BGR image of even size as the Y, U and V planes of ``pix_fmt``, one above the other.

    ``out``, if given, is where they go: an array of their shape.

    OpenCV converts exactly (to the level), in parallel with other frames and
    without the interpreter's lock: limited-range BT.601 for yuv420p, and the
    full-range JPEG form for yuvj420p (its chroma averaged over 2x2 pixels).
    """
    if pix_fmt == "yuv420p":
        return cv2.cvtColor(image, cv2.COLOR_BGR2YUV_I420, dst=out)
    if pix_fmt != "yuvj420p":
        raise ValueError(f"no conversion to {pix_fmt}")
    height, width = image.shape[:2]
    y, cr, cb = cv2.split(cv2.cvtColor(image, cv2.COLOR_BGR2YCrCb))
    half = (width // 2, height // 2)
    u, v = (cv2.resize(c, half, interpolation=cv2.INTER_AREA) for c in (cb, cr))
    planes = (y.reshape(-1), u.reshape(-1), v.reshape(-1))
    if out is None:
        return np.concatenate(planes).reshape(height * 3 // 2, width)
    np.concatenate(planes, out=out.reshape(-1))
    return out


def prepared_420(image: np.ndarray, pix_fmt: str, out: np.ndarray | None = None) -> Prepared:
    """A drawn image as an encoder of ``pix_fmt`` takes it, padded to an even size; its planes go
    into ``out`` if they have its shape."""
    height, width = image.shape[:2]
    image = even_size(image)
    if out is not None and out.shape != (image.shape[0] * 3 // 2, image.shape[1]):
        out = None
    return Prepared(planes_420(image, pix_fmt, out), width, height)


@functools.lru_cache(maxsize=16)
def buffer_keeps_planes(av, shape: tuple[int, ...], pix_fmt: str) -> bool:
    """Whether this PyAV's ``VideoFrame.from_numpy_buffer`` takes planes of this shape as they are.
    PyAV 17 makes a frame of a 4n + 2 rows high picture (chroma planes of an odd number of rows)
    two rows short, and the encoder then reads every plane askew; such frames are copied in by
    ``from_ndarray`` instead."""
    probe = np.random.default_rng(0).integers(0, 256, shape, dtype=np.uint8)  # no period to hide a shift
    frame = av.VideoFrame.from_numpy_buffer(probe, format=pix_fmt)
    if (frame.height * 3 // 2, frame.width) != shape:
        return False
    flat = probe.reshape(-1)
    start = 0
    for plane in frame.planes:
        rows = np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)[:, : plane.width]
        if not np.array_equal(rows.reshape(-1), flat[start : start + rows.size]):
            return False
        start += rows.size
    return True


def even_size(image: np.ndarray) -> np.ndarray:
    """The image grown by a copy of its last row or column to an even size (4:2:0 needs one)."""
    height, width = image.shape[:2]
    bottom, right = height % 2, width % 2
    if not (bottom or right):
        return image
    return cv2.copyMakeBorder(image, 0, bottom, 0, right, cv2.BORDER_REPLICATE)


def encoder_threads(cores: int) -> int:
    """Threads for the video encoder on a machine with ``cores`` cores.

    About two thirds of the cores, leaving the rest to decoding and drawing:
    1080p with 20 tracks ran fastest with 3 x264 frame threads on 4 cores,
    5 on 8 and 10 on 15 (fewer left the encoder short; more, up to x264's
    own default of one and a half a core, gained nothing for the CPU time).
    On one or two cores the encoder runs on the writing thread alone: two
    frame threads and their lookahead thread kept 3.2 cores busy beside
    reading and drawing (720p, 20 tracks), where one kept 1.8 for the same
    frames per second on two cores of their own.
    """
    return max(1, min(16, round(cores * 2 / 3)))


class VideoSink(FileSink):
    """A video encoded through PyAV.

    Frames of a video source keep their presentation times (so a variable
    frame rate stays in sync) unless ``retime`` is set; frames of images are
    spaced at ``fps``. ``audio_from`` names a video whose sound is carried
    over for the span of the frames written.
    """

    def __init__(
        self,
        out: str,
        inputs: Sequence[str | None],
        fps: float,
        *,
        retime: bool = True,
        codec: str | None = None,
        quality: int | None = None,
        audio_from: str | None = None,
    ):
        self.codec, self.quality = video_codec(out, codec, quality)
        super().__init__(out, inputs)
        self._av = quiet_ffmpeg()
        self.ext = os.path.splitext(out)[1].lower()
        self.fps = fps
        self.retime = retime
        self.audio_from = audio_from
        # Set by _open, on the first frame written.
        self._container: OutputContainer | None = None
        self._stream: VideoStream | None = None
        self._audio: AudioTrack | None = None
        self._size: tuple[int, int] | None = None
        self._first_pts: int | None = None
        self._source_start = 0.0  # the source time of the first frame written, in seconds
        self._last_pts: int | None = None
        self._time_base: Fraction | None = None
        self._muxed = 0  # bytes of encoded data handed to the muxer
        self._lock = threading.Lock()  # held while FFmpeg works on the container

    # -- set-up ------------------------------------------------------------

    def _open(self, frame: Frame, width: int, height: int) -> None:
        av = self._av
        keep_times = not self.retime and frame.pts is not None and frame.time_base is not None
        rate = _rate(self.fps)
        self._time_base = frame.time_base if keep_times and frame.time_base is not None else 1 / rate
        self._keep_times = keep_times
        options = {"movflags": "+faststart"} if self.ext in (".mp4", ".m4v", ".mov") else {}
        container = av.open(self.temp, "w", container_options=options)
        self._container = container
        codec = self.codec
        stream = container.add_stream(codec.encoder, rate=rate)
        cc = stream.codec_context
        cc.width, cc.height = width, height
        cc.pix_fmt = codec.pix_fmt
        cc.time_base = self._time_base
        stream.time_base = self._time_base
        if frame.aspect is not None:
            # An anamorphic source's pixels keep their shape. (VP9 and AV1
            # streams have nowhere to say it: in WebM it is lost.)
            cc.sample_aspect_ratio = frame.aspect
        # The planes are BT.601 (see planes_420); said so, players turn them
        # back into these colours, where left unsaid most take HD for BT.709.
        # The source's primaries and transfer stay as they were: no colour is
        # converted between gamuts.
        cc.colorspace = COLORSPACE_BT601
        cc.color_range = RANGE_FULL if codec.pix_fmt == "yuvj420p" else RANGE_LIMITED
        if frame.colors is not None:
            cc.color_primaries, cc.color_trc = frame.colors
        cc.options = self._encoder_options()
        if codec.name == "h264":
            # PyAV asks for slice threads, which split each frame between
            # x264's threads; its frame threads, each on a frame of its own,
            # write 1080p a third faster (1.6 times without drawing) into a
            # smaller file.
            cc.thread_type = "FRAME"
        if codec.scale == "qscale":
            cc.qscale = self.quality
        self._stream = stream
        if self.audio_from is not None:
            self._audio = AudioTrack.open(av, self.audio_from, container, self.ext)
        self._size = (width, height)

    def _encoder_options(self) -> dict[str, str]:
        q = str(self.quality)
        name = self.codec.name
        threads = encoder_threads(cores())
        if name == "h264":
            # superfast keeps pace with decoding and drawing at 1080p and still
            # writes smaller files than mp4v (MPEG-4 Visual) with a cleaner picture; the
            # quality level, not the preset, sets how clean the result looks.
            # With many frame threads, one lookahead thread (x264's choice,
            # a sixth of them) deciding the frame types sets the pace; a
            # third of them keep up (15 cores: 1.9 times the frames/s
            # encoding drawn 1080p alone, the same file size).
            lookahead = max(1, threads // 3)
            return {
                "crf": q,
                "preset": "superfast",
                "threads": str(threads),
                "x264-params": f"lookahead-threads={lookahead}",
            }
        if name == "vp9":
            return {
                "crf": q,
                "b": "0",
                "deadline": "realtime",
                "cpu-used": "8",
                "row-mt": "1",
                "threads": str(threads),
            }
        if name == "av1":
            return {"crf": q, "preset": "10"}
        return {}

    # -- writing -------------------------------------------------------------

    def _pts(self, frame: Frame, time_base: Fraction) -> int:
        if self._keep_times and frame.pts is not None:
            if self._first_pts is None:
                self._first_pts = frame.pts
                self._source_start = float(frame.pts * time_base)
            pts = frame.pts - self._first_pts
        else:
            pts = self.written
        if self._last_pts is not None and pts <= self._last_pts:
            pts = self._last_pts + 1  # an encoder needs strictly increasing times
        self._last_pts = pts
        return pts

    def write(self, frame: Frame, image) -> None:
        """Encodes one frame: a drawn image, or what prepare() made of it."""
        prepared = image if isinstance(image, Prepared) else self.prepare(image)
        width, height, image = prepared.width, prepared.height, prepared
        size = (width + width % 2, height + height % 2)
        with self._lock:
            try:
                if self._container is None:
                    self._open(frame, *size)
                elif size != self._size:
                    video_width, video_height = self._size or size
                    raise InputError(
                        f"{frame.where}: is {width}x{height}, but the video's frames are "
                        f"{video_width}x{video_height}; write a folder of images instead"
                    )
                stream, time_base = self._stream, self._time_base
                assert stream is not None and time_base is not None  # _open has set them
                vframe = self._video_frame(image)
                pts = vframe.pts = self._pts(frame, time_base)
                vframe.time_base = time_base
                if self._audio is not None:
                    if self.written == 0:
                        self._audio.start_at(self._source_start)
                    self._audio.pump(self._source_start + float(pts * time_base) + 1.0)
                self._mux(stream.encode(vframe))
            except (self._av.FFmpegError, OSError) as e:
                raise OutputError(f"{self.out}: cannot write: {reason(e)}") from None
            self.written += 1
            self._end = float((pts + 1) * time_base)

    def prepare(self, image: np.ndarray, out: np.ndarray | None = None) -> Prepared:
        """The drawn frame as the encoder takes it; runs on any thread, many at once.

        ``out`` is where the planes may go, if they have its shape.
        """
        return prepared_420(image, self.codec.pix_fmt, out)

    def _video_frame(self, prepared: Prepared):
        data = prepared.data
        if prepared.borrowed and self.codec.encoder != "libx264":
            # x264 copies a picture in as it is sent; an encoder that may keep
            # it for later (reordering frames, say) is given its own copy.
            data = data.copy()
        if not buffer_keeps_planes(self._av, data.shape, self.codec.pix_fmt):
            return self._av.VideoFrame.from_ndarray(data, format=self.codec.pix_fmt)  # a copy
        return self._av.VideoFrame.from_numpy_buffer(data, format=self.codec.pix_fmt)

    def _mux(self, packets) -> None:
        container = self._container
        assert container is not None  # opened by the first frame
        for packet in packets:
            self._muxed += packet.size
            container.mux(packet)

    def finish(self) -> None:
        super().finish()
        with self._lock:
            stream, container = self._stream, self._container
            assert stream is not None and container is not None  # a frame was written: they are open
            try:
                self._mux(stream.encode(None))
                if self._audio is not None:
                    self._audio.finish(self._source_start + self._end)
                container.close()
                self._container = None
                size = os.path.getsize(self.temp)
                sync_file(self.temp)
            except (self._av.FFmpegError, OSError) as e:
                raise OutputError(f"{self.out}: cannot write: {reason(e)}") from None
            if size < self._muxed:  # a write that failed without saying so
                raise OutputError(f"{self.out}: cannot write: the video came out short ({size} bytes)")

    def discard(self) -> None:
        # A worker that is still inside FFmpeg keeps the container; the file goes all the same.
        if self._lock.acquire(blocking=False):
            try:
                container, self._container = self._container, None
                if self._audio is not None:
                    self._audio.close()
                if container is not None:
                    try:
                        container.close()
                    except (self._av.FFmpegError, OSError):
                        pass
            finally:
                self._lock.release()
        super().discard()
