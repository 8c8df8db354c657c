"""Running code in a child Python process against the package under test."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


def child_env() -> dict:
    """This environment, with the tested package first on PYTHONPATH."""
    import lumra_sdk

    env = dict(os.environ)
    package_root = str(Path(lumra_sdk.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return env


def run_snippet_in_time(code: str, what: str, timeout: float = 60) -> None:
    """Runs ``code`` in a child process, which must print "done" within ``timeout``
    seconds: drawing that does not end fails the test instead of stalling the run."""
    try:
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=child_env(),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what} did not finish within {timeout:g} s")
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stdout + done.stderr


def child_report(*argv: str, env: dict | None = None, cwd=None, timeout: float = 120):
    """Runs ``python ARGV`` in a child process (in ``child_env()`` unless told), which must end
    well; returns what the last line it printed holds as JSON."""
    done = subprocess.run(
        [sys.executable, *argv],
        env=child_env() if env is None else env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
