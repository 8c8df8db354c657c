"""A sequence's seqinfo.ini, as every command reads it: strict where a value is needed, lenient for a rate."""

from __future__ import annotations

import pytest
from cli_files import write_text

from lumra_sdk.visualize.cli.errors import InputError
from lumra_sdk.visualize.cli.read.seqinfo import SeqInfo

CANVAS = "[Sequence]\nname=S\nimWidth=80\nimHeight=60\nseqLength=5\n"


@pytest.mark.parametrize(
    "text, message",
    [
        ("[Sequence]\nname=S\nimHeight=60\nseqLength=5\n", "[Sequence] has no imWidth"),
        ("[Other]\nimWidth=80\n", "[Sequence] has no imWidth"),
        (CANVAS.replace("imWidth=80", "imWidth=wide"), "imWidth is not a whole number: 'wide'"),
        (CANVAS.replace("seqLength=5", "seqLength=1.5"), "seqLength is not a whole number: '1.5'"),
        (CANVAS.replace("imWidth=80", "imWidth=99999"), "imWidth is out of range, got '99999'"),
        (CANVAS.replace("seqLength=5", "seqLength=0"), "seqLength is out of range, got '0'"),
        (CANVAS + "frameRate=fast\n", "frameRate is not a number: 'fast'"),
        ("[Sequence]\n[Sequence]\n", "cannot read this as a seqinfo.ini"),
        ("imWidth=80\n", "cannot read this as a seqinfo.ini"),
    ],
    ids=[
        "no-width",
        "no-section",
        "word",
        "fraction",
        "too-wide",
        "zero-length",
        "bad-rate",
        "twice",
        "no-header",
    ],
)
def test_a_canvas_needs_every_value_it_is_drawn_by(cli, tmp_path, text, message):
    write_text(tmp_path / "S" / "seqinfo.ini", text)
    write_text(tmp_path / "t.txt", "1,1,10,10,30,40,0.9,-1,-1,-1\n")
    status, _, err = cli("tracks", "S", "t.txt", "-o", "out.mp4", "-q")
    assert (status, err.count("\n")) == (2, 1), err
    assert f"S/seqinfo.ini: {message}" in err
    assert not (tmp_path / "out.mp4").exists()


@pytest.mark.parametrize(
    "line, rate",
    [
        ("frameRate=30", 30.0),
        ("frameRate=12.5", 12.5),
        ("", None),
        ("frameRate=fast", None),
        ("frameRate=0", None),
        ("frameRate=-5", None),
        ("frameRate=nan", None),
        ("frameRate=inf", None),
    ],
)
def test_a_stated_rate_counts_only_when_it_is_a_usable_one(tmp_path, line, rate):
    write_text(tmp_path / "seqinfo.ini", f"[Sequence]\nname=S\n{line}\n")
    assert SeqInfo.in_folder(tmp_path).frame_rate() == rate


def test_values_are_plain_text(tmp_path):
    """A '%' in any value (a name, say) is a character, not a reference to another value."""
    write_text(tmp_path / "seqinfo.ini", "[Sequence]\nname=run 100%\nimDir=frames\nframeRate=10\n")
    info = SeqInfo.in_folder(tmp_path)
    assert (info.text("name"), info.image_folder(), info.frame_rate()) == ("run 100%", "frames", 10.0)


def test_an_image_folder_is_drawn_whatever_its_seqinfo_says(cli, tmp_path):
    """The rate is the only thing images take from it: a broken file falls back to the default rate."""
    from cli_files import numbered, write_frames

    write_frames(tmp_path / "S" / "img1", numbered(2))
    tmp_path.joinpath("S", "seqinfo.ini").write_bytes(b"[Sequence]\nname=\xff\n")
    write_text(tmp_path / "t.txt", "1,1,10,10,30,40,0.9,-1,-1,-1\n")
    status, _, err = cli("tracks", "S/img1", "t.txt", "-o", "out.mp4", "-q")
    assert status == 0, err
    with pytest.raises(InputError, match="seqinfo.ini: cannot read this as a seqinfo.ini"):
        SeqInfo.in_folder(tmp_path / "S")
