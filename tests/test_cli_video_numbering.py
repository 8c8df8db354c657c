"""lumra-viz's video frame numbers: as OpenCV counts an intact file, by their times across damage,
and a file that ends early is told, in every container read (MP4, Matroska, WebM, AVI)."""

from __future__ import annotations

import os
import shutil
from fractions import Fraction
from pathlib import Path

import cv2
import numpy as np
import pytest
from cli_files import write_text

from lumra_sdk.visualize.cli import main

SIZE = (160, 120)
FRAMES = 300
FPS = 25
KEYINT = 25
BITS = 10  # enough for FRAMES


def _block(bit: int) -> tuple[int, int]:
    """Top-left corner of the square showing ``bit`` of a frame's index."""
    return 8 + (bit % 5) * 30, 40 + (bit // 5) * 30


def counted_picture(index: int) -> np.ndarray:
    """A frame that shows its own index (from 0) in black and white squares, and a moving red bar
    (so that the encoder predicts frames from others)."""
    image = np.full((SIZE[1], SIZE[0], 3), 100, np.uint8)
    for bit in range(BITS):
        x, y = _block(bit)
        image[y : y + 20, x : x + 20] = 235 if (index >> bit) & 1 else 20
    x = (index * 3) % 130
    image[5:30, x : x + 25] = (0, 0, 255)
    return image


def shown_index(image: np.ndarray) -> int | None:
    """The index a counted frame shows; None for a frame the decoder patched up from others."""
    index = 0
    for bit in range(BITS):
        x, y = _block(bit)
        value = image[y + 5 : y + 15, x + 5 : x + 15].mean()
        if value > 180:
            index |= 1 << bit
        elif value > 60:
            return None
    return index


# Container: codec, its options, B-frames (frames sent out of order) where the codec has them.

X264 = {"preset": "medium", "crf": "18", "x264-params": "b-adapt=0"}  # every B-frame it may send
CLIPS = {
    "mp4": ("libx264", X264, 3),
    "mkv": ("libx264", X264, 3),
    "webm": ("libvpx-vp9", {"deadline": "realtime", "cpu-used": "8", "crf": "20", "b": "0"}, 0),
    "avi": ("mpeg4", {}, 2),
}


def counted_video(path: Path, times: list[int] | None = None) -> Path:
    """FRAMES counted frames at FPS, a key frame every KEYINT, the index before the frames (MP4).

    ``times`` gives each frame's time in 1/1000 s instead.
    """
    import av

    codec, options, b_frames = CLIPS[path.suffix[1:]]
    container_options = {"movflags": "faststart"} if path.suffix == ".mp4" else {}
    with av.open(os.fspath(path), "w", options=container_options) as container:
        stream = container.add_stream(codec, rate=FPS)
        context = stream.codec_context
        context.width, context.height = SIZE
        context.pix_fmt = "yuv420p"
        context.options = options
        context.gop_size = KEYINT
        context.max_b_frames = b_frames
        if codec == "mpeg4":
            context.qscale = 3
        time_base = Fraction(1, FPS) if times is None else Fraction(1, 1000)
        context.time_base = time_base
        for i in range(FRAMES):
            vframe = av.VideoFrame.from_ndarray(counted_picture(i), format="bgr24")
            vframe.pts, vframe.time_base = (i if times is None else times[i]), time_base
            container.mux(stream.encode(vframe))
        container.mux(stream.encode(None))
    return path


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("counted")
    return {ext: counted_video(folder / f"clip.{ext}") for ext in CLIPS}


def frames_on_bytes(path: Path, begin: int, end: int) -> list[int]:
    """The numbers (from 1, by time) of the frames whose data lies in bytes ``begin`` to ``end``."""
    import av

    with av.open(os.fspath(path)) as container:
        stream = container.streams.video[0]
        step = 1 / (Fraction(stream.average_rate) * Fraction(stream.time_base))
        return sorted(
            round(packet.pts / step) + 1
            for packet in container.demux(stream)
            if packet.size
            and packet.pos is not None
            and packet.pos < end
            and packet.pos + packet.size > begin
        )


def damaged_copy(clip: Path, out: Path) -> list[int]:
    """The clip with 5 % of its bytes zeroed at 45 % of its length; the numbers of the frames hit."""
    data = bytearray(clip.read_bytes())
    begin, length = len(data) * 45 // 100, len(data) // 20
    data[begin : begin + length] = bytes(length)
    out.write_bytes(bytes(data))
    return frames_on_bytes(clip, begin, begin + length)


def run(*argv):
    return main([str(a) for a in argv])


def written(folder: Path) -> dict[int, int | None]:
    """Frame number (as the file is named) to the index its picture shows."""
    return {int(p.stem): shown_index(cv2.imread(os.fspath(p))) for p in sorted(folder.iterdir())}


def opencv_frames(path: Path) -> list[np.ndarray]:
    capture = cv2.VideoCapture(os.fspath(path))
    assert capture.isOpened(), path
    frames = []
    while True:
        ok, image = capture.read()
        if not ok:
            return frames
        frames.append(image)


# Boxes on every tenth frame, clear of the squares that tell a frame's index.
TENTH_BOXES = "".join(f"{n},1,120,95,30,20,0.9,-1,-1,-1\n" for n in range(10, FRAMES + 1, 10))


def has_box(image: np.ndarray) -> bool:
    return abs(image[95, 135].astype(int) - image[110, 110].astype(int)).max() > 40


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_text(tmp_path / "t.txt", TENTH_BOXES)
    return tmp_path


@pytest.mark.parametrize("ext", list(CLIPS))
def test_an_intact_video_is_numbered_as_opencv_reads_it(workdir, clips, capsys, ext):
    """Frame k of the output is the k-th frame OpenCV reads, and records of frame k are drawn on it."""
    assert run("tracks", clips[ext], "t.txt", "-o", "out/", "--no-labels", "--no-traces") == 0
    captured = capsys.readouterr()
    assert "damaged" not in captured.out + captured.err
    shown = written(workdir / "out")
    reference = [shown_index(image) for image in opencv_frames(clips[ext])]
    assert list(shown) == list(range(1, len(reference) + 1)) and len(reference) == FRAMES
    assert list(shown.values()) == reference == list(range(FRAMES))
    for number in (9, 10, 11, 150, 300):
        image = cv2.imread(os.fspath(workdir / "out" / f"{number:06d}.png"))
        assert has_box(image) == (number % 10 == 0), number


@pytest.mark.parametrize("ext", ["mp4", "mkv", "webm"])
def test_frames_after_damage_keep_the_numbers_their_times_give(workdir, clips, capsys, ext):
    """A stretch the decoder rejects or the demuxer skips leaves its numbers unused, reported where it is."""
    hit = damaged_copy(clips[ext], workdir / f"damaged.{ext}")
    assert run("tracks", f"damaged.{ext}", "t.txt", "-o", "out/", "--no-labels", "--no-traces") == 0
    captured = capsys.readouterr()
    [warning] = [line for line in captured.err.splitlines() if " damaged (" in line]
    assert warning.startswith(f"lumra-viz: warning: damaged.{ext}: ")
    first_damaged = int(warning.split("(")[1].split(",")[0].split(")")[0])
    assert hit[0] - 3 <= first_damaged <= hit[-1] + 3, (first_damaged, hit)
    shown = written(workdir / "out")
    assert len(shown) < FRAMES  # frames were lost
    # Before the damage and from the first key frame after it, every frame is the source's own;
    # in between, a frame is as the decoder could patch it up from others.
    clean_again = (max(hit) // KEYINT + 1) * KEYINT + 1
    checked = {n: i for n, i in shown.items() if n < hit[0] - 3 or n >= clean_again}
    assert len(checked) > 100 and max(checked) == FRAMES
    assert all(i == n - 1 for n, i in checked.items()), {n: i for n, i in checked.items() if i != n - 1}
    for number in (10, 290, 300):
        image = cv2.imread(os.fspath(workdir / "out" / f"{number:06d}.png"))
        assert has_box(image), number

    shutil.rmtree(workdir / "out")
    assert run("tracks", f"damaged.{ext}", "t.txt", "-o", "out/", "--strict") == 2
    err = capsys.readouterr().err
    assert err.startswith(f"lumra-viz: error: damaged.{ext}: ") and err.endswith(
        "nothing written (--strict)\n"
    )
    assert not (workdir / "out").exists()


def test_a_late_range_after_damage_has_the_frames_of_its_numbers(workdir, clips):
    damaged_copy(clips["mkv"], workdir / "damaged.mkv")
    assert run("tracks", "damaged.mkv", "t.txt", "-o", "out/", "--frames", "250:260", "-q") == 0
    shown = written(workdir / "out")
    assert shown == {n: n - 1 for n in range(250, 261)}


def test_a_late_range_of_an_avi_with_b_frames_has_the_frames_of_its_numbers(workdir, clips):
    """Frames passed over before the range are counted as OpenCV counts them."""
    assert run("tracks", clips["avi"], "t.txt", "-o", "out/", "--frames", "200:210", "-q") == 0
    assert written(workdir / "out") == {n: n - 1 for n in range(200, 211)}


def test_an_avi_damaged_in_the_middle_fails_at_the_damaged_frame(workdir, clips, capsys):
    """AVI's reader resumes after damage counting on from where it was: the frames after it cannot be
    numbered, and the run fails naming the frame where the damage is (not as a cut-off file)."""
    hit = damaged_copy(clips["avi"], workdir / "damaged.avi")
    for strict in ([], ["--strict"]):
        assert run("tracks", "damaged.avi", "t.txt", "-o", "out/", *strict) == 2
        err = capsys.readouterr().err
        assert err.startswith("lumra-viz: error: damaged.avi frame ") and err.count("\n") == 1
        assert "damaged" in err and "truncated" not in err and f"of its {FRAMES} " in err
        frame = int(err.split(" frame ")[1].split(":")[0])
        assert hit[0] - 3 <= frame <= hit[-1] + 3, (frame, hit)
        assert not (workdir / "out").exists()


@pytest.mark.parametrize("ext", list(CLIPS))
def test_a_cut_off_video_fails_naming_where_it_ends(workdir, clips, capsys, ext):
    """The first 60 % of the file: the container said 300 frames (or 12 s), so the run fails."""
    data = clips[ext].read_bytes()
    (workdir / f"cut.{ext}").write_bytes(data[: len(data) * 6 // 10])
    for strict in ([], ["--strict"]):
        assert run("tracks", f"cut.{ext}", "t.txt", "-o", "out/", *strict) == 2
        err = capsys.readouterr().err
        assert err.startswith(f"lumra-viz: error: cut.{ext} frame "), err
        frame = int(err.split(" frame ")[1].split(":")[0])
        assert 100 < frame < 250
        assert err.endswith(
            f": missing: the file ends after {frame - 1} of its {FRAMES} frames (truncated?)\n"
        )
        assert not (workdir / "out").exists()


# -- real files nobody here made -------------------------------------------------------

SAMPLES = Path("/usr/share/doc/opencv-doc/examples/data")


@pytest.mark.parametrize(
    "name",
    [
        "Megamind.avi",  # DivX with "packed" B-frames, read out of their stored order
        "Megamind_bugy.avi",
        "tree.avi",  # frames that repeat are stored as empty chunks: 68 frames in 444 slots
    ],
)
def test_sample_avis_are_numbered_as_opencv_reads_them(workdir, capsys, name):
    path = SAMPLES / name
    if not path.is_file():
        pytest.skip(f"needs Debian's opencv-doc ({path})")
    write_text(workdir / "empty.txt", "")
    assert run("tracks", path, "empty.txt", "-o", "out/") == 0
    captured = capsys.readouterr()
    assert captured.err == ""  # nothing damaged
    reference = opencv_frames(path)
    names = sorted(os.listdir(workdir / "out"))
    assert names == [f"{n:06d}.png" for n in range(1, len(reference) + 1)]
    for k, name_k in enumerate(names):
        ours = cv2.imread(os.fspath(workdir / "out" / name_k)).astype(int)
        diffs = [
            abs(ours - reference[j].astype(int)).mean() if 0 <= j < len(reference) else np.inf
            for j in (k - 1, k, k + 1)
        ]
        assert (
            diffs[1] < 2 and (diffs[1] < diffs[0] or diffs[0] < 2) and (diffs[1] < diffs[2] or diffs[2] < 2)
        ), (
            k + 1,
            diffs,
        )


def test_a_pause_in_an_intact_mp4_is_counted_through_as_opencv_does(workdir, capsys):
    """A phone's video that stopped for a frame's time: MP4's index lists every frame, so a gap in the
    times is no lost frame, and the frames after it are numbered as OpenCV counts them."""
    times = [40 * i + (40 if i >= 20 else 0) for i in range(FRAMES)]
    counted_video(workdir / "phone.mp4", times)
    assert run("tracks", "phone.mp4", "t.txt", "-o", "out/", "-q") == 0
    assert capsys.readouterr().err == ""
    reference = [shown_index(image) for image in opencv_frames(workdir / "phone.mp4")]
    assert written(workdir / "out") == {n: i for n, i in enumerate(reference, 1)}
    assert reference == list(range(FRAMES))


def test_a_damaged_sample_avi_whose_decoder_says_nothing_fails_where_the_file_skips(workdir):
    """vtest.avi's decoder takes the frames after zeroed bytes without a word; its reader jumps over
    them, and the jump is where the frames went missing."""
    from lumra_sdk.visualize.cli.errors import InputError
    from lumra_sdk.visualize.cli.frames import FrameRange
    from lumra_sdk.visualize.cli.read.video import VideoFile

    path = SAMPLES / "vtest.avi"
    if not path.is_file():
        pytest.skip(f"needs Debian's opencv-doc ({path})")
    hit = damaged_copy(path, workdir / "damaged.avi")  # frames 356 to 398 of 795
    source = VideoFile("damaged.avi", FrameRange())
    with pytest.raises(InputError) as failed:
        for _ in source.frames():
            pass
    message = str(failed.value)
    assert message.startswith("damaged.avi frame ") and "damaged" in message and "of its 795 " in message
    frame = int(message.split(" frame ")[1].split(":")[0])
    assert hit[0] - 3 <= frame <= hit[0] + 3, (frame, hit)
