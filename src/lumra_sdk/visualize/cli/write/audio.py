"""The sound of a source video carried into the output video: copied, or encoded where it must be."""

from __future__ import annotations

from ..read.pyav_open import open_input
from .video_formats import AUDIO

OPUS_RATES = (8000, 12000, 16000, 24000, 48000)


class AudioTrack:
    """The sound of a source video, carried into the output for the span of its frames.

    It is copied as it is where the container takes its codec, and encoded
    to the container's usual audio codec otherwise. The source is read
    through a demuxer of its own, a little ahead of the video written.
    """

    @classmethod
    def open(cls, av, path: str, out_container, ext: str):
        try:
            source = open_input(av, path)
        except (av.FFmpegError, OSError, UnicodeDecodeError):
            return None
        if not source.streams.audio:
            source.close()
            return None
        return cls(av, source, out_container, ext)

    def __init__(self, av, source, out_container, ext: str):
        self._av = av
        self._source = source
        stream = source.streams.audio[0]
        self._in = stream
        default, copied = AUDIO[ext]
        self.copy = stream.codec_context.name in copied
        if self.copy:
            self._out = out_container.add_stream_from_template(stream)
        else:
            rate = stream.codec_context.sample_rate or 48000
            if default == "libopus" and rate not in OPUS_RATES:
                rate = 48000  # PyAV resamples the decoded sound to it
            self._out = out_container.add_stream(default, rate=rate)
            self._out.codec_context.layout = (
                stream.codec_context.layout.name if stream.codec_context.layout else "stereo"
            )
        self._container = out_container
        self._packets = source.demux(stream)
        self._start = 0.0
        self._offset = 0  # in the source stream's time base
        self._ahead = None  # a packet read but not yet due
        self._done = False

    def start_at(self, seconds: float) -> None:
        self._start = seconds
        self._offset = round(seconds / self._in.time_base) if self._in.time_base else 0

    def _next(self):
        if self._ahead is None and not self._done:
            try:
                self._ahead = next(self._packets)
            except StopIteration:
                self._done = True
            except (self._av.FFmpegError, OSError):
                self._done = True  # damaged sound ends the track, not the run
        return self._ahead

    def pump(self, until: float) -> None:
        """Muxes the source's sound up to ``until`` seconds of source time."""
        while True:
            packet = self._next()
            if packet is None:
                return
            if packet.pts is None or packet.size == 0:
                self._ahead = None
                continue
            t = float(packet.pts * packet.time_base)
            if t >= until:
                return
            self._ahead = None
            if t < self._start:
                continue
            self._put(packet)

    def _put(self, packet) -> None:
        packet.pts -= self._offset
        if packet.dts is not None:
            packet.dts -= self._offset
        if self.copy:
            packet.stream = self._out
            self._container.mux(packet)
            return
        try:
            frames = self._in.codec_context.decode(packet)
        except self._av.FFmpegError:
            return
        for frame in frames:
            frame.pts = None  # the encoder counts samples from the start
            for out in self._out.encode(frame):
                self._container.mux(out)

    def finish(self, end: float) -> None:
        self.pump(end)
        if not self.copy:
            for out in self._out.encode(None):
                self._container.mux(out)
        self.close()

    def close(self) -> None:
        self._source.close()
