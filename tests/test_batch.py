"""lumra-viz batch on this machine: the jobs CSV, end to end in worker processes, resume, failures."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from batch_files import CLIP_SIZE, decoded, interrupt_batch, leftovers, make_batch, tracks_text, tud_benchmark
from child_process import child_env
from cli_files import make_video, run_cli, write_text
from test_errors_reference import _tud_folder, assert_same, reference

from lumra_sdk.visualize.cli.commands.batch.jobs import read_csv
from lumra_sdk.visualize.cli.errors import InputError

HEADER = "command,source,results,gt,output\n"


@pytest.mark.parametrize(
    "text, where, says",
    [
        ("", "jobs.csv", "is empty"),
        ("command,source,results,output\n", "jobs.csv:1", "expected the header"),
        (HEADER + "\n\ntracks,a.mp4,t.txt,,o.mp4,extra\n", "jobs.csv:4", "expected 5 fields"),
        (HEADER + "track,a.mp4,t.txt,,o.mp4\n", "jobs.csv:2", "command must be"),
        (HEADER + "tracks,,t.txt,,o.mp4\n", "jobs.csv:2", "source is empty"),
        (HEADER + "errors,a.mp4,t.txt,,o.mp4\n", "jobs.csv:2", "needs gt"),
        (HEADER + "detections,a.mp4,d.json,gt.txt,o.mp4\n", "jobs.csv:2", "gt goes with errors"),
        (HEADER + "tracks,a.mp4,t.txt,,../o.mp4\n", "jobs.csv:2", "inside the output folder"),
        (HEADER + "tracks,a.mp4,t.txt,,/tmp/o.mp4\n", "jobs.csv:2", "inside the output folder"),
        (HEADER + "tracks,a.mp4,t.txt,,frames/\n", "jobs.csv:2", "a video"),
        (HEADER + "tracks,a.mp4,t.txt,,o.mp4\ntracks,b.mp4,u.txt,,./o.mp4\n", "jobs.csv:3", "of line 2"),
        (HEADER, "jobs.csv", "no job"),
        (HEADER + b"\xff\xfe\x00bad".decode("latin-1") + "\n", "jobs.csv:2", "holds a NUL character"),
    ],
    ids=[
        "empty",
        "header",
        "fields",
        "command",
        "no-source",
        "errors-without-gt",
        "gt-elsewhere",
        "escapes",
        "absolute",
        "folder",
        "duplicate",
        "header-only",
        "binary",
    ],
)
def test_a_bad_jobs_file_is_one_line_naming_file_and_line(tmp_path, cli, text, where, says):
    jobs = tmp_path / "jobs.csv"
    jobs.write_text(text, encoding="utf-8")
    with pytest.raises(InputError) as raised:
        read_csv(os.fspath(jobs))
    message = str(raised.value)
    assert message.startswith(os.fspath(tmp_path / where) + ":") and says in message
    status, out, err = cli("batch", jobs, "-o", tmp_path / "out")
    assert status == 2 and out == ""
    assert err.strip() == f"lumra-viz: error: {message}" and "\n" not in err.strip()
    assert not (tmp_path / "out").exists()


def test_paths_are_taken_from_the_csv_folder(tmp_path):
    jobs = tmp_path / "sub" / "jobs.csv"
    jobs.parent.mkdir()
    jobs.write_text(HEADER + "errors,v/a.mp4,r.txt,/data/gt.txt,seq/a.mp4\n")
    (job,) = read_csv(os.fspath(jobs))
    assert (job.source, job.results, job.gt) == (
        os.fspath(tmp_path / "sub" / "v" / "a.mp4"),
        os.fspath(tmp_path / "sub" / "r.txt"),
        "/data/gt.txt",
    )
    assert job.output == os.path.join("seq", "a.mp4")


def test_options_are_checked_before_any_work(tmp_path, cli):
    jobs = make_batch(tmp_path, clips=1)
    status, _, err = cli("batch", jobs, "-o", tmp_path / "out", "--thickness", "0")
    assert status == 2 and "--thickness" in err and "must be more than 0" in err
    status, _, err = cli("batch", jobs, "-o", tmp_path / "out", "--iou", "0.4")
    assert (
        status == 2
        and err.strip() == "lumra-viz: error: --iou: no job of this batch takes it (the jobs are tracks)"
    )
    assert not (tmp_path / "out").exists()


def test_batch_help_shows_the_single_commands_options_with_their_defaults(cli):
    """Every option passed on to the jobs reads as the help of the first command that takes it,
    its default filled in."""
    import argparse

    from lumra_sdk.visualize.cli.options.batch import NOT_PASSED, SINGLE_COMMANDS
    from lumra_sdk.visualize.cli.options.parser import build_parser

    status, out, err = cli("batch", "--help")
    assert status == 0, err
    shown = " ".join(out.split())
    parser = build_parser({name: None for name in ("demo", "tracks", "detections", "errors", "batch")})
    (sub,) = (a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    seen: set[str] = set()
    for command in SINGLE_COMMANDS:
        formatter = sub.choices[command]._get_formatter()
        for action in sub.choices[command]._actions:
            names = set(action.option_strings)
            if names and not names & (NOT_PASSED | seen):
                assert " ".join(formatter._expand_help(action).split()) in shown, (
                    command,
                    action.option_strings,
                )
            seen |= names
    assert "(default: 0.5, the benchmark's)" in shown  # --iou, of errors alone


def test_a_local_batch_draws_every_job_and_a_failed_job_stops_no_other(tmp_path, cli, monkeypatch):
    jobs = make_batch(
        tmp_path,
        clips=3,
        extra_rows="tracks,missing.mp4,tracks0.txt,,missing.mp4\ntracks,clip1.mp4,bad.txt,,bad.mp4\n",
    )
    (tmp_path / "bad.txt").write_text("1,1,10,10,20,20,1,-1,-1,-1\nnot a line\n")
    out = tmp_path / "out"
    status, stdout, _ = cli("batch", jobs, "-o", out, "--workers", "2", "--thickness", "3")
    assert status == 2  # the worst of the failures: bad input
    rows = {line.split()[0]: line for line in stdout.splitlines()[1:-1]}
    for i in range(3):
        assert rows[f"out{i}.mp4"].split()[1:3] == ["done", "24"]
        # The single command's output, frame for frame, given the task's two cores.
        single = tmp_path / f"single{i}.mp4"
        monkeypatch.setenv("LUMRA_VIZ_CORES", "2")
        args = (
            "tracks",
            tmp_path / f"clip{i}.mp4",
            tmp_path / f"tracks{i}.txt",
            "-o",
            single,
            "--thickness",
            "3",
        )
        assert run_cli(*args, cwd=tmp_path).returncode == 0
        assert all((a == b).all() for a, b in zip(decoded(out / f"out{i}.mp4"), decoded(single), strict=True))
    assert "failed" in rows["missing.mp4"] and "missing.mp4: no such file" in rows["missing.mp4"]
    assert "failed" in rows["bad.mp4"] and "bad.txt:2" in rows["bad.mp4"]
    assert stdout.splitlines()[-1].startswith("3 done, 2 failed, 0 skipped on local")
    assert sorted(p.name for p in out.iterdir()) == [".lumra-viz-batch", "out0.mp4", "out1.mp4", "out2.mp4"]
    assert leftovers(out) == []


def test_resume_skips_whole_outputs_and_redoes_the_rest(tmp_path, cli):
    jobs = make_batch(tmp_path, clips=3)
    out = tmp_path / "out"
    assert cli("batch", jobs, "-o", out, "-q")[0] == 0
    kept = {i: (out / f"out{i}.mp4").stat().st_mtime_ns for i in range(3)}
    (out / "out1.mp4").write_bytes((out / "out1.mp4").read_bytes()[:1000])  # cut short since
    (out / "out2.mp4").unlink()
    status, stdout, _ = cli("batch", jobs, "-o", out, "--resume")
    assert status == 0
    states = {line.split()[0]: line.split()[1] for line in stdout.splitlines()[1:-1]}
    assert states == {"out0.mp4": "skipped", "out1.mp4": "done", "out2.mp4": "done"}
    assert (out / "out0.mp4").stat().st_mtime_ns == kept[0]
    assert len(decoded(out / "out1.mp4")) == len(decoded(out / "out2.mp4")) == 24
    # Other options make other outputs: nothing is skipped.
    status, stdout, _ = cli("batch", jobs, "-o", out, "--resume", "--thickness", "4")
    assert status == 0 and stdout.splitlines()[-1].startswith("3 done, 0 failed, 0 skipped")


def test_a_worker_killed_mid_video_is_replaced_and_its_job_redone(tmp_path, cli, monkeypatch):
    jobs = make_batch(tmp_path, clips=2, frames=60)
    marker = tmp_path / "killed"
    monkeypatch.setenv("LUMRA_VIZ_BATCH_TEST_KILL", f"out1.mp4:20:{marker}")
    out = tmp_path / "out"
    status, stdout, _ = cli("batch", jobs, "-o", out, "--workers", "2")
    assert status == 0, stdout
    assert marker.read_text().startswith("killed at frame")
    assert len(decoded(out / "out1.mp4")) == 60 and leftovers(out) == []


def test_a_worker_killed_every_time_fails_its_job_with_the_reason(tmp_path, cli, monkeypatch):
    jobs = make_batch(tmp_path, clips=2, frames=40)
    marker = tmp_path / "never-made" / "killed"  # cannot be written: each attempt dies
    monkeypatch.setenv("LUMRA_VIZ_BATCH_TEST_KILL", f"out0.mp4:5:{marker}")
    out = tmp_path / "out"
    status, stdout, _ = cli("batch", jobs, "-o", out, "--max-retries", "1")
    assert status == 1
    rows = {line.split()[0]: line for line in stdout.splitlines()[1:-1]}
    assert rows["out0.mp4"].endswith("its worker died 2 times (killed by SIGKILL)")
    assert rows["out1.mp4"].split()[1] == "done"
    assert not (out / "out0.mp4").exists() and leftovers(out) == []


def test_a_worker_with_no_task_left_ends_while_the_others_run(tmp_path, cli, monkeypatch):
    """Waiting for every worker to exit once the last job was done held up the end of each batch;
    a worker with nothing left to do ends at once instead."""
    import multiprocessing

    from lumra_sdk.visualize.cli.commands.batch import command

    jobs = make_batch(tmp_path, clips=1, frames=600)  # out0.mp4 runs long ...
    make_video(tmp_path / "short.mp4", n=12, size=CLIP_SIZE)  # ... out1.mp4 ends early
    write_text(tmp_path / "short.txt", tracks_text(12, seed=1))
    with open(jobs, "a") as f:
        f.write("tracks,short.mp4,short.txt,,out1.mp4\n")
    workers_alive = []  # while out0.mp4 runs after out1.mp4 is done: the workers still there
    frames = command._Driver.frames

    def heard(driver, index, done):
        if index == 0 and 1 in driver.results:
            workers_alive.append(len(multiprocessing.active_children()))
        frames(driver, index, done)

    monkeypatch.setattr(command._Driver, "frames", heard)
    status, stdout, _ = cli("batch", jobs, "-o", tmp_path / "out", "--workers", "2")
    assert status == 0, stdout
    assert workers_alive and workers_alive[-1] == 1, workers_alive


def test_each_batch_of_a_process_writes_where_it_is_run(tmp_path, cli, monkeypatch):
    """The local workers are forked from a server that outlives a batch: a later batch's paths
    relative to its own folder are still taken from there."""
    for name in ("first", "second"):
        folder = tmp_path / name
        make_batch(folder, clips=2)
        monkeypatch.chdir(folder)
        status, _, err = cli("batch", "jobs.csv", "-o", "out", "-q", "--workers", "2")
        assert status == 0, err
        assert sorted(p.name for p in (folder / "out").glob("*.mp4")) == ["out0.mp4", "out1.mp4"]
        assert len(decoded(folder / "out" / "out1.mp4")) == 24


def test_the_modules_local_workers_preload_exist():
    """The worker server imports them by name and ignores a name that fails: a module moved
    without its name here would leave every worker importing the pipeline afresh."""
    import importlib

    from lumra_sdk.visualize.cli.commands.batch.engines import PRELOAD, PRELOAD_ERRORS

    for name in PRELOAD + PRELOAD_ERRORS:
        importlib.import_module(name)


def test_ctrl_c_stops_the_tasks_and_leaves_no_partial_file(tmp_path):
    jobs = make_batch(tmp_path, clips=4, frames=400)
    out = tmp_path / "out"
    status, err = interrupt_batch([str(jobs), "-o", str(out), "--workers", "2"], out)
    assert status == 130 and "interrupted" in err
    assert leftovers(out) == []
    for video in out.glob("*.mp4"):  # whatever finished before is whole
        assert len(decoded(video)) == 400


def test_a_benchmark_batch_gives_trackevals_combined_figures(tmp_path, cli):
    pytest.importorskip("trackeval", reason="TrackEval is not installed; pip install --no-deps trackeval")
    bench, results, sequences = tud_benchmark(tmp_path, _tud_folder())
    expected = reference(tmp_path / "reference", sequences, "MOT15")
    out = tmp_path / "out"
    status, stdout, _ = cli("batch", bench, results, "-o", out, "--workers", "2")
    assert status == 0, stdout
    report = json.loads((out / "summary.json").read_text())
    for name in sequences:
        assert_same(report["sequences"][name], expected[name], name)
        assert len(decoded(out / f"{name}.mp4")) == sequences[name][2]
    assert_same(report["combined"], expected["COMBINED_SEQ"], "combined")
    # Resumed, the skipped sequences still count in the combined figures.
    status, stdout, _ = cli("batch", bench, results, "-o", out, "--resume")
    assert status == 0 and "0 done, 0 failed, 2 skipped" in stdout
    assert json.loads((out / "summary.json").read_text()) == report


def test_a_benchmark_batch_evaluates_each_sequence_as_the_errors_command_does(tmp_path, cli):
    """Without TrackEval too: every sequence is drawn and evaluated, and the summary written."""
    bench, results, sequences = tud_benchmark(tmp_path, _tud_folder())
    out = tmp_path / "out"
    status, stdout, _ = cli("batch", bench, results, "-o", out, "--workers", "2")
    assert status == 0, stdout
    report = json.loads((out / "summary.json").read_text())
    for name in sequences:
        single = tmp_path / f"{name}.json"
        gt, tracks, video = bench / name / "gt" / "gt.txt", results / f"{name}.txt", tmp_path / f"{name}.mp4"
        status, _, stderr = cli("errors", bench / name / "img1", gt, tracks, "-o", video, "--summary", single)
        assert status == 0, stderr
        figures = json.loads(single.read_text())
        figures.pop("rules")
        assert report["sequences"][name] == figures, name
    assert set(report) == {"sequences", "combined"}


def test_ray_engine_without_ray_says_how_to_get_it(tmp_path, cli, monkeypatch):
    jobs = make_batch(tmp_path, clips=1)
    monkeypatch.setitem(sys.modules, "ray", None)  # as if not installed
    status, out, err = cli("batch", jobs, "-o", tmp_path / "out", "--engine", "ray")
    assert status == 2 and out == ""
    assert (
        err == "lumra-viz: error: --engine ray needs Ray: pip install 'lumra_sdk[ray]' (or pip install ray)\n"
    )


def test_nothing_but_the_ray_engine_imports_ray(tmp_path):
    jobs = make_batch(tmp_path, clips=1)
    code = (
        "import sys; from lumra_sdk.visualize.cli import main; "
        f"status = main(['batch', {str(jobs)!r}, '-o', {str(tmp_path / 'out')!r}, '-q']); "
        "assert status == 0, status; assert 'ray' not in sys.modules; print('clean')"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, timeout=120
    )
    assert done.stdout.strip() == "clean", done.stderr


# -- a task's share of the machine -------------------------------------------------------

CODEC_THREADS = """
import os, sys, threading
import lumra_sdk.visualize.cli.commands.tracks  # NumPy, OpenCV and PyAV loaded, with whatever threads they keep
from lumra_sdk.visualize.cli.commands.batch.jobs import Job
from lumra_sdk.visualize.cli.commands.batch.task import Task, run_task

clip, tracks, out = map(os.path.abspath, sys.argv[1:4])
cpus = sys.argv[4]
job = Job("tracks", clip, tracks, None, "out.mp4", "jobs.csv:2", "out.mp4")
argv = ["tracks", clip, tracks, "-o", out, "-q"]
task = Task(0, job, argv, out, os.path.abspath("record.json"), "-", int(cpus))
before = set(os.listdir("/proc/self/task"))
seen, names, done = {}, {}, threading.Event()
python_threads = set()  # every thread Python starts, told from its first instruction on
bootstrap = threading.Thread._bootstrap_inner

def noted_bootstrap(self):
    python_threads.add(str(threading.get_native_id()))
    bootstrap(self)

threading.Thread._bootstrap_inner = noted_bootstrap

def name(tid):
    try:
        with open(f"/proc/self/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None  # ended meanwhile

def watch():  # threads the task started that Python did not: the codecs' own
    while not done.wait(0.002):
        for tid in set(os.listdir("/proc/self/task")) - before - python_threads:
            called = name(tid)
            if called not in ("viz-pixels", None):  # the drawing kernels' short-lived helpers
                seen[tid] = seen.get(tid, 0) + 1
                names[tid] = called

watcher = threading.Thread(target=watch)
watcher.start()
result = run_task(task, lambda frames: None)
done.set()
watcher.join()
assert result.status == "done", result
# Seen more than twice, and never Python's (one caught before it noted itself is seen at most twice).
print(sorted(names[tid] for tid, n in seen.items() if n > 2 and tid not in python_threads))
"""


@pytest.mark.parametrize("cpus", [1, 2], ids=["one-cpu", "two-cpus"])
def test_a_task_of_one_or_two_cpus_runs_its_codecs_on_the_pipeline_threads(tmp_path, cpus):
    """Reading, drawing and writing already keep two cores busy: encoder threads of x264's own
    beside them (two frame threads and a lookahead thread) made a two-CPU task use three."""
    make_batch(tmp_path, clips=1, frames=120)
    code = [sys.executable, "-c", CODEC_THREADS, "clip0.mp4", "tracks0.txt", "out.mp4", str(cpus)]
    done = subprocess.run(code, cwd=tmp_path, env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
    assert len(decoded(tmp_path / "out.mp4")) == 120


def test_a_task_writes_the_same_file_whatever_the_cores_of_its_machine(tmp_path):
    """Its threads are sized to the CPUs it declares, never to the machine it lands on, so that a
    job gives the same frames on any node (x264's output changes with its number of threads)."""
    jobs = make_batch(tmp_path, clips=1, frames=60)
    outputs = []
    for cores in (1, None):
        out = tmp_path / f"out-{cores}"
        done = run_cli("batch", jobs, "-o", out, "-q", "--workers", "1", cwd=tmp_path, cores=cores)
        assert done.returncode == 0, done.stderr
        outputs.append((out / "out0.mp4").read_bytes())
    assert outputs[0] == outputs[1]
