"""The error report in a real browser (headless Chromium): offline, the video plays and seeks, the figures agree.

Skips where no Chromium is installed (Debian: apt-get install chromium).
"""

from __future__ import annotations

import functools
import http.server
import json
import os
import threading

import pytest
from browser import Browser, find_chromium
from cli_files import numbered, write_frames, write_text
from test_errors_reference import synthetic_sequence

from lumra_sdk.visualize.cli import main
from lumra_sdk.visualize.cli.draw.error_view import ErrorView, ViewStyle
from lumra_sdk.visualize.cli.evaluation import evaluate

SIZE = (640, 480)
FRAMES = 40
FPS = 10


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    """A report of a sequence of our own: distractors, marks 0, boxes past the frame's edges, ghosts."""
    folder = tmp_path_factory.mktemp("report")
    gt, results, _ = synthetic_sequence(21, "MOT17", FRAMES)
    write_frames(folder / "seq" / "img1", numbered(FRAMES), SIZE)
    write_text(
        folder / "seq" / "seqinfo.ini",
        f"[Sequence]\nname=seq\nimDir=img1\nframeRate={FPS}\nseqLength={FRAMES}\n",
    )
    write_text(folder / "gt.txt", gt)
    write_text(folder / "res.txt", results)
    argv = [
        "errors",
        folder / "seq" / "img1",
        folder / "gt.txt",
        folder / "res.txt",
        "-o",
        folder / "out.mp4",
    ]
    argv += ["--fps", FPS, "--summary", folder / "summary.json", "--report", folder / "rep", "-q"]
    assert main([str(a) for a in argv]) == 0
    result = evaluate("seq", folder / "gt.txt", folder / "res.txt", seq_length=FRAMES)
    return folder / "rep", json.loads((folder / "summary.json").read_text()), result


@pytest.fixture(scope="module")
def browser():
    executable = find_chromium()
    if executable is None:
        pytest.skip("no Chromium to open the report in (Debian: apt-get install chromium)")
    b = Browser(executable)
    yield b
    b.close()


@pytest.fixture(scope="module")
def served(report):
    """The report on a static server at 127.0.0.1 (a page from file:// may not read its video's pixels)."""
    handler = functools.partial(_QuietHandler, directory=os.fspath(report[0]))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/index.html"
    server.shutdown()
    server.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    """A static server as the usual ones are: with byte ranges, which a browser needs to seek a video."""

    def log_message(self, *args):
        pass

    def send_head(self):
        wanted = self.headers.get("Range", "")
        path = self.translate_path(self.path)
        if not wanted.startswith("bytes=") or not os.path.isfile(path):
            return super().send_head()
        size = os.path.getsize(path)
        first, _, last = wanted[len("bytes=") :].partition("-")
        start = int(first) if first else max(0, size - int(last))
        end = min(size - 1, int(last)) if first and last else size - 1
        f = open(path, "rb")
        f.seek(start)
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        self._left = end - start + 1
        return f

    def copyfile(self, source, outputfile):
        left = getattr(self, "_left", None)
        if left is None:
            return super().copyfile(source, outputfile)
        while left > 0:
            chunk = source.read(min(left, 1 << 16))
            if not chunk:
                break
            outputfile.write(chunk)
            left -= len(chunk)


CAN_PLAY = """new Promise(resolve => {
  const v = document.getElementById("error-video");
  if (v.readyState >= 3) return resolve("canplay");
  v.addEventListener("canplay", () => resolve("canplay"));
  v.addEventListener("error", () => resolve("error " + (v.error && v.error.code)));
  setTimeout(() => resolve("no canplay; readyState " + v.readyState), 15000);
})"""


def test_the_report_opens_offline_and_its_video_plays(browser, report):
    browser.open((report[0] / "index.html").as_uri())
    assert browser.evaluate(CAN_PLAY, timeout=30) == "canplay"
    assert browser.evaluate("document.getElementById('error-video').videoHeight") > SIZE[1]  # the strip below
    assert browser.console_errors() == []
    schemes = {url.split(":", 1)[0] for url in browser.requested_urls()}
    assert schemes <= {"file", "data"}, "the report asks for nothing beyond its folder"


def test_the_figures_shown_are_the_summary_s(browser, report):
    browser.open((report[0] / "index.html").as_uri())
    cells = browser.evaluate(
        "Array.from(document.querySelectorAll('#figures [data-metric]'), c => [c.dataset.metric, c.dataset.value])"
    )
    summary = report[1]
    assert {name for name, _ in cells} == {k for k in summary if k != "rules"}
    for name, value in cells:
        assert json.loads(value) == summary[name], name
    shown = browser.evaluate("document.querySelector('#figures [data-metric=\"HOTA\"]').textContent")
    assert shown == f"{100 * summary['HOTA']:.1f}"


def marker_x(result, number: int) -> tuple[int, int]:
    """Where the error view puts the current-frame marker of frame NUMBER, and the row to look in."""
    view = ErrorView(result, ViewStyle(chroma_subsampled=True))
    sized = view.sized(*SIZE)
    return sized._x_of(number) + 1, SIZE[1] + sized.row + sized.margin // 2


SEEK = """(async () => {
  const el = document.querySelector(%s);
  const v = document.getElementById("error-video");
  const seeked = new Promise(r => v.addEventListener("seeked", r, {once: true}));
  el.dispatchEvent(new MouseEvent("click", {bubbles: true}));  // an SVG element has no click()
  await seeked;
  // Under load the picture can lag the seek by a frame or two: read it until it shows the
  // marker where expected, or a few seconds have passed (the test then sees the last reading).
  const c = document.createElement("canvas");
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext("2d");
  let white = [];
  for (const until = performance.now() + 3000; ; ) {
    g.drawImage(v, 0, 0);
    const row = g.getImageData(0, %d, c.width, 1).data;
    white = [];
    for (let x = 0; x < c.width; x++) if (row[4 * x] > 200 && row[4 * x + 1] > 200 && row[4 * x + 2] > 200) white.push(x);
    const centre = white.length ? white.reduce((a, b) => a + b, 0) / white.length : -1e9;
    if (Math.abs(centre - %f) <= 2 || performance.now() > until) break;
    await new Promise(r => requestAnimationFrame(r));
  }
  return {frame: parseInt(el.dataset.frame, 10), time: v.currentTime, white: white};
})()"""


@pytest.mark.parametrize(
    "selector",
    [
        "#worst button:nth-of-type(2)",
        "#timeline .mark[data-kind='switch']",
        "#tracks tbody tr:nth-child(3) td[data-frame]:last-child",
        "#events tbody tr:nth-child(5)",
    ],
    ids=["worst frame", "timeline mark", "track's last frame", "event row"],
)
def test_clicking_a_frame_seeks_the_video_to_it(browser, report, served, selector):
    browser.open(served)
    assert browser.evaluate(CAN_PLAY, timeout=30) == "canplay"
    _, y = marker_x(report[2], 1)
    number = int(browser.evaluate(f"document.querySelector({json.dumps(selector)}).dataset.frame"))
    x, _ = marker_x(report[2], number)
    found = browser.evaluate(SEEK % (json.dumps(selector), y, x), timeout=30)
    assert found["frame"] == number
    # Every frame is in the video, FPS a second: frame N is shown from (N - 1) / FPS on.
    assert (number - 1) / FPS <= found["time"] < number / FPS
    assert found["white"], "the current-frame marker is in the picture"
    assert abs(sum(found["white"]) / len(found["white"]) - x) <= 2, (found["white"], x)
    assert browser.console_errors() == []


def column(browser, index: int) -> list[float]:
    return browser.evaluate(
        f"Array.from(document.querySelectorAll('#tracks tbody tr'), r => parseFloat(r.cells[{index}].dataset.sort))"
    )


def test_the_track_table_sorts_both_ways(browser, report):
    browser.open((report[0] / "index.html").as_uri())
    coverage = 2
    before = column(browser, coverage)
    assert len(before) >= 3 and before != sorted(before)
    browser.evaluate(f"document.querySelectorAll('#tracks th')[{coverage}].click()")
    assert column(browser, coverage) == sorted(before)
    browser.evaluate(f"document.querySelectorAll('#tracks th')[{coverage}].click()")
    assert column(browser, coverage) == sorted(before, reverse=True)


def test_filters_hide_the_events_of_a_kind(browser, report):
    browser.open((report[0] / "index.html").as_uri())
    visible = """Array.from(document.querySelectorAll('#events tbody tr, #timeline .mark'))
        .filter(e => getComputedStyle(e).display !== 'none').map(e => e.dataset.kind)"""
    kinds = browser.evaluate(visible)
    assert {"miss", "fp"} <= set(kinds)
    browser.evaluate("(() => { const i = document.querySelector('input.filter[value=miss]'); i.click(); })()")
    after = browser.evaluate(visible)
    assert "miss" not in after
    assert sorted(after) == sorted(k for k in kinds if k != "miss")


@pytest.mark.parametrize(
    "width, height, mobile", [(1280, 800, False), (390, 844, True)], ids=["desktop", "phone"]
)
def test_screenshots(browser, report, tmp_path, width, height, mobile):
    """Screenshots to look at (kept in the test's folder); the page must not overflow a phone's width."""
    browser.resize(width, height, mobile)
    try:
        browser.open((report[0] / "index.html").as_uri())
        browser.evaluate(CAN_PLAY, timeout=30)
        browser.screenshot(os.fspath(tmp_path / f"report-{width}x{height}.png"))
        overflow = browser.evaluate("document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0
    finally:
        browser.resize(1280, 800)


@pytest.fixture
def benchmark_report(cli, tmp_path):
    from test_errors_command import make_benchmark

    make_benchmark(tmp_path, ["S1", "S2"])
    status, _, err = cli(
        "errors", "bench", "results", "-o", "out", "--report", "rep", "--summary", "all.json", "-q"
    )
    assert status == 0, err
    return tmp_path / "rep", json.loads((tmp_path / "all.json").read_text())


def test_a_benchmark_gives_one_report_with_a_page_per_sequence(browser, benchmark_report):
    folder, summary = benchmark_report
    assert sorted(p.name for p in (folder / "sequences").iterdir()) == [
        "S1.html",
        "S1.mp4",
        "S2.html",
        "S2.mp4",
    ]
    browser.open((folder / "index.html").as_uri())
    combined = browser.evaluate(
        "Array.from(document.querySelectorAll('#figures [data-source=COMBINED]'), c => [c.dataset.metric, c.dataset.value])"
    )
    assert {name: json.loads(value) for name, value in combined} == summary["combined"]
    browser.evaluate("document.querySelector('#sequences a[href$=\"S2.html\"]').click()")
    browser.wait_for("location.href.endsWith('S2.html') && document.readyState === 'complete'")
    assert browser.evaluate(CAN_PLAY, timeout=30) == "canplay"
    shown = browser.evaluate(
        "Array.from(document.querySelectorAll('#figures [data-metric]'), c => [c.dataset.metric, c.dataset.value])"
    )
    assert {name: json.loads(value) for name, value in shown} == summary["sequences"]["S2"]
    assert browser.console_errors() == []


@pytest.mark.parametrize("existing", ["a report", "other files", "a file"])
def test_the_report_replaces_only_a_report(cli, tmp_path, existing):
    from test_errors_command import sequence_files

    sequence_files(tmp_path)
    if existing == "a report":
        write_text(tmp_path / "rep" / "index.html", "old")
    elif existing == "other files":
        write_text(tmp_path / "rep" / "thesis.tex", "mine")
    else:
        write_text(tmp_path / "rep", "mine")
    status, _, err = cli("errors", "img1", "gt/gt.txt", "res.txt", "-o", "out.mp4", "--report", "rep", "-q")
    if existing == "a report":
        assert status == 0, err
        assert sorted(p.name for p in (tmp_path / "rep").iterdir()) == ["error-video.mp4", "index.html"]
        assert (tmp_path / "rep" / "index.html").read_text().startswith("<!DOCTYPE html>")
    else:
        assert status == 2
        assert err.startswith("lumra-viz: error: rep: ")
        assert not (tmp_path / "out.mp4").exists()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")], "no temporary folder is left"


def test_a_comparison_shows_both_trackers_and_seeks_to_their_differences(browser, report, cli, tmp_path):
    folder = report[0].parent
    lines = (folder / "res.txt").read_text().splitlines()
    write_text(folder / "b.txt", "\n".join(line for i, line in enumerate(lines) if i % 3) + "\n")
    status, _, err = cli(
        "errors", folder / "seq" / "img1", folder / "gt.txt", folder / "res.txt", "--compare", folder / "b.txt",
        "-o", tmp_path / "o.mp4", "--fps", FPS, "--report", tmp_path / "rep", "--summary", tmp_path / "s.json", "-q",
    )  # fmt: skip
    assert status == 0, err
    summary = json.loads((tmp_path / "s.json").read_text())
    browser.open((tmp_path / "rep" / "index.html").as_uri())
    assert browser.evaluate(CAN_PLAY, timeout=30) == "canplay"
    cells = browser.evaluate(
        "Array.from(document.querySelectorAll('#figures [data-metric]'), c => [c.dataset.source, c.dataset.metric, c.dataset.value])"
    )
    for name in ("res.txt", "b.txt"):
        assert {m: json.loads(v) for source, m, v in cells if source == name} == summary[name]
    assert browser.evaluate("document.getElementById('error-video').videoWidth") == 2 * SIZE[0] + 4
    marks = browser.evaluate(
        "Array.from(document.querySelectorAll('#differences .mark'), m => parseInt(m.dataset.frame))"
    )
    differences = summary["differences"]
    assert marks and marks == differences["a_right_b_wrong"] + differences["b_right_a_wrong"]
    number = marks[len(marks) // 2]
    time = browser.evaluate(
        f"""(async () => {{
          const v = document.getElementById("error-video");
          const seeked = new Promise(r => v.addEventListener("seeked", r, {{once: true}}));
          document.querySelector('#differences .mark[data-frame="{number}"]')
            .dispatchEvent(new MouseEvent("click", {{bubbles: true}}));
          await seeked;
          return v.currentTime;
        }})()"""
    )
    assert (number - 1) / FPS <= time < number / FPS
    assert browser.console_errors() == []


@pytest.mark.parametrize(
    "out, options, drawn_again",
    [
        ("out.mp4", [], False),
        ("out.mkv", [], True),
        ("out.mp4", ["--quality", "30"], True),
        ("frames/", [], True),
    ],
    ids=["same-video", "other-container", "other-quality", "image-folder"],
)
def test_the_report_takes_the_run_s_video_when_it_is_the_same(
    cli, tmp_path, monkeypatch, out, options, drawn_again
):
    """An H.264 MP4 output at the default quality is the report's video: drawn once, not twice."""
    import av
    from test_errors_command import sequence_files

    from lumra_sdk.visualize.cli.commands import errors_sequence

    sequence_files(tmp_path)
    renders = []
    report_video = errors_sequence.report_video
    monkeypatch.setattr(
        errors_sequence, "report_video", lambda *a, **k: renders.append(1) or report_video(*a, **k)
    )
    status, _, err = cli(
        "errors", "img1", "gt/gt.txt", "res.txt", "-o", out, *options, "--report", "rep", "-q"
    )
    assert status == 0, err
    assert renders == ([1] if drawn_again else [])
    video = tmp_path / "rep" / "error-video.mp4"
    if not drawn_again:
        assert video.read_bytes() == (tmp_path / out).read_bytes()
    frames = [f.to_ndarray(format="rgb24") for f in av.open(str(video)).decode(video=0)]
    assert len(frames) == len(list((tmp_path / "img1").iterdir()))
    page = (tmp_path / "rep" / "index.html").read_text()
    assert 'id="error-video"' in page
