"""lumra-viz batch on a real Ray cluster (started for these tests, two CPUs, no dashboard): the same outputs and
figures as the local engine, and a worker killed mid-video whose job is redone whole."""

from __future__ import annotations

import json
import subprocess
import sys
import time

import pytest
from batch_files import decoded, interrupt_batch, leftovers, make_batch, tud_benchmark
from child_process import child_env
from cli_files import run_cli
from test_errors_reference import _tud_folder, assert_same, reference

pytestmark = pytest.mark.ray

if sys.version_info >= (3, 14):
    pytest.skip("Ray has no wheels for this Python yet", allow_module_level=True)
pytest.importorskip("ray", reason="Ray is not installed; pip install '.[ray]'")


CLUSTER = """
import sys, ray
context = ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
print(context.address_info["gcs_address"], flush=True)
sys.stdin.read()  # until the tests close it
ray.shutdown()
"""


@pytest.fixture(scope="module")
def cluster():
    """One local cluster for the module (starting Ray costs seconds), in a process of its own: a Ray
    driver keeps threads in its process for good, and other tests here need a process that may fork.
    The batches join it by its address, as a user's driver joins a running cluster."""
    head = subprocess.Popen(
        [sys.executable, "-c", CLUSTER],
        env=child_env(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        address = head.stdout.readline().strip()
        assert address, "the Ray head did not start"
        yield address
    finally:
        head.stdin.close()
        try:
            head.wait(timeout=60)
        except subprocess.TimeoutExpired:
            head.kill()
            head.wait()
        head.stdout.close()


def rows_of(stdout: str) -> dict[str, list[str]]:
    return {line.split()[0]: line.split()[1:] for line in stdout.splitlines()[1:-1]}


def test_a_killed_worker_is_retried_and_every_output_matches_the_local_engine(
    tmp_path, cli, cluster, monkeypatch
):
    jobs = make_batch(tmp_path, clips=3, frames=48, extra_rows="tracks,missing.mp4,tracks0.txt,,lost.mp4\n")
    local, on_ray = tmp_path / "local", tmp_path / "ray"
    status, stdout, _ = cli("batch", jobs, "-o", local, "--workers", "2")
    assert status == 2 and rows_of(stdout)["lost.mp4"][0] == "failed"
    marker = tmp_path / "killed"
    monkeypatch.setenv("LUMRA_VIZ_BATCH_TEST_KILL", f"out1.mp4:20:{marker}")
    done = run_cli("batch", jobs, "-o", on_ray, "--engine", "ray", "--address", cluster, cwd=tmp_path)
    status, stdout = done.returncode, done.stdout
    assert status == 2, done.stderr
    assert marker.read_text().startswith("killed at frame")  # the first attempt died mid-video
    rows = rows_of(stdout)
    assert rows["lost.mp4"][0] == "failed" and "missing.mp4: no such file" in " ".join(rows["lost.mp4"])
    assert stdout.splitlines()[-1].startswith("3 done, 1 failed, 0 skipped on ray")
    for i in range(3):
        assert rows[f"out{i}.mp4"][:2] == ["done", "48"]
        ours, theirs = decoded(on_ray / f"out{i}.mp4"), decoded(local / f"out{i}.mp4")
        assert len(ours) == 48 and all((a == b).all() for a, b in zip(ours, theirs, strict=True))
    assert leftovers(on_ray) == []


def test_a_benchmark_on_ray_gives_trackevals_combined_figures(tmp_path, cli, cluster):
    pytest.importorskip("trackeval", reason="TrackEval is not installed; pip install --no-deps trackeval")
    bench, results, sequences = tud_benchmark(tmp_path, _tud_folder())
    expected = reference(tmp_path / "reference", sequences, "MOT15")
    done = run_cli(
        "batch", bench, results, "-o", tmp_path / "out", "--engine", "ray", "--address", cluster, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert (
        "2 done, 0 failed, 0 skipped on ray" in done.stdout
        and f"joined the Ray cluster at {cluster}" in done.stdout
    )
    report = json.loads((tmp_path / "out" / "summary.json").read_text())
    for name in sequences:
        assert_same(report["sequences"][name], expected[name], name)
    assert_same(report["combined"], expected["COMBINED_SEQ"], "combined")


def test_ctrl_c_cancels_the_ray_tasks_and_leaves_no_partial_file(tmp_path, cluster):
    jobs = make_batch(tmp_path, clips=3, frames=900)
    out = tmp_path / "out"
    argv = [str(jobs), "-o", str(out), "--engine", "ray", "--address", cluster, "--workers", "1"]
    status, err = interrupt_batch(argv, out)
    assert status == 130 and err.strip().endswith("lumra-viz: interrupted")
    time.sleep(1)  # a cancelled task's own clean-up, were it still running, would show by now
    assert leftovers(out) == []
    assert len(list(out.glob("*.mp4"))) < 3
