"""lumra-viz's videos read the same way on every PyAV release the package admits."""

from __future__ import annotations

import pytest
from cli_files import make_video, probe, write_text

from lumra_sdk.visualize.cli import main


@pytest.mark.parametrize("out", ["out.avi", "out.mkv"])
def test_a_video_tagged_in_latin1_is_drawn_with_its_sound(tmp_path, monkeypatch, out):
    """Old recorders write their tags in Latin-1: the video, its size and its sound are read all the same."""
    monkeypatch.chdir(tmp_path)
    write_text(tmp_path / "t.txt", "".join(f"{n},1,10,10,20,20,0.9,-1,-1,-1\n" for n in range(1, 13)))
    clip = make_video(tmp_path / "tagged.avi", codec="mjpeg", audio="pcm_s16le", title="caf\u00e9")
    data = clip.read_bytes()
    assert data.count("caf\u00e9".encode()) == 1  # the title is in the file, as UTF-8: made Latin-1 here
    clip.write_bytes(data.replace("caf\u00e9".encode(), "caf\u00e9".encode("latin-1") + b" "))

    assert main(["tracks", "tagged.avi", "t.txt", "-o", out, "-q"]) == 0
    written = probe(tmp_path / out)
    assert written["size"] == (64, 48)
    assert len(written["images"]) == 12
    assert written["images"][0][10, 10].tolist() != written["images"][0][30, 40].tolist()  # a box is drawn
    assert written["audio"]  # the sound was read through its own opening of the file


@pytest.mark.parametrize("height", [292, 294], ids=["4n", "4n+2"])
def test_a_video_whose_chroma_rows_are_odd_in_number_keeps_its_picture(tmp_path, monkeypatch, height):
    """A frame 4n + 2 rows high has chroma planes of an odd number of rows (the errors view's taller
    frames often do): the video shows the picture the PNG output shows, not planes read askew."""
    import av
    import cv2
    import numpy as np

    monkeypatch.chdir(tmp_path)
    write_text(
        tmp_path / "t.txt", "".join(f"1,{i},{8 + 30 * i},{6 + 9 * i},24,30,0.9,-1,-1,-1\n" for i in range(8))
    )
    for out in ("out.mp4", "png/"):
        assert main(["tracks", "t.txt", "--canvas", f"320x{height}", "-o", out, "-q"]) == 0
    still = cv2.imread(str(tmp_path / "png" / "000001.png")).astype(int)
    with av.open(str(tmp_path / "out.mp4")) as container:
        drawn = next(container.decode(video=0)).to_ndarray(format="bgr24").astype(int)
    assert drawn.shape == still.shape
    # 4:2:0 and x264's loss alone come to about 3; planes read askew give 7 and more.
    assert np.abs(drawn - still).mean() < 5
