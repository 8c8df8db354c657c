"""lumra-viz's videos: codecs and containers, timing, sizes, sound, damaged input, full disks, signals."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from cli_files import frame, level, make_video, probe, run_cli, write_frames, write_text

from lumra_sdk.visualize.cli import main
from lumra_sdk.visualize.cli.frames import Frame
from lumra_sdk.visualize.cli.pipeline.stages import default_drawers
from lumra_sdk.visualize.cli.write.video import Prepared, VideoSink, planes_420

# One box, 20x20 at (10, 10), in every frame of a 12-frame clip.
BOX_LINES = "".join(f"{n},1,10,10,20,20,0.9,-1,-1,-1\n" for n in range(1, 61))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_text(tmp_path / "t.txt", BOX_LINES)
    return tmp_path


def run(*argv):
    return main([str(a) for a in argv])


def assert_levels_close(got, source_frames, tolerance=4):
    """The frames came out in order: each one's grey is its source frame's."""
    want = [level(i) for i in source_frames]
    assert len(got) == len(want)
    assert all(abs(g - w) <= tolerance for g, w in zip(got, want)), (got, want)


# -- containers and codecs ----------------------------------------------------------


@pytest.mark.parametrize(
    "out, codec, pix_fmt, fast_start, audio",
    [
        ("out.mp4", "h264", "yuv420p", True, "aac"),
        ("out.m4v", "h264", "yuv420p", True, "aac"),
        ("out.mov", "h264", "yuv420p", True, "aac"),
        ("out.mkv", "h264", "yuv420p", False, "aac"),
        ("out.webm", "vp9", "yuv420p", False, "opus"),  # WebM takes no AAC: the sound is re-encoded
        ("out.avi", "mjpeg", "yuvj420p", False, "pcm_s16le"),
    ],
)
def test_each_container_plays_with_its_codec_timing_and_sound(
    workdir, capsys, out, codec, pix_fmt, fast_start, audio
):
    make_video(workdir / "clip.mp4", 12, fps=12, audio="aac")
    assert run("tracks", "clip.mp4", "t.txt", "-o", out) == 0
    assert capsys.readouterr().out.startswith(f"wrote {out}: 12 frames, 12 objects, ")
    info = probe(workdir / out)
    assert (info["codec"], info["pix_fmt"], info["size"]) == (codec, pix_fmt, (64, 48))
    assert info["fast_start"] == fast_start  # the index before the data: plays while it downloads
    assert info["times"] == probe(workdir / "clip.mp4")["times"]
    assert_levels_close(info["levels"], range(12))
    assert info["audio"] == [audio]
    assert info["audio_seconds"] == pytest.approx(1.0, abs=0.15)
    assert [p.name for p in workdir.iterdir() if p.name.startswith(".")] == []


def test_codec_and_quality_can_be_chosen(workdir):
    make_video(workdir / "clip.mp4", 12)
    assert run("tracks", "clip.mp4", "t.txt", "-o", "vp9.mkv", "--codec", "vp9", "-q") == 0
    assert probe(workdir / "vp9.mkv")["codec"] == "vp9"
    assert run("tracks", "clip.mp4", "t.txt", "-o", "fine.mp4", "--quality", "10", "-q") == 0
    assert run("tracks", "clip.mp4", "t.txt", "-o", "coarse.mp4", "--quality", "40", "-q") == 0
    assert os.path.getsize(workdir / "fine.mp4") > os.path.getsize(workdir / "coarse.mp4")


@pytest.mark.parametrize(
    "out, codec",
    [
        ("out.mp4", "h264"),
        ("out.webm", "vp9"),
        ("out.webm", "av1"),
        ("out.avi", "mjpeg"),
        ("out.mkv", "mpeg4"),
    ],
)
def test_no_codec_talks_to_the_terminal(workdir, out, codec):
    make_video(workdir / "clip.mp4", 12)
    write_text(workdir / "t12.txt", "".join(BOX_LINES.splitlines(keepends=True)[:12]))
    done = run_cli("tracks", "clip.mp4", "t12.txt", "-o", out, "--codec", codec, "-q", cwd=workdir)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert probe(workdir / out)["codec"] == {"av1": "libdav1d"}.get(codec, codec)


@pytest.mark.parametrize(
    "options, message",
    [
        (
            ["-o", "out.webm", "--codec", "h264"],
            "out.webm: a .webm video cannot hold h264; choose one of vp9, av1",
        ),
        (["-o", "out.mp4", "--quality", "52"], "--quality 52: h264's CRF goes from 0 (best) to 51, got 52"),
        (["-o", "out.avi", "--quality", "1"], "--quality 1: mjpeg's qscale goes from 2 (best) to 31, got 1"),
        (["-o", "frames/", "--codec", "vp9"], "frames/: --codec and --quality go with a video output"),
    ],
)
def test_bad_codec_choices_fail_before_any_work(workdir, capsys, options, message):
    make_video(workdir / "clip.mp4", 3)
    assert run("tracks", "clip.mp4", "t.txt", *options) == 2
    assert capsys.readouterr().err == f"lumra-viz: error: {message}\n"
    assert sorted(p.name for p in workdir.iterdir()) == ["clip.mp4", "t.txt"]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
@pytest.mark.parametrize(
    "out, codec", [("out.mp4", "h264"), ("out.webm", "vp9"), ("out.mp4", "mpeg4"), ("out.avi", "mjpeg")]
)
def test_planes_in_memory_used_again_are_encoded_as_they_were_when_written(workdir, out, codec):
    """Frames drawn in processes lend the encoder their slot's planes, which the next frame overwrites."""
    pix_fmt = "yuvj420p" if codec == "mjpeg" else "yuv420p"
    slot = np.empty((72, 64), np.uint8)
    with VideoSink(out, [], 12.0, codec=codec) as sink:
        for i in range(12):
            planes_420(frame((64, 48), level(i)), pix_fmt, out=slot)
            sink.write(Frame(i + 1, None, None, f"frame {i + 1}"), Prepared(slot, 64, 48, borrowed=True))
        slot[:] = 0  # as a later frame would
        sink.finish()
        sink.commit()
    assert_levels_close(probe(workdir / out)["levels"], range(12))


def test_one_core_gives_the_same_video(workdir):
    make_video(workdir / "clip.mp4", 30, audio="aac")
    done = run_cli("tracks", "clip.mp4", "t.txt", "-o", "out.mp4", "-q", cwd=workdir, cores=1)
    assert done.returncode == 0, done.stderr
    info = probe(workdir / "out.mp4")
    assert info["times"] == probe(workdir / "clip.mp4")["times"]
    assert_levels_close(info["levels"], range(30))
    assert info["audio"] == ["aac"]


@pytest.mark.parametrize("frames", [None, "6:"])
def test_the_warm_up_changes_nothing_drawn(workdir, monkeypatch, frames):
    """The first frame's objects are drawn once on a blank frame before the run: the frames come out the same."""
    from lumra_sdk.visualize.cli.commands import tracks as commands

    make_video(workdir / "clip.mp4", 12, size=(160, 120))
    lines = [
        f"{n},{tid},{10 + 3 * n + 40 * (tid - 1)},{20 + n},30,40,{0.5 + 0.04 * n - 0.1 * tid:.2f},-1,-1,-1\n"
        for n in range(3, 13)  # nothing in frames 1 and 2
        for tid in (1, 2)
    ]
    write_text(workdir / "t.txt", "".join(lines))
    argv = ["tracks", "clip.mp4", "t.txt", "-q"] + (["--frames", frames] if frames else [])
    warmed = []
    real = commands.first_frame_warm_up

    def spied(source, results, draw):
        warm_up = real(source, results, draw)
        return lambda: warmed.append(warm_up())

    monkeypatch.setattr(commands, "first_frame_warm_up", spied)
    assert run(*argv, "-o", "warm") == 0
    monkeypatch.setattr(commands, "first_frame_warm_up", lambda *a: None)
    assert run(*argv, "-o", "cold") == 0
    [(_, objects)] = warmed
    assert objects == 2  # frame 3's (or 6's) two boxes were drawn
    names = sorted(os.listdir(workdir / "cold"))
    assert len(names) == (12 if frames is None else 7)
    assert sorted(os.listdir(workdir / "warm")) == names
    for name in names:
        assert (workdir / "warm" / name).read_bytes() == (workdir / "cold" / name).read_bytes(), name


# -- timing, size ------------------------------------------------------------------


def test_variable_frame_rate_keeps_every_frame_at_its_time(workdir):
    times = [0, 40, 200, 230, 600, 610, 1000]
    make_video(workdir / "phone.mp4", len(times), times=times)
    assert run("tracks", "phone.mp4", "t.txt", "-o", "out.mp4", "-q") == 0
    assert probe(workdir / "out.mp4")["times"] == [t / 1000 for t in times]


def test_fps_respaces_the_frames_and_drops_the_sound(workdir):
    make_video(workdir / "clip.mp4", 6, fps=12, audio="aac")
    assert run("tracks", "clip.mp4", "t.txt", "-o", "out.mp4", "--fps", "5", "-q") == 0
    info = probe(workdir / "out.mp4")
    assert info["times"] == [0.0, 0.2, 0.4, 0.6, 0.8, 1.0]
    assert info["audio"] == []


def test_range_of_frames_starts_the_output_at_zero_with_its_own_sound(workdir):
    make_video(workdir / "clip.mp4", 24, fps=12, audio="aac")
    assert run("tracks", "clip.mp4", "t.txt", "-o", "out.mp4", "--frames", "13:", "-q") == 0
    info = probe(workdir / "out.mp4")
    assert info["times"][0] == 0.0 and len(info["times"]) == 12
    assert_levels_close(info["levels"], range(12, 24))
    assert info["audio_seconds"] == pytest.approx(1.0, abs=0.15)


def test_images_are_spaced_by_the_sequence_rate(workdir):
    write_frames(workdir / "img1", [f"{i:06d}.png" for i in range(1, 5)], size=(64, 48))
    write_text(workdir / "seqinfo.ini", "[Sequence]\nframeRate=4\n")
    assert run("tracks", "img1", "t.txt", "-o", "out.mp4", "-q") == 0
    assert probe(workdir / "out.mp4")["times"] == [0.0, 0.25, 0.5, 0.75]


@pytest.mark.parametrize("size", [(63, 47), (64, 47), (63, 48)])
def test_odd_sizes_are_padded_never_cropped(workdir, size):
    make_video(workdir / "odd.mkv", 4, size=size, codec="ffv1")
    assert run("tracks", "odd.mkv", "t.txt", "-o", "out.mp4", "-q") == 0
    info = probe(workdir / "out.mp4")
    assert info["size"] == (64, 48)
    image = info["images"][0].astype(int)
    width, height = size
    # The box (drawn up to x 30, y 30) is intact; a padding row or column repeats the frame's edge.
    assert abs(image[12, 12] - image[40, 40]).max() > 30
    assert abs(image[:, 63] - image[:, width - 1]).max() <= 6
    assert abs(image[47, :] - image[height - 1, :]).max() <= 6


def turned_video(path: Path, degrees: int, size=(64, 48), aspect=None) -> Path:
    """A phone's video: stored landscape, with a display matrix turning it ``degrees`` counter-clockwise.

    Grey with a red block, wider than tall, in the stored picture's top-left
    corner, so that each turn (and any mirroring) shows. ``aspect`` (width
    over height) makes its pixels other than square.
    """
    import av

    picture = frame(size, 128)
    picture[:10, :20] = (0, 0, 255)
    with av.open(os.fspath(path), "w") as container:
        stream = container.add_stream("libx264", rate=12)
        stream.codec_context.width, stream.codec_context.height = size
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {"preset": "ultrafast", "crf": "10"}
        if degrees:
            stream.set_display_rotation(degrees)
        if aspect is not None:
            stream.codec_context.sample_aspect_ratio = aspect
        for i in range(3):
            vframe = av.VideoFrame.from_numpy_buffer(planes_420(picture, "yuv420p"), format="yuv420p")
            vframe.pts = i
            container.mux(stream.encode(vframe))
        container.mux(stream.encode(None))
    return path


@pytest.mark.parametrize("degrees", [90, -90, 180])
def test_a_turned_phone_video_is_drawn_and_written_upright(workdir, degrees):
    """Boxes land where a tracker reading the video with OpenCV saw them, on the frame as players show it."""
    import av
    import cv2

    from lumra_sdk.visualize.cli.frames import FrameRange
    from lumra_sdk.visualize.cli.read.video import VideoFile

    turned_video(workdir / "phone.mp4", degrees)
    ok, shown = cv2.VideoCapture(os.fspath(workdir / "phone.mp4")).read()  # what the tracker saw
    assert ok
    height, width = shown.shape[:2]
    source = VideoFile("phone.mp4", FrameRange())
    assert source.frame_size == (width, height)
    assert [f.image.shape for f in source.frames()] == [(height, width, 3)] * 3
    x, y = width - 20, height - 24  # a box near the bottom-right corner of the picture shown
    write_text(workdir / "t.txt", "".join(f"{n},1,{x},{y},12,16,0.9,-1,-1,-1\n" for n in (1, 2, 3)))
    assert run("tracks", "phone.mp4", "t.txt", "-o", "out.mp4", "--no-labels", "--no-traces", "-q") == 0

    info = probe(workdir / "out.mp4")
    assert info["size"] == (width, height)
    with av.open(os.fspath(workdir / "out.mp4")) as container:  # stored upright: nothing for a player to turn
        assert next(container.decode(video=0)).rotation == 0
    image = info["images"][0].astype(int)
    diff = abs(image - shown.astype(int)).max(axis=2)
    # The box's left and top edges, where the tracker put them; elsewhere, the picture as shown.
    assert diff[y + 4, x] > 40 and diff[y, x + 6] > 40
    diff[y - 2 : y + 18, x - 2 : x + 14] = 0
    assert diff.mean() < 2 and np.percentile(diff, 99) < 24


@pytest.mark.parametrize("drawing, openings", [("threads", 0), ("processes", 1)])
def test_the_file_is_opened_again_only_for_drawing_in_shared_memory(workdir, monkeypatch, drawing, openings):
    """Telling a turned video's shown size costs a second opening of the file (more, the longer the
    file): it is paid only where frames of that size are to be drawn in child processes."""
    from lumra_sdk.visualize.cli.read import video as sources

    opened = []
    real = sources._first_frame_turns
    monkeypatch.setattr(sources, "_first_frame_turns", lambda av, path: opened.append(path) or real(av, path))
    monkeypatch.setenv("LUMRA_VIZ_DRAWING", drawing)
    turned_video(workdir / "phone.mp4", 90)
    assert run("tracks", "phone.mp4", "t.txt", "-o", "out.mp4", "-q") == 0
    assert len(opened) == openings
    assert probe(workdir / "out.mp4")["size"] == (48, 64)


@pytest.mark.parametrize(
    "out, degrees, shown",
    [
        ("out.mp4", 0, Fraction(4, 3)),
        ("out.mkv", 0, Fraction(4, 3)),
        ("out.avi", 0, Fraction(4, 3)),
        ("out.mp4", 90, Fraction(3, 4)),  # turned upright, a wide pixel stands tall
    ],
)
def test_anamorphic_pixels_keep_their_shape(workdir, out, degrees, shown):
    """A source whose pixels are 4:3 (shown 16:9 from 64x48) plays in the same proportions."""
    import av

    turned_video(workdir / "wide.mp4", degrees, aspect=Fraction(4, 3))
    assert run("tracks", "wide.mp4", "t.txt", "-o", out, "-q") == 0
    with av.open(os.fspath(workdir / out)) as container:
        assert container.streams.video[0].sample_aspect_ratio == shown


def shown_colours(path: Path) -> np.ndarray:
    """A video's first frame as a player shows it: by the colour matrix it names, else BT.709 (HD's)."""
    import av

    with av.open(os.fspath(path)) as container:
        vframe = next(container.decode(video=0))
        matrix = vframe.colorspace if int(vframe.colorspace) not in (0, 2) else 1
        return vframe.reformat(format="bgr24", src_colorspace=matrix, threads=1).to_ndarray().astype(int)


PATCHES = {"red": (0, 0, 255), "green": (0, 255, 0), "blue": (255, 0, 0)}


@pytest.mark.parametrize("out", ["out.mp4", "out.mkv", "out.webm", "out.avi"])
def test_colours_play_as_the_source_shows_them(workdir, out):
    """A BT.709 source's saturated colours come out of any player as they went in, the tags kept."""
    import av

    picture = frame((128, 64), 128)
    for i, colour in enumerate(PATCHES.values()):
        picture[36:52, 40 + 24 * i : 56 + 24 * i] = colour
    with av.open(os.fspath(workdir / "hd.mp4"), "w") as container:
        stream = container.add_stream("libx264", rate=12)
        stream.codec_context.width, stream.codec_context.height = 128, 64
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {"preset": "ultrafast", "crf": "0"}
        cc = stream.codec_context
        cc.colorspace = cc.color_primaries = cc.color_trc = 1  # BT.709 throughout
        cc.color_range = 1
        for i in range(2):
            vframe = av.VideoFrame.from_ndarray(picture, format="bgr24")
            vframe = vframe.reformat(format="yuv420p", dst_colorspace=1, threads=1)
            vframe.pts = i
            container.mux(stream.encode(vframe))
        container.mux(stream.encode(None))
    quality = "2" if out.endswith(".avi") else "0"
    assert run("tracks", "hd.mp4", "t.txt", "-o", out, "--quality", quality, "-q") == 0

    source, written = shown_colours(workdir / "hd.mp4"), shown_colours(workdir / out)
    for i, name in enumerate(PATCHES):
        patch = (slice(40, 48), slice(44 + 24 * i, 52 + 24 * i))
        assert abs(written[patch] - source[patch]).max() <= 8, name
    if not out.endswith(".avi"):  # AVI keeps no primaries or transfer
        with av.open(os.fspath(workdir / out)) as container:
            cc = container.streams.video[0].codec_context
            assert (int(cc.color_primaries), int(cc.color_trc)) == (1, 1)


# -- damaged input -----------------------------------------------------------------

# Frames 5, 10, 15, ... have a box; the rest are bare.
SPARSE_LINES = "".join(f"{n},1,10,10,20,20,0.9,-1,-1,-1\n" for n in range(5, 61, 5))


def has_box(image: np.ndarray) -> bool:
    """Whether the 20x20 box at (10, 10) is drawn: its top edge stands out from the frame's grey."""
    return abs(image[10, 15].astype(int) - image[0, 0].astype(int)).max() > 25


def damaged_copy(clip: Path, out: Path) -> None:
    """The clip with a quarter of its frame data zeroed, a little after the start."""
    data = bytearray(clip.read_bytes())
    start, end = data.find(b"mdat"), data.find(b"moov")
    assert 0 < start < end  # the index at the end: the damage leaves it whole
    begin = start + (end - start) // 3
    data[begin : begin + (end - start) // 4] = bytes((end - start) // 4)
    out.write_bytes(bytes(data))


def test_damaged_middle_is_skipped_and_later_frames_keep_their_numbers(workdir, capsys):
    make_video(workdir / "clip.mp4", 50, keyint=10)
    damaged_copy(workdir / "clip.mp4", workdir / "damaged.mp4")
    write_text(workdir / "sparse.txt", SPARSE_LINES)
    assert run("tracks", "damaged.mp4", "sparse.txt", "-o", "out.mp4") == 0
    captured = capsys.readouterr()
    info = probe(workdir / "out.mp4")
    assert 10 < len(info["images"]) < 50  # frames after the damage were read
    assert " damaged, " in captured.out.splitlines()[0]
    assert "damaged.mp4: " in captured.err and "frames damaged" in captured.err
    # The frames before the damage, and those from the last key frame on (clean again), are
    # the source's own (their grey tells which), and show the box exactly when their true
    # number is a multiple of 5. (Frames in between are as the decoder could patch them up.)
    clean = info["images"][:8] + info["images"][-10:]
    for image, index in zip(clean, list(range(8)) + list(range(40, 50))):
        assert abs(int(image[0, 0, 0]) - level(index)) <= 4, index
        assert has_box(image) == ((index + 1) % 5 == 0), index


@pytest.mark.parametrize("frames, told", [("120:", False), ("70:", True)])
def test_damage_is_told_only_when_the_range_has_it(workdir, capsys, frames, told):
    """Frames passed over before a late range are not decoded, and not said to be damaged."""
    make_video(workdir / "clip.mp4", 150, keyint=10)
    damaged_copy(workdir / "clip.mp4", workdir / "damaged.mp4")  # frames of about 50 to 90
    assert run("tracks", "damaged.mp4", "t.txt", "-o", "out.mp4", "--frames", frames) == 0
    captured = capsys.readouterr()
    assert (" damaged, " in captured.out) == told and ("frames damaged" in captured.err) == told
    levels = probe(workdir / "out.mp4")["levels"]
    assert_levels_close(levels[-20:], range(130, 150))  # the last frames are clean, and in their places


@pytest.mark.parametrize(
    "name, keyint, b_frames",
    [
        ("clip.mp4", 10, 0),
        ("clip.mp4", 10, 3),  # frames sent out of order
        ("clip.mkv", 10, 3),
        ("clip.mp4", None, 3),  # one key frame, at the start: decoded from there
    ],
)
def test_a_late_range_has_the_frames_of_its_numbers(workdir, name, keyint, b_frames):
    """Frames before the range are counted, not decoded, up to a key frame before it: the numbers stay true."""
    make_video(workdir / name, 120, keyint=keyint, b_frames=b_frames)
    write_text(workdir / "t.txt", "".join(f"{n},1,10,10,20,20,0.9,-1,-1,-1\n" for n in (89, 90, 95, 96)))
    assert run("tracks", name, "t.txt", "-o", "out.mp4", "--frames", "90:95", "-q") == 0
    info = probe(workdir / "out.mp4")
    assert_levels_close(info["levels"], range(89, 95))
    assert [has_box(image) for image in info["images"]] == [True, False, False, False, False, True]


def test_strict_fails_on_damage_and_keeps_the_old_output(workdir, capsys):
    make_video(workdir / "clip.mp4", 50, keyint=10)
    damaged_copy(workdir / "clip.mp4", workdir / "damaged.mp4")
    (workdir / "out.mp4").write_bytes(b"an earlier video")
    assert run("tracks", "damaged.mp4", "t.txt", "-o", "out.mp4", "--strict") == 2
    err = capsys.readouterr().err
    assert err.startswith("lumra-viz: error: damaged.mp4: ") and err.endswith(
        "; nothing written (--strict)\n"
    )
    assert (workdir / "out.mp4").read_bytes() == b"an earlier video"
    assert [p.name for p in workdir.iterdir() if p.name.startswith(".")] == []


def truncated_clip(workdir: Path) -> Path:
    """cut.mp4: the first two thirds of a 30-frame clip whose index comes first (a cut-off download)."""
    make_video(workdir / "clip.mp4", 30, size=(160, 120))
    assert run("tracks", "clip.mp4", "t.txt", "-o", "fast.mp4", "-q") == 0  # the index first
    data = (workdir / "fast.mp4").read_bytes()
    (workdir / "cut.mp4").write_bytes(data[: len(data) * 2 // 3])
    return workdir / "cut.mp4"


def test_truncated_video_fails_naming_the_frame_and_writes_nothing(workdir, capsys):
    truncated_clip(workdir)
    capsys.readouterr()
    assert run("tracks", "cut.mp4", "t.txt", "-o", "out.mp4") == 2
    err = capsys.readouterr().err
    assert err.startswith("lumra-viz: error: cut.mp4 frame ") and "of its 30 frames" in err
    assert err.count("\n") == 1
    assert not (workdir / "out.mp4").exists()
    assert [p.name for p in workdir.iterdir() if p.name.startswith(".")] == []


def test_a_failed_run_lets_go_of_its_codecs_at_once(workdir):
    """In a long-lived process, a run that fails leaves no decoder or encoder (their threads, their
    buffers) waiting for the garbage collector."""
    import gc

    truncated_clip(workdir)

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    gc.disable()
    try:
        assert run("tracks", "cut.mp4", "t.txt", "-o", "out.mp4", "-q") == 2
        deadline = time.monotonic() + 2  # a worker may still be on its way out
        while threads() > before and time.monotonic() < deadline:
            time.sleep(0.01)
        assert threads() <= before
    finally:
        gc.enable()


# -- full disk -------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs, where the system lets the tests mount one."""
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)], capture_output=True
    )
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield mount
    subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("out", ["out.mp4", "out.webm", "out.avi"])
def test_full_disk_keeps_the_old_video_and_leaves_no_temporary(small_disk, workdir, capsys, out):
    make_video(workdir / "clip.mp4", 60, size=(320, 240))
    target = small_disk / out
    target.write_bytes(b"an earlier video")
    free = os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize
    (small_disk / "filler").write_bytes(os.urandom(free - 40_000))  # room for a few frames only
    assert (
        run("tracks", "clip.mp4", "t.txt", "-o", target, "--quality", "2" if out.endswith("avi") else "0")
        == 1
    )
    assert capsys.readouterr().err == f"lumra-viz: error: {target}: cannot write: no space left on device\n"
    assert target.read_bytes() == b"an earlier video"
    assert sorted(p.name for p in small_disk.iterdir()) == sorted([out, "filler"])


# -- signals -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def long_clip(tmp_path_factory):
    """3000 tiny frames: a run of a second or more, long enough to be stopped half way."""
    folder = tmp_path_factory.mktemp("long")
    return make_video(folder / "long.mp4", 3000, size=(64, 48), fps=30)


def children_of(pid: int) -> list[int]:
    """The processes whose parent is ``pid``."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


@pytest.mark.parametrize("drawing", ["threads", "processes"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signal_ends_the_run_cleanly(workdir, long_clip, signum, drawing):
    (workdir / "out.mp4").write_bytes(b"an earlier video")
    child = subprocess.Popen(
        [sys.executable, "-m", "lumra_sdk.visualize", "tracks", long_clip, "t.txt", "-o", "out.mp4"],
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "LUMRA_VIZ_DRAWING": drawing},
        # As from a terminal: under nohup the run would rightly go on ignoring SIGHUP.
        preexec_fn=lambda: signal.signal(signum, signal.SIG_DFL),
    )
    try:
        deadline = time.monotonic() + 30
        while not any(p.name.startswith(".out.") for p in workdir.iterdir()):
            assert child.poll() is None and time.monotonic() < deadline, (
                "the run ended before it could be stopped"
            )
            time.sleep(0.01)
        # The drawing processes start one after another: under load the last may not exist yet
        # when the first frames are written, so wait for all of them before sampling.
        expected = 0 if drawing == "threads" else default_drawers()
        while len(children_of(child.pid)) < expected:
            assert child.poll() is None and time.monotonic() < deadline, (
                f"the run did not start its {expected} drawing processes"
            )
            time.sleep(0.01)
        time.sleep(0.2)  # well into the frames
        drawing_processes = children_of(child.pid)
        child.send_signal(signum)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 128 + signum
    name = "" if signum == signal.SIGINT else f" by {signal.Signals(signum).name}"
    assert (out, err) == ("", f"lumra-viz: interrupted{name}\n")
    assert (workdir / "out.mp4").read_bytes() == b"an earlier video"
    assert sorted(p.name for p in workdir.iterdir()) == ["out.mp4", "t.txt"]
    assert len(drawing_processes) == expected
    assert not any(alive(pid) for pid in drawing_processes)  # none left behind


# -- frame rates -------------------------------------------------------------------


@pytest.mark.parametrize("fps", ["inf", "1e300", "nan", "0", "-5", "0.001", "abc"])
def test_fps_outside_a_sane_range_is_a_usage_error(workdir, capsys, fps):
    make_video(workdir / "clip.mp4", 3)
    assert run("tracks", "clip.mp4", "t.txt", "-o", "out.mp4", "--fps", fps) == 2
    err = capsys.readouterr().err
    assert err.startswith("lumra-viz tracks: error: argument --fps: ") and err.count("\n") == 1
    assert not (workdir / "out.mp4").exists()


def test_help_loads_neither_opencv_nor_numpy():
    code = (
        "import sys\nfrom lumra_sdk.visualize.cli import main\n"
        "for argv in (['--help'], ['tracks', '--help'], ['detections', '--help']):\n"
        "    assert main(argv) == 0\n"
        "print(sorted(m for m in ('cv2', 'numpy', 'av') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "[]"
