"""Where the tasks run: processes on this machine, or a Ray cluster.

Both engines run the same function (task.run_task) on the same Task and hear
the same things back: how many frames each job has written so far, and its
TaskResult. A worker that dies (killed, out of memory, a crash in native
code) costs its task an attempt; the task runs again, from the start, up to
``max_retries`` more times, and is then reported failed. Nothing else is
retried: a job that fails on its own input fails at once, whatever the engine.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import signal
import sys
import time
from collections.abc import Callable
from multiprocessing.connection import wait

from ...errors import InputError
from ...options.batch import DEFAULT_RETRIES
from ...signals import Interrupted
from .task import Task, TaskResult

_POLL = 0.2  # seconds between looks at the workers and at a stop
REPORT_INTERVAL = 0.25  # seconds between a task's reports of its frames


class Listener:
    """What an engine tells the driver."""

    def started(self, index: int) -> None: ...

    def frames(self, index: int, done: int) -> None: ...

    def finished(self, result: TaskResult) -> None: ...


class Throttled:
    """Passes a task's count of frames on, at most once every REPORT_INTERVAL."""

    def __init__(self, send: Callable[[int], None]):
        self.send = send
        self.last = float("-inf")

    def __call__(self, done: int) -> None:
        now = time.monotonic()
        if now - self.last >= REPORT_INTERVAL:
            self.last = now
            self.send(done)


def _died(index: int, attempts: int, how: str) -> TaskResult:
    tries = "once" if attempts == 1 else f"{attempts} times"
    return TaskResult(index, "failed", f"its worker died {tries} ({how})", 1)


# -- this machine --------------------------------------------------------------


def _worker_main(conn, environ: dict[str, str]) -> None:
    """A local worker: runs the tasks it is sent, one at a time, until told to stop."""
    from ...signals import Interrupted, raised_on_signals

    # Ctrl-C is the driver's to handle; it stops a worker with SIGTERM, which ends the
    # running task the way Ctrl-C ends a single command (its temporary removed).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Forked by a server started earlier, the worker has that server's environment: it takes
    # the driver's as it is now, as a process started afresh would.
    if os.environ != environ:
        os.environ.clear()
        os.environ.update(environ)
    while True:
        try:
            task = conn.recv()
        except EOFError:
            return
        if task is None:
            return

        def send(done: int, index: int = task.index) -> None:
            conn.send(("frames", index, done))

        report = Throttled(send)
        try:
            with raised_on_signals():
                result = run_task_here(task, report)
        except Interrupted:
            return  # stopped by the driver: the task has removed its temporary
        conn.send(("result", task.index, result))


def run_task_here(task: Task, report) -> TaskResult:
    from .task import run_task

    return run_task(task, report)


# What a local worker imports before its first task, once for all of them (see _context).
PRELOAD = ("lumra_sdk.visualize.cli.commands.batch.task", "lumra_sdk.visualize.cli.commands.tracks")
# SciPy: only for batches with errors jobs
PRELOAD_ERRORS = ("lumra_sdk.visualize.cli.commands.errors_sequence",)


def _context(commands: set[str]):
    """Where local workers come from: forked from a server process that imported the pipeline
    once (multiprocessing's forkserver), or else started fresh. Either way never forked from the
    driver, whose threads a fork would leave in an unknown state.

    Started fresh, each worker took 0.5 s and 0.7 s of CPU time to import the pipeline, all of
    them at once as the batch began; forked, they start in a few milliseconds, and the server
    stays up for the driver's later batches."""
    if not sys.platform.startswith("linux"):  # macOS: its system libraries are not safe to fork
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    # The server must not start OpenBLAS's threads as it imports NumPy: its children would
    # inherit the library's state without the threads (the commands set this as they start).
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # Taken only by a server yet to start; one already running imports nothing more.
    context.set_forkserver_preload(list(PRELOAD + (PRELOAD_ERRORS if "errors" in commands else ())))
    return context


class _Slot:
    def __init__(self, context):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(child, dict(os.environ)), daemon=True)
        self.process.start()
        child.close()
        self.task: Task | None = None

    def ask_to_stop(self) -> None:
        """Tells an idle worker to end, stops a busy one; stop() then waits for a busy one."""
        with contextlib.suppress(OSError, ValueError):
            if self.task is None:
                self.conn.send(None)
            else:
                os.kill(self.process.pid, signal.SIGTERM)

    def stop(self, deadline: float) -> None:
        """Waits until a busy worker has ended (its task has removed its temporary), killing it at
        ``deadline``. An idle one is not waited for: it has nothing left to do but exit, and the
        batch is over without it (multiprocessing reaps it; the interpreter's exit ends it)."""
        if self.task is not None:
            self.process.join(max(0.0, deadline - time.monotonic()))
            if self.process.is_alive():
                self.process.kill()
                self.process.join()
        self.conn.close()


def _how_it_died(process) -> str:
    code = process.exitcode
    if code is not None and code < 0:
        with contextlib.suppress(ValueError):
            return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


class LocalEngine:
    """Worker processes on this machine (never forked from the driver: see _context)."""

    name = "local"

    def __init__(self, workers: int, max_retries: int = DEFAULT_RETRIES):
        self.workers = workers
        self.max_retries = max_retries

    def run(self, tasks: list[Task], listener: Listener) -> None:
        context = _context({t.job.command for t in tasks})
        queue = list(reversed(tasks))
        attempts = {t.index: 0 for t in tasks}
        slots: list[_Slot] = []
        try:
            while queue or any(s.task is not None for s in slots):
                # Fill idle slots, starting workers as needed.
                for slot in [s for s in slots if s.task is None] + [None] * (self.workers - len(slots)):
                    if not queue:
                        break
                    if slot is None:
                        slot = _Slot(context)
                        slots.append(slot)
                    task = queue.pop()
                    attempts[task.index] += 1
                    slot.task = task
                    slot.conn.send(task)
                    listener.started(task.index)
                busy = [s for s in slots if s.task is not None]
                ready = wait([s.conn for s in busy] + [s.process.sentinel for s in busy], _POLL)
                for slot in busy:
                    if slot.conn in ready:
                        try:
                            while slot.conn.poll():
                                kind, index, payload = slot.conn.recv()
                                if kind == "frames":
                                    listener.frames(index, payload)
                                else:
                                    slot.task = None
                                    listener.finished(payload)
                                    if not queue:  # no task left for it: it ends while the others run
                                        slot.ask_to_stop()
                                        slot.stop(0.0)
                                        slots.remove(slot)
                                        break
                        except (EOFError, OSError):
                            pass  # died as it answered: seen below
                    if slot.task is not None and not slot.process.is_alive():
                        task, how = slot.task, _how_it_died(slot.process)
                        slot.task = None
                        slot.conn.close()
                        slots.remove(slot)
                        if attempts[task.index] <= self.max_retries:
                            queue.append(task)  # next in line
                        else:
                            listener.finished(_died(task.index, attempts[task.index], how))
        finally:
            # All at once: a worker takes a tenth of a second or more to exit, and one after
            # another they held up the end of the batch by that much each. (A worker is told
            # to stop as soon as no task is left for it, so that normally none is left here.)
            for slot in slots:
                slot.ask_to_stop()
            deadline = time.monotonic() + 5.0
            for slot in slots:
                slot.stop(deadline)


# -- Ray -----------------------------------------------------------------------

RAY_MISSING = "--engine ray needs Ray: pip install 'lumra_sdk[ray]' (or pip install ray)"


def import_ray():
    try:
        import ray
    except ImportError:
        raise InputError(RAY_MISSING) from None
    return ray


# Ray starts its workers at niceness 15, below everything else on the machine; the instance the
# command starts here for its own batch runs them at the command's own priority, as the local
# engine's workers run: at 15, any other work on the machine (even the driver's) came first, and
# the two engines' times told of that work rather than of the engines. A value the user set is
# kept, as is a running cluster's own setting.
RAY_WORKER_NICENESS = "RAY_worker_niceness"


def _ray_task(task: Task, counter) -> TaskResult:
    """The body of the Ray task: run_task, with its frames told to the counter actor."""
    report = Throttled(lambda done: counter.report.remote(task.index, done))
    counter.report.remote(task.index, 0)  # a new attempt starts from nothing
    return run_task_here(task, report)


class _FrameCounter:
    """A Ray actor: each job's frames written so far, as its tasks report them."""

    def __init__(self):
        self.done: dict[int, int] = {}

    def report(self, index: int, done: int) -> None:
        self.done[index] = done

    def frames(self) -> dict[int, int]:
        return dict(self.done)


class RayEngine:
    """Tasks on Ray: a cluster given by ``address`` ('auto', 'ray://host:10001', ...), the one this
    process is already connected to, or else one started here for the run with ``workers`` tasks'
    CPUs."""

    name = "ray"

    def __init__(
        self, address: str | None, workers: int | None, cpus: int, max_retries: int = DEFAULT_RETRIES
    ):
        self.address = address
        self.workers = workers
        self.cpus = cpus
        self.max_retries = max_retries
        self.said = "used this process's Ray connection"

    def _connect(self, ray) -> bool:
        """Connects; returns whether this run made (and so must close) the connection."""
        if ray.is_initialized():
            return False
        options: dict[str, object] = {
            "include_dashboard": False,
            "log_to_driver": False,
            "configure_logging": False,
        }
        try:
            # Without an address, a Ray instance already running on this machine is joined rather
            # than a second one started beside it.
            ray.init(address=self.address or "auto", **options)
        except ConnectionError as e:
            if self.address is not None:
                raise InputError(f"--address {self.address}: cannot join the Ray cluster: {e}") from None
            workers = self.workers or max(1, (os.cpu_count() or 1) // self.cpus)
            if RAY_WORKER_NICENESS not in os.environ:  # the user's value wins
                options["_system_config"] = {"worker_niceness": 0}
            ray.init(num_cpus=workers * self.cpus, **options)
            self.said = f"started a Ray instance here with {workers * self.cpus} CPUs"
            return True
        cpus = int(ray.cluster_resources().get("CPU", 0))
        self.said = f"joined the Ray cluster at {ray.get_runtime_context().gcs_address} ({cpus} CPUs)"
        return True

    def run(self, tasks: list[Task], listener: Listener) -> None:
        ray = import_ray()
        started_here = self._connect(ray)
        try:
            self._run(ray, tasks, listener)
        finally:
            if started_here:
                ray.shutdown()

    def _run(self, ray, tasks: list[Task], listener: Listener) -> None:
        counter = ray.remote(num_cpus=0)(_FrameCounter).remote()
        remote = ray.remote(_ray_task).options(num_cpus=self.cpus, max_retries=self.max_retries)
        # At most this many tasks in flight: all of them, unless --workers holds the run to fewer.
        limit = self.workers if self.workers is not None else len(tasks)
        queue = list(reversed(tasks))
        running: dict = {}  # ObjectRef -> Task
        try:
            with _signals_noted() as noted:
                self._loop(ray, remote, counter, queue, running, limit, listener, noted)
        except BaseException:
            for ref in running:
                with contextlib.suppress(Exception):
                    ray.cancel(ref)
            deadline = time.monotonic() + 5.0
            pending = list(running)
            while pending and time.monotonic() < deadline:
                with contextlib.suppress(Exception):
                    _, pending = ray.wait(pending, num_returns=len(pending), timeout=_POLL)
            for ref in pending:
                with contextlib.suppress(Exception):
                    ray.cancel(ref, force=True)
            raise

    def _loop(self, ray, remote, counter, queue: list, running: dict, limit: int, listener, noted) -> None:
        asked = float("-inf")  # when the frame counter was last asked
        while queue or running:
            while queue and len(running) < limit:
                task = queue.pop()
                running[remote.remote(task, counter)] = task
                listener.started(task.index)
            ready, _ = ray.wait(list(running), num_returns=1, timeout=_POLL)
            if noted:
                raise Interrupted(noted[0])
            for ref in ready:
                task = running.pop(ref)
                try:
                    result = ray.get(ref)
                except ray.exceptions.RayError as e:
                    result = _died(task.index, self.max_retries + 1, _ray_reason(e))
                listener.finished(result)
            if ready and time.monotonic() - asked < _POLL:
                continue  # the next task first; the counter's round trip can wait a moment
            asked = time.monotonic()
            for index, done in ray.get(counter.frames.remote()).items():
                if any(t.index == index for t in running.values()):
                    listener.frames(index, done)


@contextlib.contextmanager
def _signals_noted():
    """While inside, SIGINT, SIGTERM and SIGHUP are only noted (in the list yielded): raised inside
    Ray's own calls, an exception would come out of them as a SystemError."""
    import threading

    from ...signals import SIGNALS

    noted: list[int] = []
    if threading.current_thread() is not threading.main_thread():
        yield noted
        return
    previous = {}
    for signum in SIGNALS:
        if signal.getsignal(signum) is signal.SIG_IGN:
            continue
        with contextlib.suppress(OSError, ValueError):
            previous[signum] = signal.signal(signum, lambda signum, _frame: noted.append(signum))
    try:
        yield noted
    finally:
        for signum, old in previous.items():
            signal.signal(signum, old)


def _ray_reason(error) -> str:
    text = str(error).strip().splitlines()
    first = next((line for line in text if line.strip()), type(error).__name__)
    return f"{type(error).__name__}: {first[:200]}"
