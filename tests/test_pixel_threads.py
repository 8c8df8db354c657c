"""How many helper threads the pixel kernels start: never more than the cores they were given.

A batch task declares the CPUs it uses and says so in LUMRA_VIZ_CORES; the
kernels that share a large frame out over threads of their own ("viz-pixels")
stay within that share, as the codecs' threads do, instead of sizing
themselves to every core of the machine that several tasks share.
"""

import os
import subprocess
import sys

import pytest
from child_process import child_env

# Blends a frame-sized mask over a 4K frame again and again (work that is shared out over
# helper threads) while another thread counts the helpers alive at each look; prints the most
# seen at once and a digest of the drawn frame.
COUNT_HELPERS = """
import hashlib, os, threading
import numpy as np
from lumra_sdk.visualize._shapes import Canvas

height, width = 2160, 3840
frame = np.zeros((height, width, 3), np.uint8)
mask = np.ones((height, width), np.uint8)
canvas = Canvas(height, width)
canvas.mask(mask, (40, 200, 90), 0.5)
most, done = 0, threading.Event()

def helpers():
    alive = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                alive += f.read().strip() == "viz-pixels"
        except OSError:
            pass  # ended meanwhile
    return alive

def watch():
    global most
    while not done.is_set():
        most = max(most, helpers())

watcher = threading.Thread(target=watch)
watcher.start()
for _ in range(60):
    frame[:] = 7
    canvas.draw(frame)
done.set()
watcher.join()
print(most, hashlib.md5(frame.tobytes()).hexdigest())
"""


def helpers_seen(cores: str | None, affinity: int | None = None) -> tuple[int, str]:
    """The most helpers seen at once, with LUMRA_VIZ_CORES set to `cores` and the child
    allowed to run on the first `affinity` of this process's CPUs (None: all of them)."""
    env = child_env()
    env.pop("LUMRA_VIZ_CORES", None)
    if cores is not None:
        env["LUMRA_VIZ_CORES"] = cores
    script = COUNT_HELPERS
    if affinity is not None:
        cpus = sorted(os.sched_getaffinity(0))[:affinity]
        script = f"import os; os.sched_setaffinity(0, {cpus!r})\n" + script
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    most, digest = done.stdout.split()
    return int(most), digest


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads through /proc")
@pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 3 if hasattr(os, "sched_getaffinity") else True,
    reason="needs three cores for helpers to be worth starting",
)
def test_pixel_helpers_stay_within_the_cores_given():
    unlimited, expected = helpers_seen(None)
    assert unlimited >= 1  # the count sees helpers where they may start
    for cores, most in (("1", 0), ("2", 1), (" 2 ", 1), ("0", unlimited), ("two", unlimited)):
        seen, digest = helpers_seen(cores)
        assert seen <= most, cores
        assert digest == expected, cores  # the same pixels, whatever the threads


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads through /proc")
@pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 3 if hasattr(os, "sched_getaffinity") else True,
    reason="needs three cores for helpers to be worth starting",
)
def test_pixel_helpers_stay_within_the_cores_the_process_may_run_on():
    """A taskset or a container's CPU set, not the machine's core count, bounds the helpers."""
    _, expected = helpers_seen(None)
    for affinity, cores, most in ((1, None, 0), (2, None, 1), (2, "8", 1), (3, "1", 0)):
        seen, digest = helpers_seen(cores, affinity)
        assert seen <= most, (affinity, cores)
        assert digest == expected, (affinity, cores)


# Leaves the kernels' helpers alive after a draw, then asks whether the pipeline may fork its
# drawing processes: it waits the helpers out, but not a thread of anyone else's.
FORK_AFTER_DRAWING = """
import threading, time
import numpy as np
from lumra_sdk.visualize._shapes import Canvas
from lumra_sdk.visualize.cli.pipeline import stages

frame = np.zeros((2160, 3840, 3), np.uint8)
canvas = Canvas(2160, 3840)
canvas.mask(np.ones((2160, 3840), np.uint8), (40, 200, 90), 0.5)
canvas.draw(frame)
before = stages._other_threads()
may = stages._may_fork()
after = stages._other_threads()
stop = threading.Event()
other = threading.Thread(target=stop.wait, name="callers-own")
other.start()
start = time.monotonic()
refused = not stages._may_fork()
waited = time.monotonic() - start
stop.set()
print(len(before), before.count("viz-pixels"), may, len(after), refused, waited < 0.05)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads through /proc")
@pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 3 if hasattr(os, "sched_getaffinity") else True,
    reason="needs three cores for helpers to be worth starting",
)
def test_drawing_processes_wait_out_the_kernels_helpers_only():
    done = subprocess.run(
        [sys.executable, "-c", FORK_AFTER_DRAWING],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    alive, helpers, may, left, refused, promptly = done.stdout.split()
    assert int(alive) >= 1 and int(helpers) == int(alive)  # only helpers were left, and some were
    assert (may, left) == ("True", "0")
    assert (refused, promptly) == ("True", "True")
