"""The recent boxes of every track, which the renderer draws as its trace."""

from __future__ import annotations

import bisect

from ..records.results import Obj


class TraceKeeper:
    """Looks up a track's boxes over the last ``length`` frames, oldest first.

    Built from all frames at once, so a trace is the same whether the frames
    before it were drawn or skipped (--frames), and the input need not be
    sorted by frame. A trace ends with the current box; a track that was
    missing for a while has a shorter trace, and after ``length`` frames
    without it none at all, so no line jumps across a long gap.
    """

    def __init__(self, by_frame: dict[int, list[Obj]], length: int):
        self.length = length
        history: dict[int, list[tuple[int, Obj]]] = {}
        for frame, objs in by_frame.items():
            for obj in objs:
                if obj.track_id is not None:
                    history.setdefault(obj.track_id, []).append((frame, obj))
        self._frames: dict[int, list[int]] = {}
        self._boxes: dict[int, list[Obj]] = {}
        for track_id, entries in history.items():
            entries.sort(key=lambda e: e[0])
            self._frames[track_id] = [f for f, _ in entries]
            self._boxes[track_id] = [o for _, o in entries]

    def trace(self, obj: Obj, frame: int) -> Trace:
        if obj.track_id is None or self.length <= 0:
            return NO_TRACE
        frames = self._frames[obj.track_id]
        start = bisect.bisect_right(frames, frame - self.length)
        end = bisect.bisect_right(frames, frame)
        return Trace(self._boxes[obj.track_id], start, end)


class Trace:
    """A track's boxes ``track[start:end]``, oldest first, without copying them.

    It reads as a list of those boxes; the painter also uses the track and
    the bounds, to convert each box of a track once however many traces it
    is part of.
    """

    __slots__ = ("track", "start", "end")

    def __init__(self, track: list[Obj], start: int, end: int):
        self.track, self.start, self.end = track, start, end

    def __len__(self) -> int:
        return self.end - self.start

    def __iter__(self):
        return iter(self.track[self.start : self.end])

    def __getitem__(self, index):
        return self.track[self.start : self.end][index]


NO_TRACE = Trace([], 0, 0)
