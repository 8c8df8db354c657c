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
