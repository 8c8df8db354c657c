"""Drawing in child processes, so that it does not hold up the codecs.

Drawing 1080p with 20 tracks holds the interpreter's lock about 1.7 ms a
frame (Pillow's rasterising and the label layout run under it), and every
time FFmpeg hands a frame back the reading and writing threads have to wait
for that lock. A child process has a lock of its own: there the drawing
overlaps the codecs for real, and the parent's threads only pass frames on.

The children are forked from the command, so they start at once with
everything it has read (results, fonts, renderer); only a frame's number
and times go through the pipes. The pixels go through shared memory: a slot
for each frame in flight holds the decoded frame, which the child draws in
place, and the encoder's planes it makes of it, which the writer encodes
from where they lie.
"""

from __future__ import annotations

import dataclasses
import gc
import mmap
import os
import pickle
import queue
import signal
import sys
import time
import warnings
from collections.abc import Callable
from multiprocessing.connection import Connection, Pipe
from typing import Any

import numpy as np

from ...utils import MissingGlyphWarning, report_missing_glyphs
from ..errors import CliError
from ..frames import Frame
from ..signals import SIGNALS, held

_POLL = 0.1  # seconds between checks for a stop while a child draws


class DrawingFailed(CliError):
    """A drawing process ended without answering (killed, or crashed)."""

    exit_status = 1


def available() -> bool:
    """Linux only: a fork elsewhere (macOS's system libraries, say) is not safe enough."""
    return sys.platform.startswith("linux") and hasattr(os, "fork")


class _Slots:
    """Shared memory for frames in flight: each slot a BGR frame and the 4:2:0 planes of its
    drawing (of ``drawn``, the drawn image's width and height, where that is not the frame's)."""

    def __init__(self, count: int, width: int, height: int, drawn: tuple[int, int] | None = None):
        self.frame_shape = (height, width, 3)
        drawn_width, drawn_height = drawn or (width, height)
        even_w, even_h = drawn_width + drawn_width % 2, drawn_height + drawn_height % 2
        self.planes_shape = (even_h * 3 // 2, even_w)
        self._frame_bytes = height * width * 3
        self._planes_bytes = self.planes_shape[0] * self.planes_shape[1]
        self._slot_bytes = self._frame_bytes + self._planes_bytes
        # Anonymous and shared: the children see it once they are forked, and
        # it goes with the last process that maps it (nothing to clean up).
        self._memory = mmap.mmap(-1, count * self._slot_bytes)

    def frame(self, slot: int) -> np.ndarray:
        offset = slot * self._slot_bytes
        return np.frombuffer(self._memory, np.uint8, self._frame_bytes, offset).reshape(self.frame_shape)

    def planes(self, slot: int) -> np.ndarray:
        offset = slot * self._slot_bytes + self._frame_bytes
        return np.frombuffer(self._memory, np.uint8, self._planes_bytes, offset).reshape(self.planes_shape)


_RUNNING = object()  # a child still running when the wait for it ran out


def _wait_for(pid: int, deadline: float):
    """Child ``pid``'s wait status once it has ended; None if it is not ours to wait for (reaped
    already), _RUNNING if it still runs at ``deadline`` (time.monotonic())."""
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done:
            return status
        if time.monotonic() > deadline:
            return _RUNNING
        time.sleep(0.005)


def _same_array(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and a.dtype == b.dtype and a.ctypes.data == b.ctypes.data


def _portable(error: BaseException) -> BaseException:
    """The error as it can cross a pipe (most do; the rest as a RuntimeError saying what they were)."""
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:  # noqa: BLE001  (whatever pickling raises, the text still gets through)
        return RuntimeError(f"{type(error).__name__}: {error}")


def _relayed(caught) -> list[tuple]:
    """Warnings a child met, as the parent issues them again: missing glyphs by character."""
    out: list[tuple] = []
    for w in caught:
        chars = getattr(w.message, "chars", None)
        if isinstance(w.message, MissingGlyphWarning) and chars is not None:
            out.append(("glyphs", tuple(chars)))
        else:
            out.append(("warning", str(w.message), w.category, w.filename, w.lineno))
    return out


def _reissue(relayed: list[tuple], registry: dict) -> None:
    """Issues the relayed warnings here; ``registry`` shows each only as often as the filters say."""
    for item in relayed:
        if item[0] == "glyphs":
            report_missing_glyphs(item[1])
        else:
            _, message, category, filename, lineno = item
            warnings.warn_explicit(message, category, filename, lineno, registry=registry)


class DrawingProcesses:
    """``count`` children drawing frames of ``size`` (width, height), ``slots`` of them at a time.

    ``draw(frame)`` returns (image, objects drawn) and ``prepare(image, out)``
    what the writer takes, as for the pipeline's drawing threads. A video
    sink's 4:2:0 planes (a dataclass with ``data`` and ``borrowed``) made in
    ``out``, the slot's, stay there; anything else comes through the pipe.
    The slot's planes are those of an image of ``drawn_size`` (width, height;
    by default ``size``): a drawing that adds rows to the frame gives it.
    """

    def __init__(
        self,
        count: int,
        slots: int,
        size: tuple[int, int],
        draw: Callable[[Frame], tuple[Any, int]],
        prepare: Callable[..., Any],
        warm_up: Callable[[], Any] | None = None,
        drawn_size: tuple[int, int] | None = None,
    ):
        self._slots = _Slots(slots, *size, drawn_size)
        self._free: queue.SimpleQueue = queue.SimpleQueue()
        for slot in range(slots):
            self._free.put(slot)
        self._draw = draw
        self._prepare = prepare
        self._warm_up = warm_up
        self._count = count
        self._conns: list[Connection] = []
        self._pids: list[int] = []
        self._warned: dict = {}  # the warnings registry of the children's drawing

    # -- the children ----------------------------------------------------------

    def start(self) -> None:
        """Forks the children; call it before the parent starts any thread.

        If the system cannot fork them all, those started are ended and the OSError raised.
        """
        pairs = [Pipe(duplex=True) for _ in range(self._count)]
        self._conns = [parent_end for parent_end, _ in pairs]
        sys.stdout.flush()
        sys.stderr.flush()
        # The signals are held until each child has given them up: the parent
        # ends the run on them, as it always has (a Ctrl-C reaches the whole
        # process group, a closed terminal too); a child just sees its pipe
        # close, and goes.
        with held():
            gc.freeze()  # the collector in a child would otherwise write to every page it inherited
            try:
                for index in range(self._count):
                    pid = os.fork()
                    if pid == 0:
                        self._child(pairs, index)  # never returns
                    self._pids.append(pid)
            except OSError:
                self.close()
                raise
            finally:
                gc.unfreeze()
                for _, child_end in pairs:
                    child_end.close()

    def _child(self, pairs, index: int) -> None:
        status = 0
        try:
            for signum in SIGNALS:
                signal.signal(signum, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)
            for i, (parent_end, child_end) in enumerate(pairs):
                parent_end.close()  # so that the pipes close when the parent goes
                if i != index:
                    child_end.close()
            self._serve(pairs[index][1])
        except BaseException:  # noqa: BLE001  (a child never unwinds into the parent's code)
            status = 1
        finally:
            os._exit(status)

    def _serve(self, conn: Connection) -> None:
        if self._warm_up is not None:
            try:
                self._warm_up()
            except Exception:  # noqa: BLE001  (the frame's own drawing reports it)
                pass
        slots = self._slots
        while True:
            try:
                request = conn.recv()
            except EOFError:
                return
            slot, frame, in_slot = request
            reply: tuple
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    if in_slot:
                        frame.image = slots.frame(slot)
                    image, objects = self._draw(frame)
                    planes = slots.planes(slot)
                    prepared = self._prepare(image, out=planes)
                data = getattr(prepared, "data", None)  # a video sink's Prepared planes
                if isinstance(data, np.ndarray) and _same_array(data, planes):
                    prepared.data = None  # the rest goes through the pipe
                    reply = ("slot", objects, prepared, _relayed(caught))
                else:
                    reply = ("inline", objects, prepared, _relayed(caught))
            except Exception as e:  # noqa: BLE001  (the parent raises it, as a drawing thread would)
                reply = ("error", _portable(e))
            conn.send(reply)

    # -- the parent ----------------------------------------------------------

    def take_slot(self, check_stop: Callable[[], None]) -> int:
        """A free slot; frames in flight never outnumber the slots, so one comes free."""
        while True:
            try:
                return self._free.get(timeout=_POLL)
            except queue.Empty:
                check_stop()

    def release_slot(self, slot: int) -> None:
        self._free.put(slot)

    def draw(self, index: int, slot: int, frame: Frame, check_stop: Callable[[], None]):
        """Has child ``index`` draw ``frame`` in ``slot``; returns (what write() takes, objects drawn).

        ``check_stop()`` is called while the child works, to raise if the run is to stop.
        """
        slots = self._slots
        image = getattr(frame, "image", None)
        in_slot = (
            isinstance(image, np.ndarray) and image.shape == slots.frame_shape and image.dtype == np.uint8
        )
        if in_slot and image is not None:
            np.copyto(slots.frame(slot), image)
            frame = dataclasses.replace(frame, image=None)
        # else the frame (of another size, say) goes through the pipe whole
        conn = self._conns[index]
        try:
            conn.send((slot, frame, in_slot))
            while not conn.poll(_POLL):
                check_stop()
            reply = conn.recv()
        except (EOFError, OSError):
            where = getattr(frame, "where", f"frame {frame}")
            raise DrawingFailed(f"{where}: {self._ended(index)} while drawing it") from None
        kind = reply[0]
        if kind == "error":
            raise reply[1]
        _, objects, prepared, relayed = reply
        if kind == "slot":
            prepared = dataclasses.replace(prepared, data=slots.planes(slot), borrowed=True)
        _reissue(relayed, self._warned)
        return prepared, objects

    def _ended(self, index: int) -> str:
        """How child ``index`` ended (it has, or is about to: its pipe is closed)."""
        status = _wait_for(self._pids[index], time.monotonic() + 1.0)
        if status is None:
            return "the drawing process ended"
        if status is _RUNNING:
            return "the drawing process stopped answering"
        self._pids[index] = -1
        if os.WIFSIGNALED(status):
            return f"the drawing process was killed by {signal.Signals(os.WTERMSIG(status)).name}"
        return f"the drawing process ended with status {os.WEXITSTATUS(status)}"

    def close(self, wait: float = 2.0) -> None:
        """Ends the children: their pipes close; any that do not go within ``wait`` s are killed."""
        for conn in self._conns:
            conn.close()
        deadline = time.monotonic() + wait
        for i, pid in enumerate(self._pids):
            if pid < 0:
                continue
            if _wait_for(pid, deadline) is _RUNNING:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            self._pids[i] = -1
