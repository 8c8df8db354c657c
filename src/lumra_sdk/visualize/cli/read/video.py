"""Frames from a video through PyAV: decoded on threads, turned upright, numbered, damage reported."""

from __future__ import annotations

import functools
import os
from fractions import Fraction

import cv2
import numpy as np

from ..errors import InputError, reason
from ..frames import Frame, FrameRange, KeyKind
from ..pipeline.stages import cores
from .numbering import INDEXING_EVERY_FRAME, STORAGE_ORDER_TIMES, FrameNumbering, declared_seconds, frame_step
from .pyav_open import open_input, quiet_ffmpeg

# Frames at the end of a cut-off file that its last, cut-short packet spoils: its own, and those
# the decoder puts out after it (B-frames come out later than they are stored).
_CUT_TAIL = 3


# A phone stores a portrait video as landscape frames and a display matrix
# that turns them upright; players show them turned, and so does OpenCV's
# reader, which most trackers run on: their boxes are in the upright frame.
# The frames are turned here the same way (whole quarter turns, no mirroring,
# as OpenCV does), and written upright.
_TURNS = {1: cv2.ROTATE_90_COUNTERCLOCKWISE, 2: cv2.ROTATE_180, 3: cv2.ROTATE_90_CLOCKWISE}
_PROBED_PACKETS = 64  # packets decoded at most to learn how the frames are turned


# Frames before a range are not decoded, only counted (see VideoFile.frames).
# Decoding starts at the last key frame this many frames before the range's
# first, more than any decoder holds frames back to reorder them (16 in H.264).
REORDER_MARGIN = 32
HELD_BYTES = 128 << 20  # packets kept back for decoding at most, from the last key frame on


def quarter_turns(rotation) -> int:
    """Counter-clockwise quarter turns (0 to 3) of a display rotation in degrees; 0 if it is none."""
    try:
        turns = round(float(rotation) / 90)
    except (TypeError, ValueError, OverflowError):
        return 0
    return turns % 4 if abs(float(rotation) - 90 * turns) < 1 else 0


def upright(image: np.ndarray, turns: int) -> np.ndarray:
    return image if turns == 0 else cv2.rotate(image, _TURNS[turns])


def pixel_aspect(ratio, turns: int = 0) -> Fraction | None:
    """A frame's pixel shape (width over height) once turned upright; None for square or unknown pixels."""
    try:
        aspect = Fraction(ratio) if ratio else None
    except (TypeError, ValueError, ZeroDivisionError):
        return None
    if aspect is None or aspect == 1 or not Fraction(1, 16) <= aspect <= 16:  # no pixel is that odd
        return None
    return 1 / aspect if turns % 2 else aspect


_UNTAGGED = (0, 2)  # FFmpeg's "reserved" and "unspecified" primaries and transfers


def color_tags(vframe) -> tuple[int, int] | None:
    """The colour primaries and transfer a decoded frame is tagged with, or None if it says neither."""
    primaries, transfer = int(vframe.color_primaries), int(vframe.color_trc)
    if primaries in _UNTAGGED and transfer in _UNTAGGED:
        return None
    return primaries, transfer


def _first_frame_turns(av, path: str) -> int:
    """How the video's first frame is turned for showing (0 where it cannot be told).

    The file is opened once more for it: never a pipe, which that would drain.
    """
    if not os.path.isfile(path):
        return 0
    try:
        with open_input(av, path) as container:
            stream = container.streams.video[0]
            stream.codec_context.thread_count = 1  # a frame as soon as its packet is in
            for n, packet in enumerate(container.demux(stream)):
                if n >= _PROBED_PACKETS:
                    break
                try:
                    for vframe in stream.codec_context.decode(packet):
                        return quarter_turns(vframe.rotation)
                except av.FFmpegError:
                    continue
    except (av.FFmpegError, OSError, UnicodeDecodeError):
        pass
    return 0  # reading the frames themselves reports what is wrong


class VideoFile:
    """The frames of a video, numbered from 1, with their presentation times.

    A frame the decoder cannot rebuild (a damaged stretch of the file) is
    skipped and listed in ``damaged``; the frames after it keep their true
    numbers, so records stay on their frames. A file that ends before the
    frames its index promises (a truncated download) is an error.
    """

    has_names = False

    def __init__(self, path: str, frame_range: FrameRange):
        av = quiet_ffmpeg()
        self.path = path
        self.range = frame_range
        try:
            container = open_input(av, path)
        except (av.FFmpegError, OSError, UnicodeDecodeError):
            raise InputError(f"{path}: cannot read this as a video or an image") from None
        if not container.streams.video:
            container.close()
            raise InputError(f"{path}: has no video stream")
        self._container = container
        stream = container.streams.video[0]
        # A few of FFmpeg's own decoding threads: more cost CPU time (each one
        # waits on the others) that drawing and encoding could use.
        stream.codec_context.thread_type = "AUTO"
        stream.codec_context.thread_count = min(4, max(1, cores() // 4))
        self._stream = stream
        width, height = stream.codec_context.width, stream.codec_context.height
        # As stored, as the stream says; a turned video is shown the other way round (see frame_size).
        self.stored_size = (width, height) if width > 0 and height > 0 else None
        rate = stream.average_rate or stream.guessed_rate
        self.fps = float(rate) if rate and 0 < float(rate) < 10_000 else None
        self.rate = rate if self.fps is not None else None  # exact, for the encoder
        self.time_base = stream.time_base
        self.audio = bool(container.streams.audio)
        self.promised = stream.frames if stream.frames > 0 else None  # from the container's index
        self._step = frame_step(stream)
        formats = set(container.format.name.split(","))
        self._timed = not formats & STORAGE_ORDER_TIMES
        self._indexed = bool(formats & INDEXING_EVERY_FRAME)
        self._declared = declared_seconds(container, stream)
        if self.promised is not None:
            first = max(1, frame_range.first or 1)
            last = self.promised if frame_range.last is None else min(frame_range.last, self.promised)
            self.count = max(0, last - first + 1)
        elif frame_range.last is not None and frame_range.last < 1:
            self.count = 0  # video frames are counted from 1
        else:
            self.count = None  # unknown until read
        self.read = 0  # the number of the last frame read (or skipped over) so far
        self._passed = 0  # frames passed over undecoded, before the range
        self.exhausted = False
        self.damaged: list[int] = []  # numbers of the frames lost to damage

    @functools.cached_property
    def frame_size(self) -> tuple[int, int] | None:
        """The frames' size as they are shown, drawn and written: upright.

        Telling a turned video takes its first frame, decoded from a second
        opening of the file, whose cost grows with the file's index (about
        90 ms for 5000 frames): asked only where the size must be known
        before the frames are read.
        """
        if self.stored_size is None:
            return None
        width, height = self.stored_size
        if _first_frame_turns(quiet_ffmpeg(), self.path) % 2:  # a quarter turn from how it is stored
            width, height = height, width
        return width, height

    def _fail(self, what: str):
        raise InputError(f"{self.path} frame {max(self.read, self._passed) + 1}: {what}")

    def frames(self):
        """The frames in the range, in order.

        Up to a little before the range's first frame, packets are only
        counted, not decoded (which numbers the frames after them all the
        same), and those since the last key frame are kept back; from there
        on, decoding starts at that key frame. So a range late in a long
        video starts about as fast as reading the file. (Too much kept back,
        a stream with few key frames, and decoding starts where it is.)
        """
        import av

        numbering = FrameNumbering(self._step, self._timed, self._indexed)
        container, stream, last = self._container, self._stream, self.range.last
        skipped = self._skipped = _SkippedBytes(len(container.streams) == 1)
        aspect = stream.sample_aspect_ratio  # the container's, else the codec's
        pass_until = (self.range.first or 1) - 1 - REORDER_MARGIN  # packets seen, not decoded
        held: list = []  # packets since the last key frame, while passing over frames
        held_bytes = 0
        try:
            packets = container.demux(stream)
            while True:
                try:
                    packet = next(packets)
                except StopIteration:
                    break
                except (av.FFmpegError, OSError) as e:
                    self._fail(f"cannot be read ({reason(e)})")
                if packet.size:
                    numbering.saw(packet)
                    skipped.saw(packet, numbering.seen)
                # Passing starts once a frame has come out: a stream whose parameter sets come
                # only at its start (raw H.264, say) has given them to the decoder by then.
                if pass_until > 0 and self.read > 0:
                    if packet.is_keyframe:
                        held, held_bytes = [], 0
                    held.append(packet)
                    held_bytes += packet.size
                    self._passed = numbering.seen
                    if numbering.seen < pass_until and held_bytes <= HELD_BYTES and packet.size:
                        continue
                    pass_until = 0
                    to_decode, held = held, []
                    numbering.passed(numbering.seen - len(to_decode))
                else:
                    to_decode = [packet]
                for queued in to_decode:
                    try:
                        decoded = stream.codec_context.decode(queued)
                    except av.FFmpegError:
                        numbering.rejected()  # a damaged packet: its frame is lost
                        continue
                    numbering.took()
                    for vframe in decoded:
                        time = vframe.pts if vframe.pts is not None else _best_effort_time(vframe)
                        number, lost = numbering.place(time)
                        if number is None:  # out of place: the frame beside it is damaged
                            if self.read in self.range and self.read not in self.damaged[-1:]:
                                self.damaged.append(self.read)
                            continue
                        self._lose(lost)
                        self.read = number
                        if vframe.is_corrupt and number in self.range:
                            self.damaged.append(number)
                        if last is not None and number > last:
                            return
                        if number not in self.range:
                            continue
                        # One thread: frames are already converted while others are drawn and
                        # encoded, and swscale's own threads would only cost CPU time.
                        image = vframe.to_ndarray(format="bgr24", threads=1)
                        turns = quarter_turns(vframe.rotation)
                        yield Frame(
                            number,
                            None,
                            upright(image, turns),
                            f"{self.path} frame {number}",
                            vframe.pts,
                            vframe.time_base,
                            pixel_aspect(aspect, turns),
                            color_tags(vframe),
                        )
                if last is not None and self.read >= last:
                    return
            self._lose(numbering.rest())
            self.exhausted = True
            if last is None or self.read < last:
                self._check_whole(numbering)
        finally:
            container.close()
        if self.read == 0:
            raise InputError(f"{self.path}: no frames could be read from this video")

    def _check_whole(self, numbering: FrameNumbering) -> None:
        """Fails where the frames end before the container says they do: a cut-off file, or frames
        lost to damage where nothing tells how many (see FrameNumbering)."""
        stream, declared = self._stream, self._declared
        if declared is None or numbering.end is None or self._step is None:
            return
        start = stream.start_time if stream.start_time is not None else 0
        present = float((numbering.end - start) * stream.time_base)
        frame = float(self._step * stream.time_base)
        if present >= declared - 1.5 * frame:
            return
        promised = self.promised or round(declared / frame)
        damage = [n for n in self.damaged if n < self.read - _CUT_TAIL] or self._skipped.at
        if damage:
            raise InputError(
                f"{self.path} frame {damage[0]}: damaged, with {_count_of(promised - self.read, 'frame')} "
                f"of its {promised} lost around it; the frames after it cannot be told their numbers"
            )
        self._fail(f"missing: the file ends after {self.read} of its {promised} frames (truncated?)")

    def _lose(self, numbers: list[int]) -> None:
        if numbers:
            self.damaged.extend(n for n in numbers if n in self.range)
            self.read = numbers[-1]

    def missing(self, keys, kind: KeyKind) -> list:
        """Those of ``keys`` that name no frame of the video.

        Frames past the last one read count as missing only when the video
        was read to its end; a range that stopped earlier leaves them open.
        """
        if KeyKind(kind) is not KeyKind.NUMBER:
            return list(keys)
        return [k for k in keys if k < 1 or (self.exhausted and k > self.read)]


class _SkippedBytes:
    """Where the demuxer jumped over a stretch of the file (resyncing past damage), when the video is
    the file's only stream (elsewhere, the other streams' data lies between its packets).

    Used only to say where frames went missing when their times cannot (AVI).
    """

    def __init__(self, alone: bool):
        self.alone = alone
        self.at: list[int] = []  # the place, counted in packets, of the first packet after each jump
        self._end: int | None = None
        self._largest = 4096

    def saw(self, packet, place: int) -> None:
        pos = packet.pos
        if not self.alone or pos is None or pos < 0:
            return
        if self._end is not None and pos - self._end > 4 * self._largest:
            self.at.append(place)
        self._end = pos + packet.size
        self._largest = max(self._largest, packet.size)


def _best_effort_time(vframe) -> int | None:
    return getattr(vframe, "best_effort_timestamp", None)


def _count_of(n: int, what: str) -> str:
    return f"{n} {what}" if n == 1 else f"{n} {what}s"
