"""Where lumra-viz writes: only onto regular files and folders, through exclusive
temporaries, and a run's outputs put in place together or not at all."""

from __future__ import annotations

import errno
import os
import signal
import stat
import subprocess
import sys

import cv2
import numpy as np
import pytest
from child_process import child_env
from cli_files import GREY, numbered, write_frames, write_text

from lumra_sdk.visualize.cli import main
from lumra_sdk.visualize.cli.errors import InputError, OutputError
from lumra_sdk.visualize.cli.write import outputs
from lumra_sdk.visualize.cli.write.outputs import OutputSet

GT = "".join(f"{f},1,10,20,40,60,1,1,1.0\n" for f in range(1, 5))
RESULTS = (
    "".join(f"{f},7,12,20,40,60,0.9,-1,-1,-1\n" for f in range(1, 5)) + "2,8,100,70,30,30,0.5,-1,-1,-1\n"
)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """tmp_path as the working folder, with img1/ (4 frames), gt.txt and results.txt."""
    monkeypatch.chdir(tmp_path)
    write_frames(tmp_path / "img1", numbered(4))
    write_text(tmp_path / "gt.txt", GT)
    write_text(tmp_path / "results.txt", RESULTS)
    return tmp_path


def leftovers(folder) -> list[str]:
    return sorted(p for p in os.listdir(folder) if p.startswith(".") or "partial" in p)


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


# -- only onto regular files ------------------------------------------------------------


def fifo(path):
    os.mkfifo(path)
    return path


def link_to_fifo(path):
    os.mkfifo(path.parent / "real-fifo")
    os.symlink(path.parent / "real-fifo", path)
    return path


TARGETS = {
    "summary onto a pipe": (["--summary", "{t}"], "s.json", fifo, "a pipe"),
    "events onto a link to a pipe": (["--events", "{t}"], "e.csv", link_to_fifo, "a pipe"),
    "video onto a pipe": (["-o", "{t}"], "v.mp4", fifo, "a pipe"),
    "still onto a pipe": (["-o", "{t}", "--frames", "1"], "v.png", fifo, "a pipe"),
    "folder onto a pipe": (["-o", "{t}"], "frames", fifo, None),
}


@pytest.mark.parametrize("options, name, make, kind", TARGETS.values(), ids=TARGETS.keys())
def test_an_output_onto_anything_but_a_regular_file_is_refused_before_any_work(
    workdir, capsys, options, name, make, kind
):
    target = make(workdir / name)
    argv = ["errors", "img1", "gt.txt", "results.txt", "-q"]
    argv += [o.format(t=name) for o in options]
    if "-o" not in options:
        argv += ["-o", "out.mp4"]
    status, out, err = run(capsys, *argv)
    assert status == 2, err
    message = f"is {kind}, not a regular file" if kind else "exists and is not a folder"
    assert err == f"lumra-viz: error: {name}: {message}" + (
        "; outputs are written only to files\n" if kind else "\n"
    )
    assert stat.S_ISFIFO(os.stat(target).st_mode)  # still a pipe, not replaced by a file
    assert not (workdir / "out.mp4").exists()
    assert leftovers(workdir) == []


@pytest.mark.parametrize(
    "path, kind", [("/dev/null", "a character device"), ("/dev/full", "a character device")]
)
def test_devices_are_refused_by_the_target_check(path, kind):
    # The check alone (a stat): no run is pointed at a real device.
    with pytest.raises(InputError, match=f"^{path}: is {kind}, not a regular file"):
        outputs.check_file_target(path)
    with pytest.raises(InputError, match=f"^{path}: is {kind}, not a regular file"):
        OutputSet().file(path)


def test_a_link_planted_at_a_temporary_name_is_never_written_through(workdir, capsys):
    victim = write_text(workdir / "victim.txt", "untouched\n")
    for name in ("s.json", "e.csv"):  # the names the temporaries once had
        os.symlink(victim, workdir / f".{name}.{os.getpid()}.partial")
    status, _, err = run(capsys, "errors", "img1", "gt.txt", "results.txt", "-o", "out.mp4", "-q",
                         "--summary", "s.json", "--events", "e.csv")  # fmt: skip
    assert status == 0, err
    assert victim.read_text() == "untouched\n"
    assert (workdir / "s.json").read_text().startswith("{")
    assert (workdir / "e.csv").read_text().startswith("frame,event")


def test_temporaries_are_created_exclusively_with_unpredictable_names(tmp_path):
    with OutputSet() as out:
        first, second = out.file(str(tmp_path / "a.csv")), out.file(str(tmp_path / "b.csv"))
        assert os.path.dirname(first) == str(tmp_path)
        assert str(os.getpid()) not in first
        taken = []
        real = outputs.create_file

        def create(path):
            if not taken:
                taken.append(path)
                os.symlink(tmp_path / "elsewhere", path)  # someone got there first
            real(path)

        outputs.create_file = create
        try:
            third = out.file(str(tmp_path / "c.csv"))
        finally:
            outputs.create_file = real
        assert third != taken[0] and os.path.islink(taken[0]) and not (tmp_path / "elsewhere").exists()
        assert len({first, second, third}) == 3
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(taken[0])]  # ours are gone, theirs stays


# -- committed together -------------------------------------------------------------------


@pytest.fixture
def earlier_run(workdir):
    """Outputs of an earlier run: a video, events and a summary, as bytes by name."""
    files = {"out.mp4": b"an earlier video", "e.csv": b"earlier events\n", "s.json": b'{"earlier": 1}\n'}
    for name, data in files.items():
        (workdir / name).write_bytes(data)
    return files


ERRORS_RUN = ["errors", "img1", "gt.txt", "results.txt", "-o", "out.mp4", "-q", "--events", "e.csv"]


def fail_at(monkeypatch, name, error=errno.ENOSPC):
    """put_in_place fails for the output ``name`` (the others go in as usual)."""
    real = outputs.Staged.put_in_place

    def put_in_place(self):
        if os.path.basename(self.out) == name:
            raise OSError(error, os.strerror(error))
        real(self)

    monkeypatch.setattr(outputs.Staged, "put_in_place", put_in_place)


@pytest.mark.parametrize("failing", ["prepared", "committed"])
def test_a_failed_summary_leaves_the_video_and_events_of_the_earlier_run(
    workdir, earlier_run, capsys, monkeypatch, failing
):
    if failing == "prepared":  # its folder cannot be made: a file is in the way
        write_text(workdir / "blocked", "a file\n")
        summary, message = "blocked/s.json", "blocked/s.json: cannot write: not a directory"
    else:  # the last rename fails, after the video and events are in place
        fail_at(monkeypatch, "s.json")
        summary, message = "s.json", "s.json: cannot write: no space left on device"
    status, _, err = run(capsys, *ERRORS_RUN, "--summary", summary)
    assert status == 1
    assert err.startswith(f"lumra-viz: error: {message}") and err.count("\n") == 1
    assert {name: (workdir / name).read_bytes() for name in earlier_run} == earlier_run
    assert [p for p in leftovers(workdir) if p != "blocked"] == []


def test_a_signal_during_the_commit_waits_until_every_output_is_in_place(
    workdir, earlier_run, capsys, monkeypatch
):
    real = outputs.Staged.put_in_place
    sent = []

    def put_in_place(self):
        real(self)
        if not sent:  # the first output is in place: SIGTERM now
            sent.append(self.out)
            os.kill(os.getpid(), signal.SIGTERM)

    monkeypatch.setattr(outputs.Staged, "put_in_place", put_in_place)
    status, _, err = run(capsys, *ERRORS_RUN, "--summary", "s.json")
    assert (status, err) == (128 + signal.SIGTERM, "lumra-viz: interrupted by SIGTERM\n")
    assert sent
    after = {name: (workdir / name).read_bytes() for name in earlier_run}
    assert all(after[name] != earlier_run[name] for name in earlier_run)  # all new, none old
    assert after["s.json"].startswith(b"{\n")
    assert leftovers(workdir) == []


def grey_level(path) -> int:
    return int(cv2.imread(os.fspath(path))[0, 0, 0])


@pytest.mark.parametrize("exchange", ["renameat2", "renames"])
def test_a_signal_while_a_folder_goes_in_leaves_no_new_frames_among_old_ones(
    workdir, capsys, monkeypatch, exchange
):
    old = workdir / "frames"
    old.mkdir()
    for name in numbered(4):
        cv2.imwrite(os.fspath(old / name), np.zeros((8, 8, 3), np.uint8))
    write_text(old / "notes.txt", "keep me")
    if exchange == "renames":
        monkeypatch.setattr(outputs, "exchange", lambda a, b: False)
    sent = []
    real_rename, real_replace = os.rename, os.replace

    def signalling(real):
        def rename(a, b, *args, **kwargs):
            real(a, b, *args, **kwargs)
            if not sent:
                sent.append(b)
                os.kill(os.getpid(), signal.SIGTERM)

        return rename

    monkeypatch.setattr(os, "rename", signalling(real_rename))
    monkeypatch.setattr(os, "replace", signalling(real_replace))
    real_exchange = outputs.exchange

    def exchange_then_signal(a, b):
        done = real_exchange(a, b)
        if done and not sent:
            sent.append(b)
            os.kill(os.getpid(), signal.SIGTERM)
        return done

    monkeypatch.setattr(outputs, "exchange", exchange_then_signal)
    status, _, err = run(capsys, "tracks", "img1", "results.txt", "-o", "frames", "-q", "--no-labels")
    assert sent and status == 128 + signal.SIGTERM, err
    levels = {grey_level(old / name) for name in numbered(4)}
    assert levels in ({0}, {GREY}), levels  # old frames or new ones, never a mixture
    assert (old / "notes.txt").read_text() == "keep me"
    assert leftovers(workdir) == []


# -- the transaction itself ----------------------------------------------------------------


def earlier_outputs(tmp_path):
    (tmp_path / "old.txt").write_text("old file")
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "a.png").write_text("old a")
    (tmp_path / "old" / "kept.txt").write_text("kept")


def prepared_set(tmp_path):
    """An OutputSet of three outputs over an old file, an old folder and nothing."""
    out = OutputSet()
    out.text(str(tmp_path / "old.txt"), "new file")
    folder = out.folder(str(tmp_path / "old"))
    with open(os.path.join(folder, "a.png"), "w") as f:
        f.write("new a")
    out.text(str(tmp_path / "new.txt"), "new")
    return out


def tree(folder) -> dict:
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path) as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


@pytest.mark.parametrize("exchange", ["renameat2", "renames"])
def test_a_failing_output_rolls_back_the_ones_already_in_place(tmp_path, monkeypatch, exchange):
    if exchange == "renames":
        monkeypatch.setattr(outputs, "exchange", lambda a, b: False)
    earlier_outputs(tmp_path)
    before = tree(tmp_path)
    fail_at(monkeypatch, "new.txt", errno.EROFS)
    with prepared_set(tmp_path) as out:
        with pytest.raises(OutputError, match="new.txt: cannot write: read-only file system"):
            out.commit()
    assert tree(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["old", "old.txt"]


@pytest.mark.parametrize("exchange", ["renameat2", "renames"])
def test_a_commit_puts_every_output_in_place_and_keeps_what_the_old_folder_held(
    tmp_path, monkeypatch, exchange
):
    if exchange == "renames":
        monkeypatch.setattr(outputs, "exchange", lambda a, b: False)
    earlier_outputs(tmp_path)
    with prepared_set(tmp_path) as out:
        out.commit()
    assert tree(tmp_path) == {
        "old.txt": "new file",
        "new.txt": "new",
        os.path.join("old", "a.png"): "new a",
        os.path.join("old", "kept.txt"): "kept",
    }
    assert sorted(os.listdir(tmp_path)) == ["new.txt", "old", "old.txt"]


# -- standard output and the format of results files ----------------------------------------


def run_with_stdout(stdout, cwd):
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "lumra_sdk.visualize",
            "errors",
            "img1",
            "gt.txt",
            "results.txt",
            "-o",
            "out.mp4",
        ],
        cwd=cwd,
        env=child_env(),
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("target", ["/dev/full", "closed pipe"])
def test_stdout_that_cannot_be_written_is_one_line_and_status_1(workdir, target):
    if target == "closed pipe":
        read, write = os.pipe()
        os.close(read)
        with open(write, "wb") as stdout:
            done = run_with_stdout(stdout, workdir)
        reason = "broken pipe"
    else:
        with open(target, "wb") as stdout:  # writing to /dev/full is what it is for
            done = run_with_stdout(stdout, workdir)
        reason = "no space left on device"
    assert done.returncode == 1
    assert done.stderr == f"lumra-viz: error: standard output: cannot write: {reason}\n"
    assert (workdir / "out.mp4").exists()  # the outputs were written before the figures were printed


@pytest.mark.parametrize(
    "make, said",
    [
        (lambda p: p.write_bytes(b""), "is empty"),
        (fifo, "is a pipe, not a regular file"),
    ],
    ids=["empty", "pipe"],
)
def test_results_of_no_known_format_are_said_to_be_what_they_are(workdir, capsys, make, said):
    make(workdir / "results")
    status, _, err = run(capsys, "detections", "img1", "results", "-o", "out")
    assert status == 2
    assert (
        err
        == f"lumra-viz: error: results: {said}; expected COCO results (.json) or YOLO labels (a folder of .txt files)\n"
    )
