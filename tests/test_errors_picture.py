"""The error view's picture: a strip of its own below the frame, labels on top, colours that survive 4:2:0."""

from __future__ import annotations

import cv2
import numpy as np
import pytest
from cli_files import numbered, palette_bgr, pixel, read_video, write_frames, write_text
from test_errors_command import SIZE, gt_line, person1, res_line, sequence_files

from lumra_sdk.visualize.cli.draw.error_view import SWITCH_COLOR, ErrorView, ViewStyle
from lumra_sdk.visualize.cli.evaluation import FRAG, SWITCH, evaluate


def bgr(rgba):
    return (rgba[2], rgba[1], rgba[0])


def view_of(tmp_path, gt, res, **style):
    write_text(tmp_path / "gt.txt", "\n".join(gt) + "\n")
    write_text(tmp_path / "res.txt", "\n".join(res) + "\n")
    result = evaluate("s", tmp_path / "gt.txt", tmp_path / "res.txt")
    return ErrorView(result, ViewStyle(**style))


def blank():
    return np.full((SIZE[1], SIZE[0], 3), 100, np.uint8)


def test_the_legend_and_timeline_lie_below_the_frame_and_cover_no_box(tmp_path):
    # A person at the foot of the frame, where the strip used to be painted over.
    low = (100, 180, 40, 58)
    view = view_of(tmp_path, [gt_line(1, 1, low)], [res_line(1, 1, low)], thickness=1, show_labels=False)
    drawn, _ = view.draw(blank(), 1)
    sized = view.sized(*SIZE)
    assert drawn.shape == (SIZE[1] + sized.panel_height, SIZE[0], 3)
    assert sized.panel_height % 2 == 0
    for y in (low[1] + 5, low[1] + low[3] - 5):
        assert pixel(drawn, low[0], y) == palette_bgr(1)
    assert pixel(drawn, 5, SIZE[1] - 5) == (100, 100, 100)  # the frame's own pixels, not darkened


def test_every_label_is_drawn_over_every_box(tmp_path):
    # Box 2 is drawn after box 1, and its left edge runs through the label above box 1.
    first, second = (50, 100, 100, 100), (70, 60, 100, 120)
    gt = [gt_line(1, 1, first), gt_line(1, 2, second)]
    view = view_of(tmp_path, gt, [res_line(1, 1, first), res_line(1, 2, second)], thickness=2)
    drawn, _ = view.draw(blank(), 1)
    label = drawn[: first[1], first[0] : first[0] + 60]
    rows = np.nonzero((label == palette_bgr(1)).all(axis=2).any(axis=1))[0]
    assert len(rows) >= 8, "the label of box 1 stands above it"
    edge = drawn[rows, second[0] : second[0] + 2]
    assert not (edge == palette_bgr(2)).all(axis=2).any()


def test_the_legend_counts_the_switch_as_long_as_it_is_highlighted(tmp_path):
    sequence_files(tmp_path)
    result = evaluate("s", tmp_path / "gt" / "gt.txt", tmp_path / "res.txt")
    view = ErrorView(result, ViewStyle(highlight_frames=3))
    assert [view.counts(n)[SWITCH] for n in range(1, 7)] == [0, 0, 0, 1, 1, 1]
    assert [view.counts(n)[FRAG] for n in range(1, 7)] == [0, 0, 1, 0, 0, 0]


def chroma_error(image, x, y, colour) -> int:
    """How far the pixel's colour is from COLOUR, in the chroma of YCrCb."""
    found = cv2.cvtColor(np.uint8([[image[y, x]]]), cv2.COLOR_BGR2YCrCb)[0, 0].astype(int)
    wanted = cv2.cvtColor(np.uint8([[colour]]), cv2.COLOR_BGR2YCrCb)[0, 0].astype(int)
    return int(np.abs(found[1:] - wanted[1:]).max())


def test_lines_and_ticks_keep_their_colour_in_420_video(cli, tmp_path):
    sequence_files(tmp_path)
    # Odd positions: a 1-px line there shares its chroma with the grey beside it.
    status, _, err = cli("errors", "img1", "gt/gt.txt", "res.txt", "-o", "out.mp4", "--thickness", "1", "-q")
    assert status == 0, err
    frames, _ = read_video(tmp_path / "out.mp4")
    x, y, w, h = person1(1)
    assert chroma_error(frames[0], x & ~1, y + h // 2, palette_bgr(1)) <= 12
    view = ErrorView(
        evaluate("s", tmp_path / "gt" / "gt.txt", tmp_path / "res.txt"),
        ViewStyle(thickness=1, chroma_subsampled=True),
    )
    sized = view.sized(*SIZE)
    switch_row = SIZE[1] + sized.row + sized.margin + sized.lane // 2
    assert chroma_error(frames[0], sized._x_of(4), switch_row, bgr(SWITCH_COLOR)) <= 12


@pytest.mark.parametrize(
    "options, kept",
    [
        (["--only", "switch"], [4]),
        (["--only", "fp,miss"], [2, 5]),
        (["--only", "frag"], [3]),
        (["--worst", "1"], [2]),
        (["--worst", "2", "--only", "switch,fp"], [4, 5]),
        (["--only", "switch", "--context", "1"], [3, 4, 5]),
    ],
    ids=str,
)
def test_only_and_worst_choose_the_frames(cli, tmp_path, options, kept):
    sequence_files(tmp_path)
    status, _, err = cli("errors", "img1", "gt/gt.txt", "res.txt", "-o", "out", "-q", *options)
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [f"{n:06d}.png" for n in kept]


def test_only_names_known_kinds(cli, tmp_path):
    sequence_files(tmp_path)
    status, _, err = cli("errors", "img1", "gt/gt.txt", "res.txt", "-o", "out", "--only", "switch,oops")
    assert status == 2
    assert "--only: expected kinds among switch,frag,miss,fp, got 'switch,oops'" in err


def test_a_miss_that_goes_on_is_one_error_not_one_per_frame(tmp_path):
    # Object 2 is missed in frames 2-5 while a ghost (track 8) stands elsewhere: one miss and one
    # false positive, which begin in frame 2; in frame 6 the object is tracked again (a fragmentation).
    write_frames(tmp_path / "img1", numbered(6), SIZE)
    box = (200, 30, 40, 80)
    gt = [gt_line(f, 2, box) for f in range(1, 7)]
    res = [res_line(f, 3, box) for f in (1, 6)] + [res_line(f, 8, (10, 150, 20, 20)) for f in range(2, 6)]
    view = view_of(tmp_path, gt, res)
    assert view.error_frames() == [2, 6]
    assert view.worst_frames(6) == [2, 3, 4, 5, 6]


def test_the_chart_shows_each_object_s_matched_and_missed_frames(cli, tmp_path):
    from lumra_sdk.visualize.cli.evaluation import KIND_BY_NAME, MISS
    from lumra_sdk.visualize.cli.report.chart import LABEL, ROW, WIDTH

    sequence_files(tmp_path)
    status, _, err = cli(
        "errors", "img1", "gt/gt.txt", "res.txt", "-o", "o.mp4", "--chart", "chart.png", "-q"
    )
    assert status == 0, err
    chart = cv2.imread(str(tmp_path / "chart.png"))
    plot = WIDTH - LABEL - 10
    # Rows of ground truth 1 and 2 below the lanes: find them by their colour in frame 1's column.
    column = chart[:, LABEL + plot // 12]
    rows = {g: np.nonzero((column == palette_bgr(g)).all(axis=1))[0] for g in (1, 2)}
    assert len(rows[1]) == ROW and len(rows[2]) == ROW
    frame2 = chart[rows[2][0] + ROW // 2, LABEL + plot * 3 // 12]  # the middle of frame 2's share
    assert tuple(int(v) for v in frame2) == bgr(KIND_BY_NAME[MISS].color)


def test_a_box_far_larger_than_the_frame_costs_no_more_than_the_frame(tmp_path):
    # A miss a billion pixels wide: dashed along its sides, which only the frame's part of is drawn.
    huge = (30, 40, 10**9, 10**9)
    view = view_of(tmp_path, [gt_line(1, 1, huge)], [res_line(1, 1, (200, 10, 20, 20))], show_labels=False)
    drawn, _ = view.draw(blank(), 1)
    left_edge = drawn[60 : SIZE[1] - 10, 30 : 30 + view.sized(*SIZE).thickness]
    assert (left_edge == palette_bgr(1)).all(axis=2).any(), "the dashes of its left side"
    assert (left_edge != palette_bgr(1)).all(axis=2).any(), "with gaps between them"
    inside = pixel(drawn, 150, 150)
    assert inside != (100, 100, 100) and inside != palette_bgr(1), "tinted inside"


def test_the_warm_up_changes_nothing_the_frames_show(tmp_path):
    """The warm-up draws a frame onto a blank one before the video's first (labels, legend and all);
    what it leaves behind (the label overlay, the legend's items) shows in no frame."""
    from types import SimpleNamespace

    from lumra_sdk.visualize.cli.commands.errors_sequence import ViewDrawing
    from lumra_sdk.visualize.cli.frames import FrameRange

    sequence_files(tmp_path)
    result = evaluate("s", tmp_path / "gt" / "gt.txt", tmp_path / "res.txt")
    frames = [np.full((SIZE[1], SIZE[0], 3), 40 + 30 * n, np.uint8) for n in range(1, 7)]
    cold = [ErrorView(result, ViewStyle()).draw(f.copy(), n)[0] for n, f in enumerate(frames, 1)]
    view = ErrorView(result, ViewStyle())
    source = SimpleNamespace(stored_size=SIZE, range=FrameRange(3, None))
    warm_up = ViewDrawing(view, source).warm_up()
    assert warm_up is not None
    warm_up()
    for n, (frame, drawn) in enumerate(zip(frames, cold), 1):
        np.testing.assert_array_equal(view.draw(frame.copy(), n)[0], drawn)
