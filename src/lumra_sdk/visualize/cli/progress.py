"""A one-line progress bar for multi-frame work, and the closing summary."""

from __future__ import annotations

import contextlib
import shutil
import sys
import time
from collections.abc import Callable

_listeners: list[Callable[[int], None]] = []


@contextlib.contextmanager
def listening(callback: Callable[[int], None]):
    """While inside, every bar's count of frames done goes to ``callback`` too, shown or not
    (a batch task passes it on to the bar over all jobs)."""
    _listeners.append(callback)
    try:
        yield
    finally:
        _listeners.remove(callback)


def _is_terminal(stream) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


class Progress:
    """Redraws "[#####-----]  40/100 frames  31.2 fps  0:02 left" in place on a terminal.

    It stays silent when told to, for a single frame, and when the stream is
    not a terminal (a log file would fill with redrawn lines).
    """

    MIN_INTERVAL = 0.1  # seconds between redraws

    def __init__(self, total: int | None, enabled: bool = True, stream=None, clock=time.perf_counter):
        self.stream = stream if stream is not None else sys.stderr
        self.total = total
        self.active = enabled and total != 1 and _is_terminal(self.stream)
        self._clock = clock
        self._start = clock()
        self._last_draw = None
        self._drawn = False

    def update(self, done: int) -> None:
        for listener in _listeners:
            listener(done)
        if not self.active:
            return
        now = self._clock()
        if self._last_draw is not None and now - self._last_draw < self.MIN_INTERVAL and done != self.total:
            return
        self._last_draw = now
        self.stream.write("\r" + self.line(done, now - self._start))
        self.stream.flush()
        self._drawn = True

    def line(self, done: int, elapsed: float) -> str:
        width = shutil.get_terminal_size((80, 24)).columns - 1
        rate = f"{done / elapsed:.1f} fps" if elapsed > 0 else ""
        if self.total:
            counts = f"{done:>{len(str(self.total))}}/{self.total} frames"
            left = ""
            if done and elapsed > 0 and self.total > done:
                left = f"  {_clock_time(elapsed / done * (self.total - done))} left"
            tail = f" {counts}  {rate}{left}"
            bar_width = max(10, min(40, width - len(tail) - 2))
            filled = min(bar_width, bar_width * done // self.total)
            text = "[" + "#" * filled + "-" * (bar_width - filled) + "]" + tail
        else:
            text = f"{done} frames  {rate}"
        return text[:width].ljust(width)

    def close(self) -> None:
        """Clears the bar so that the next line starts clean."""
        if self._drawn:
            width = shutil.get_terminal_size((80, 24)).columns - 1
            self.stream.write("\r" + " " * width + "\r")
            self.stream.flush()
            self._drawn = False


def _clock_time(seconds: float) -> str:
    """1:05 or 1:02:05."""
    s = int(seconds + 0.5)
    hours, rest = divmod(s, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


def summary(what: str, frames: int, objects: int, seconds: float, damaged: int = 0) -> str:
    rate = frames / seconds if seconds > 0 else float("inf")
    frames_text = "1 frame" if frames == 1 else f"{frames} frames"
    objects_text = "1 object" if objects == 1 else f"{objects} objects"
    damaged_text = f", {damaged} damaged" if damaged else ""
    return f"wrote {what}: {frames_text}{damaged_text}, {objects_text}, {rate:.1f} frames/s"
