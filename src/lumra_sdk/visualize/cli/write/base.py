"""What every sink is: where drawn frames go (a video, one image, a folder of images).

Sinks never write in place: a video or an image is written under a temporary
name in the output's own folder and a folder of images into a temporary
folder beside it. Every write is checked, and the temporary is flushed to
the disk before a complete output is moved into place, so a failed or
interrupted run (a full disk, a signal) leaves any earlier output as it was
and no partial files. Outputs go only onto regular files and folders.

A sink is used in three steps: ``write`` for each frame and ``finish`` (both
may run on a worker thread), then ``commit`` on the main thread, which only
puts the finished output in place, or ``OutputSet.add`` to have it put in
place together with the run's other outputs (see outputs.py).
"""

from __future__ import annotations

from collections.abc import Sequence

from ..errors import InputError
from ..frames import Frame
from .outputs import (
    Staged,
    check_file_target,
    check_not_input,
    commit_all,
    staged_file,
)


class Sink:
    """Writes frames to a temporary place; commit() puts them in place.

    ``staged`` is the prepared output, for an OutputSet that commits it
    together with the run's other outputs (``OutputSet.add``).
    """

    def __init__(self, out: str, inputs: Sequence[str | None]):
        self.out = out
        self.inputs = [p for p in inputs if p is not None]
        check_not_input(out, self.inputs)
        self.written = 0
        self._committed = False
        self.staged: list[Staged] = []

    def _check_target(self, target: str) -> None:
        check_not_input(target, self.inputs)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._committed:
            self.discard()
        return False

    def prepare(self, image):
        """What write() takes for a drawn image; runs on the drawing threads."""
        return image

    def finish(self) -> None:
        """Completes the temporary output (may run on a worker thread)."""
        if not self.written:
            raise InputError(f"{self.out}: no frames to write")

    def commit(self) -> None:
        """Puts the finished output in place (signals wait; a failure leaves the old one)."""
        commit_all(self.staged)
        self.committed()

    def committed(self) -> None:
        """Told by an OutputSet that committed this sink's output."""
        self._committed = True

    def discard(self) -> None:
        for s in self.staged:
            s.discard()


class FileSink(Sink):
    """One file (a video or an image) written under a temporary name beside it."""

    def __init__(self, out: str, inputs: Sequence[str | None]):
        super().__init__(out, inputs)
        check_file_target(out)
        self.staged = [staged_file(out)]
        self.temp = self.staged[0].temp


class Tee:
    """Several sinks fed the same frames; ``keep`` says which frames each one takes."""

    def __init__(self, *sinks_and_filters):
        self._parts = sinks_and_filters

    def write(self, frame: Frame, image) -> None:
        for sink, keep in self._parts:
            if keep(frame):
                sink.write(frame, image)

    def prepare(self, image):
        return image

    def finish(self) -> None:
        for sink, _ in self._parts:
            sink.finish()

    @property
    def staged(self) -> list[Staged]:
        return [s for sink, _ in self._parts for s in sink.staged]

    def commit(self) -> None:
        """Puts every sink's output in place together."""
        commit_all(self.staged)
        self.committed()

    def committed(self) -> None:
        for sink, _ in self._parts:
            sink.committed()

    def discard(self) -> None:
        for sink, _ in self._parts:
            sink.discard()
