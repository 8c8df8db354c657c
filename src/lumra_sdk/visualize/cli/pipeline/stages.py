"""The render loop: reading, drawing and writing frames at the same time.

Three kinds of worker thread pass frames along queues: one reads (decodes)
the source, a few draw, one writes (encodes) the output in the source's
order. Decoding, encoding and the renderer's compositing run without the
interpreter's lock, so the stages really overlap; a fixed number of frames
in flight between reading and writing keeps memory flat however long the
video. The main thread only
watches: it shows progress, and it is free to take a signal at any moment,
even while a worker is deep inside a codec.

The first error in any stage stops every stage and is raised again on the
main thread, so a failure reads the same as it would in a plain loop.
"""

from __future__ import annotations

import functools
import os
import queue
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

from ..frames import Frame
from ..signals import held
from . import drawing_processes
from .memory import reuse_freed_buffers

_END = object()  # a worker's last item
_POLL = 0.1  # seconds between checks for a stop, and between progress redraws
SWITCH_INTERVAL = 0.001  # seconds; the interpreter's default is 0.005


def cores() -> int:
    """The cores this process may run on (a container or taskset may allow fewer than the machine has)."""
    share = os.environ.get(CORES_CHOICE, "").strip()
    if share.isdigit() and int(share) > 0:
        return int(share)
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


# Drawing in child processes spares the codecs the wait for the interpreter's
# lock, but copies each frame once more. At 1080p with 20 tracks it gained
# 3-12 % on 15 cores (less, or nothing, on a machine busy just before), and
# lost 1 % on 12, 4-5 % on 4 and 8, 8-11 % on 2: the lock is contended only
# when frames go by fast enough.
PROCESS_MIN_CORES = 14
DRAWING_CHOICE = "LUMRA_VIZ_DRAWING"  # "threads" or "processes" overrides the choice by cores
# The cores a batch task declared: its codecs and drawing threads are sized to them, not to the
# machine it shares with other tasks (and so alike on every engine and machine); the native pixel
# kernels read it too, and start no more helper threads than it allows.
CORES_CHOICE = "LUMRA_VIZ_CORES"


def drawing_in_processes() -> bool:
    """Whether frames are best drawn in child processes here (where the process may fork)."""
    choice = os.environ.get(DRAWING_CHOICE, "").strip().lower()
    if choice in ("threads", "processes"):
        return choice == "processes"
    return cores() >= PROCESS_MIN_CORES


def default_drawers() -> int:
    """Drawing threads: enough to keep the codecs busy, leaving them cores of their own."""
    return max(1, min(3, cores() - 2))


# The drawing kernels' helper threads (named so), which end on their own a few
# tens of milliseconds after their last work.
PIXEL_HELPERS = "viz-pixels"
PIXEL_HELPERS_LINGER = 0.2  # seconds: well past the longest idle time of any of them


def _other_threads() -> list[str] | None:
    """The names of this process's threads but the calling one; None where they cannot be listed."""
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return None
    me = str(threading.get_native_id())
    names = []
    for task in tasks:
        if task == me:
            continue
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue  # it has just ended
    return names


def _may_fork() -> bool:
    """Whether this process can fork children safely: it can, and no other thread runs in it.

    Helper threads of the drawing kernels left from earlier drawing are waited out."""
    if not drawing_processes.available():
        return False
    others = _other_threads()
    if others is None:
        return threading.active_count() == 1
    deadline = time.monotonic() + PIXEL_HELPERS_LINGER
    while others and all(name == PIXEL_HELPERS for name in others) and time.monotonic() < deadline:
        time.sleep(0.005)
        others = _other_threads() or []
    return not others


class _Stopped(Exception):
    """Raised inside a worker when another stage has failed or the run was interrupted."""


class Pipeline:
    """Runs ``write(frame, prepare(draw(frame)))`` over ``frames`` in order, then ``finish()``.

    ``draw(frame)`` returns (image, objects drawn) and ``prepare(image)``
    turns the image into what ``write`` takes (say, the planes an encoder
    wants); both run on the drawing threads, several frames at a time.
    ``write(frame, prepared)`` and ``finish()`` run on the writing thread,
    one frame at a time.

    Given ``shared_size`` (the frames' width and height), the drawing and
    preparing may run in child processes instead, one for each drawing
    thread (see drawing_processes): where ``processes`` says so (by default,
    drawing_in_processes()) and the process may fork safely. ``prepare``
    then takes ``out`` too, where it may put its planes; ``drawn_size`` is
    the drawn images' width and height where they are not the frames'.
    """

    def __init__(
        self,
        frames: Iterator,
        draw: Callable[[Any], tuple[Any, int]],
        write: Callable[[Any, Any], None],
        finish: Callable[[], None],
        prepare: Callable[[Any], Any] | None = None,
        drawers: int | None = None,
        shared_size: tuple[int, int] | None = None,
        processes: bool | None = None,
        drawn_size: tuple[int, int] | None = None,
    ):
        self._frames = frames
        self._draw = draw
        self._prepare = prepare
        self._write = write
        self._finish = finish
        self._drawers = drawers or default_drawers()
        # Frames between reading and writing, whatever stage they are in: a
        # drawer that is slow on one frame cannot let the others pile up
        # drawn frames waiting for their turn.
        self.depth = 2 * self._drawers + 4
        self._in_flight = threading.Semaphore(self.depth)
        self._to_draw: queue.Queue = queue.Queue()
        self._to_write: queue.Queue = queue.Queue()
        self._stop = threading.Event()
        self._error: BaseException | None = None
        self._error_lock = threading.Lock()
        self.written = 0
        self.objects = 0
        self._threads: list[tuple[threading.Thread, threading.Event]] = []
        self._shared_size = shared_size
        self._drawn_size = drawn_size
        self._want_processes = drawing_in_processes() if processes is None else processes
        self.processes: drawing_processes.DrawingProcesses | None = None

    # -- the workers -----------------------------------------------------------

    def _fail(self, error: BaseException) -> None:
        with self._error_lock:
            if self._error is None:
                self._error = error
        self._stop.set()

    def _check_stop(self) -> None:
        if self._stop.is_set():
            raise _Stopped

    def _put(self, q: queue.Queue, item) -> None:
        while True:
            self._check_stop()
            try:
                q.put(item, timeout=_POLL)
                return
            except queue.Full:
                pass

    def _get(self, q: queue.Queue):
        while True:
            self._check_stop()
            try:
                return q.get(timeout=_POLL)
            except queue.Empty:
                pass

    def _admit(self) -> None:
        while not self._in_flight.acquire(timeout=_POLL):
            self._check_stop()
        self._check_stop()

    def _worker(self, body, ended: threading.Event) -> None:
        try:
            body()
        except _Stopped:
            pass
        except BaseException as e:  # handed to the main thread, which raises it
            self._fail(e)
        finally:
            ended.set()

    def _read(self) -> None:
        frames = self._frames
        try:
            seq = 0
            while True:
                self._admit()  # before reading, so that no frame is decoded ahead of its place
                try:
                    frame = next(frames)
                except StopIteration:
                    break
                self._put(self._to_draw, (seq, frame))
                seq += 1
        finally:
            close = getattr(frames, "close", None)
            if close is not None:
                close()
        for _ in range(self._drawers):
            self._put(self._to_draw, _END)

    def _draw_frames(self, index: int) -> None:
        processes = self.processes
        while True:
            item = self._get(self._to_draw)
            if item is _END:
                self._put(self._to_write, _END)
                return
            seq, frame = item
            slot = None
            if processes is None:
                image, objects = self._draw(frame)
                if self._prepare is not None:
                    image = self._prepare(image)
            else:
                slot = processes.take_slot(self._check_stop)
                try:
                    image, objects = processes.draw(index, slot, frame, self._check_stop)
                except BaseException:
                    processes.release_slot(slot)
                    raise
                if isinstance(frame, Frame):
                    frame.image = None  # the child has its pixels: the decoded frame can go
            self._put(self._to_write, (seq, frame, image, objects, slot))

    def _write_frames(self) -> None:
        waiting: dict[int, tuple] = {}  # drawn out of turn; at most the queues' depth
        ended = 0
        while ended < self._drawers:
            item = self._get(self._to_write)
            if item is _END:
                ended += 1
                continue
            waiting[item[0]] = item
            while self.written in waiting:
                _, frame, image, objects, slot = waiting.pop(self.written)
                self._write(frame, image)
                if slot is not None:
                    del image  # the encoder is done with the slot's planes
                    assert self.processes is not None  # only the drawing processes hand out slots
                    self.processes.release_slot(slot)
                self.objects += objects
                self.written += 1
                self._in_flight.release()
        self._finish()

    # -- the main thread -------------------------------------------------------

    def run(self, progress=None, warm_up: Callable[[], Any] | None = None) -> tuple[int, int]:
        """Runs to the end; returns (frames written, objects drawn).

        ``warm_up`` runs on this thread once the workers have started, while
        the first frames are decoded: one-off set-up the first drawing would
        otherwise wait for (a renderer, its fonts, the first labels). It must
        change nothing the frames show; a fault in it is left for the drawing
        of the frame itself to meet and report.
        """
        bodies = [("read", self._read)]
        bodies += [("draw", functools.partial(self._draw_frames, i)) for i in range(self._drawers)]
        bodies.append(("write", self._write_frames))
        # Each worker says when it has ended. Thread.join() is no way to wait
        # for one when a signal may cut in: before Python 3.13 an exception
        # raised in it can mark a running thread as ended.
        for name, body in bodies:
            ended = threading.Event()
            thread = threading.Thread(
                target=self._worker, args=(body, ended), name=f"lumra-viz {name}", daemon=True
            )
            self._threads.append((thread, ended))
        writer_ended = self._threads[-1][1]
        reuse_freed_buffers()
        # The codecs hand the interpreter's lock back many times a frame; a
        # shorter switch interval lets them have it back sooner from a
        # drawing thread, instead of idling up to 5 ms each time.
        switch = sys.getswitchinterval()
        sys.setswitchinterval(min(switch, SWITCH_INTERVAL))
        try:
            # A signal is taken once every worker has started: one cut short in
            # its start would run on, unknown to stop(), and hold the process
            # up as it exits.
            with held():
                size, prepare = self._shared_size, self._prepare
                if size is not None and prepare is not None and self._want_processes and _may_fork():
                    # Before any thread of ours starts: a fork copies only the thread that calls it.
                    processes = drawing_processes.DrawingProcesses(
                        self._drawers, self.depth, size, self._draw, prepare, warm_up, self._drawn_size
                    )
                    try:
                        processes.start()
                        self.processes = processes
                        warm_up = None  # each child has warmed itself up
                    except OSError:  # no room for more processes: the threads draw
                        pass
                for thread, _ in self._threads:
                    thread.start()
            if warm_up is not None:
                try:
                    warm_up()
                except Exception:  # noqa: BLE001  (the frame's own drawing reports it)
                    pass
            while not writer_ended.wait(_POLL):
                if progress is not None:
                    progress.update(self.written)
            if progress is not None and self._error is None:
                progress.update(self.written)  # the last frames, written since the last look
        except BaseException:
            self.stop()
            raise
        finally:
            sys.setswitchinterval(switch)
        self.stop()
        # Let go of the error as it is raised: its traceback holds this pipeline and this
        # frame, and a cycle through either would keep the codecs (their threads, their
        # buffers) alive until the collector ran.
        error, self._error = self._error, None
        if error is not None:
            try:
                raise error
            finally:
                del error
        return self.written, self.objects

    def stop(self, wait: float = 2.0) -> None:
        """Stops every worker and waits a little for them; one stuck in a codec is left behind."""
        self._stop.set()
        deadline = time.monotonic() + wait
        for thread, ended in self._threads:
            if thread.ident is not None:  # started
                ended.wait(max(0.0, deadline - time.monotonic()))
        if self.processes is not None:
            self.processes.close()
