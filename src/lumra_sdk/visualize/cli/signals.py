"""Ending a run on SIGINT, SIGTERM or SIGHUP the way Ctrl-C always has.

Each of them raises ``Interrupted`` on the main thread, so the temporaries
are removed on the way out by the same code that cleans up after an error;
an earlier output is never touched. A second signal while that runs is
ignored, so the cleaning-up cannot itself be cut short.
"""

from __future__ import annotations

import contextlib
import signal
import threading

SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class Interrupted(BaseException):
    """The run was ended by a signal (a BaseException, as KeyboardInterrupt is)."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def exit_status(self) -> int:
        return 128 + self.signum

    @property
    def message(self) -> str:
        if self.signum == signal.SIGINT:
            return "interrupted"
        return f"interrupted by {signal.Signals(self.signum).name}"


@contextlib.contextmanager
def held():
    """While inside, SIGINT, SIGTERM and SIGHUP wait (blocked for this thread) and are taken after.

    For set-up that a signal must not cut in two: a thread being started, say,
    which would then run on unknown to the code that stops the others.
    """
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


# Signals that arrived inside deferred(), to be raised on leaving it (main thread only).
_deferring = 0
_pending: list[int] = []


@contextlib.contextmanager
def deferred():
    """While inside, SIGINT, SIGTERM and SIGHUP wait, and are raised as Interrupted after.

    For a step that must happen whole or not at all: outputs put in place
    together. Blocked for this thread (held), and, should another thread
    take the signal, its handler only notes it until the step is over.
    """
    global _deferring
    _deferring += 1
    signum = None
    try:
        with held():  # leaving it, a blocked signal runs its handler, which notes it
            yield
    finally:
        _deferring -= 1
        if not _deferring:
            signum = _pending[0] if _pending else None
            _pending.clear()
    if signum is not None:
        raise Interrupted(signum)


@contextlib.contextmanager
def raised_on_signals():
    """While inside, SIGINT, SIGTERM and SIGHUP raise Interrupted (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    raised = False

    def handler(signum, _frame):
        nonlocal raised
        if _deferring:
            if not _pending:
                _pending.append(signum)
            return
        if not raised:
            raised = True
            raise Interrupted(signum)

    previous = {}
    for signum in SIGNALS:
        if signal.getsignal(signum) is signal.SIG_IGN:
            continue  # nohup and the like asked for this signal to be ignored
        try:
            previous[signum] = signal.signal(signum, handler)
        except (OSError, ValueError):
            pass
    try:
        yield
    finally:
        for signum, old in previous.items():
            signal.signal(signum, old)
