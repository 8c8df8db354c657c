"""How a video's decoded frames are numbered: by their times on the frame grid where the container
stores them, else in decoding order; and the duration a container declares."""

from __future__ import annotations

import re
from fractions import Fraction


class FrameNumbering:
    """Gives each decoded frame of a video its number, from 1, even where frames were lost.

    Intact, a video's frames are numbered as OpenCV numbers them: in the
    order the decoder gives them out. Where the container stores
    presentation times (MP4, Matroska, WebM), a frame's number is its time
    counted in frame durations from the first frame's, for as long as the
    times go forward on that grid: frames lost to damage (packets the
    decoder rejected, or stretches the demuxer skipped over without a word)
    leave their numbers unused, and the frames after them keep theirs. (In
    MP4, whose index lists every frame, only the frames of packets the
    decoder rejected, and those it dropped with them, are lost: a gap in the
    times where it rejected none is a pause,
    as in a phone's video, which OpenCV counts through.)
    Where the times cannot say so (AVI, whose times count its chunks in the
    order they are stored, so that "packed" B-frames come out of order; a
    variable frame rate; no times at all), frames are counted in the order
    they come out, one more for each packet the decoder rejected.
    """

    GRID_TOLERANCE = Fraction(1, 4)  # of a frame duration, for times rounded to their time base

    def __init__(self, step: Fraction | None, timed: bool, indexed: bool = False):
        self.step = step  # a frame's duration, in the stream's time base
        self.timed = timed and step is not None and step > 0
        self.indexed = indexed  # the demuxer hands over every frame's packet (MP4's index lists them all)
        self.done = 0  # the number of the last frame placed, or lost
        self.seen = 0  # packets seen
        self.end: int | None = None  # where the packets seen end, in the stream's time base
        self._origin: Fraction | int | None = None  # the first frame's time
        self._rejected = 0  # packets the decoder rejected since the last frame placed
        self._held = 0  # packets the decoder took whose frames have not come out yet

    def saw(self, packet) -> None:
        self.seen += 1
        start = packet.pts if packet.pts is not None else packet.dts
        if start is not None:
            length = packet.duration or self.step or 0
            end = start + length
            self.end = end if self.end is None else max(self.end, end)

    def took(self) -> None:
        """The decoder took a packet: its frame is to come."""
        self._held += 1

    def rejected(self) -> None:
        """The decoder would not take a packet: its frame is lost."""
        self._rejected += 1

    def passed(self, packets: int) -> None:
        """The first ``packets`` packets (a frame each) are behind: decoded, or passed over undecoded."""
        if not self.timed:  # the frames still in the decoder come first
            self.done = max(self.done, packets - self._held)
        elif packets - self._held > self.done:  # a gap in the times that is no pause
            self._rejected += 1

    def place(self, time: int | None) -> tuple[int | None, list[int]]:
        """The number of the frame with time ``time``, and the numbers of the frames lost before it.

        None for a frame whose time is not after the last one's (a frame a
        decoder put out for damage, stamped with another's time): it has no
        number of its own.
        """
        self._held = max(0, self._held - 1)
        step = self.step  # set whenever the frames are timed
        if self.timed and step is not None and time is not None:
            if self._origin is None:
                self._origin = time - self.done * step
            slots = (time - self._origin) / step
            number = round(slots) + 1
            if self.done and slots <= self.done - 1:
                return None, []
            if number > self.done and abs(slots - (number - 1)) <= self.GRID_TOLERANCE:
                gap = number - self.done - 1
                if gap and self.indexed and not self._rejected:  # frames the file never had: a pause
                    self._origin += gap * step
                    number -= gap
                lost = list(range(self.done + 1, number))
                self.done = number
                if gap:  # the frames of the rejected packets (and those the decoder dropped for them)
                    self._rejected = 0
                return number, lost
            self.timed = False  # off the grid, or back in time: from here on, frames are counted
        lost = list(range(self.done + 1, self.done + 1 + self._rejected))
        self.done += self._rejected + 1
        self._rejected = 0
        return self.done, lost

    def rest(self) -> list[int]:
        """The numbers of the frames whose packets the decoder rejected after the last frame came."""
        lost = list(range(self.done + 1, self.done + 1 + self._rejected))
        self.done += self._rejected
        self._rejected = 0
        return lost


# Containers whose times count stored chunks, not the moments frames are shown.
STORAGE_ORDER_TIMES = {"avi"}


# Containers whose index lists every frame, so that their demuxer skips none.
INDEXING_EVERY_FRAME = {"mov", "mp4"}


# Containers that say in their header how long their streams are.
_DECLARING = {"mov", "mp4", "matroska", "webm", "avi"}


def frame_step(stream) -> Fraction | None:
    """A frame's duration in the stream's time base, by its frame rate; None if either is unknown."""
    rate = stream.average_rate or stream.guessed_rate
    if not rate or not stream.time_base or not 0 < float(rate) < 10_000:
        return None
    return 1 / (Fraction(rate) * Fraction(stream.time_base))


def _clock_seconds(text: str) -> float | None:
    """Seconds from a duration written HH:MM:SS.fraction (as Matroska tags its tracks)."""
    match = re.fullmatch(r"(\d+):(\d{1,2}):(\d{1,2}(?:\.\d*)?)", text.strip())
    if match is None:
        return None
    hours, minutes, seconds = match.groups()
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def declared_seconds(container, stream) -> float | None:
    """How long the container says the video stream lasts, in seconds; None where it says nothing.

    The longest of what it says: the stream's duration, its frame count at
    its rate, its duration tag (Matroska's), or, when the video is the
    file's only stream, the file's duration. Only from containers whose
    header holds their length: of others (an MPEG transport stream, say)
    FFmpeg guesses it, from the bit rate if need be.
    """
    if not _DECLARING.intersection(container.format.name.split(",")):
        return None
    said = []
    time_base = stream.time_base
    if stream.duration and time_base:
        said.append(float(stream.duration * time_base))
    rate = stream.average_rate or stream.guessed_rate
    if stream.frames > 0 and rate:
        said.append(stream.frames / float(rate))
    tag = next((v for k, v in stream.metadata.items() if k.upper() == "DURATION"), None)
    if isinstance(tag, str):
        seconds = _clock_seconds(tag)
        if seconds is not None:
            said.append(seconds)
    if len(container.streams) == 1 and container.duration:
        said.append(container.duration / 1_000_000)
    said = [s for s in said if s > 0 and s == s and s != float("inf")]
    return max(said) if said else None
