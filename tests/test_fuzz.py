"""Hostile-input fuzzing of the native renderer, one interpreter per target.

The fuzz bodies live in tests/fuzz/run_fuzz.py: each target holds the native
module against a plain-Python model of it on wrong types and lengths, NaN,
infinities, huge integers, NumPy scalars and arrays, generators, objects that
raise or lie, failing drawing surfaces, odd frames and replaced or deleted
module names. They run in a child process so that a crash of the
interpreter fails the test with the child's output instead of ending the run.
VIZ_FUZZ_EXAMPLES (cases per target, default 150) and VIZ_FUZZ_SEED pass
through to the child.
"""

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from child_process import child_env

FUZZ_DIR = Path(__file__).parent / "fuzz"

pytestmark = pytest.mark.fuzz

# The targets of run_fuzz.py (run_fuzz.py with no argument runs them all).
TARGETS = [
    "binding",
    "construction",
    "trace_to_pts",
    "draw_trace_line",
    "markers",
    "draw_objects",
    "entry_points",
    "names_replaced",
    "names_replaced_during_call",
    "huge_values",
]


def fuzz_env():
    env = child_env()
    # run_fuzz.py imports the shared test modules of this folder.
    env["PYTHONPATH"] = os.pathsep.join((str(Path(__file__).parent), env["PYTHONPATH"]))
    env["PYTHONFAULTHANDLER"] = "1"  # a crash prints the Python stack of every thread
    return env


@pytest.mark.parametrize("target", TARGETS)
def test_fuzz_target(target, tmp_path):
    done = subprocess.run(
        [sys.executable, str(FUZZ_DIR / "run_fuzz.py"), target],
        cwd=tmp_path,
        env=fuzz_env(),
        capture_output=True,
        text=True,
        timeout=900,
    )
    output = (done.stdout + done.stderr)[-30000:]
    if done.returncode < 0:
        name = signal.Signals(-done.returncode).name
        pytest.fail(f"the interpreter crashed ({name}) while fuzzing {target}:\n{output}", pytrace=False)
    assert done.returncode == 0, output
    ran = re.search(r"^fuzz cases run: (\d+)$", done.stdout, re.MULTILINE)
    assert ran and int(ran.group(1)) > 0, output
