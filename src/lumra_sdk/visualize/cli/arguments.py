"""The command line: subcommands, options and their help."""

from __future__ import annotations

import argparse
import re

from .frames import FrameRange
from .videoformats import CODECS, CONTAINERS, quality_help

DESCRIPTION = """\
Draw detections and tracks onto videos and images.

  lumra-viz demo                               a built-in scene, no download
  lumra-viz tracks SOURCE TRACKS -o OUT        MOTChallenge tracking results
  lumra-viz detections SOURCE RESULTS -o OUT   COCO results or YOLO labels

Run 'lumra-viz COMMAND --help' for a command's options.
"""

IO_EPILOG = """\
SOURCE is a video file, a folder of images (sorted by name, as MOTChallenge's
img1/) or one image. A frame's number is the number its file is named after
(000042.jpg is frame 42) when every image of the folder is named by a number;
otherwise, and in a video, its position counted from 1.

OUT is a video (.mp4, .m4v, .mov and .mkv: H.264; .webm: VP9; .avi: Motion
JPEG; with the source's timing and sound), one image (.png, .jpg, ...; for a single frame) or a folder of images (a name
without an extension, or ending in /; frames keep their file names, video
frames are named 000001.png, ...). The output is written under a temporary
name and moved into place when complete; it may not be one of the inputs.

Exit status: 0 done, 1 the output could not be written, 2 bad arguments or
bad input (a one-line message names the file and, for text formats, the line).
"""

TRACKS_EPILOG = """\
TRACKS is a MOTChallenge text file, one box per line:
  frame,id,bb_left,bb_top,bb_width,bb_height[,conf,x,y,z]   tracking results
  frame,id,bb_left,bb_top,bb_width,bb_height,mark,class,visibility   ground truth
A file whose first line has 9 values is read as ground truth; its classes are
named after the benchmark's (pedestrian, car, ...) unless --names says otherwise.
Boxes are in pixels; a conf of -1 means no score; an id below 0 belongs to no
track. Each track's boxes of the last --trace-length frames form its trace.

"""

DETECTIONS_EPILOG = """\
RESULTS is either
  COCO results JSON: a list of {"image_id", "category_id", "bbox": [x, y, w, h]
  (pixels), "score"}. With --annotations (a COCO annotations file), classes are
  named by its categories and image_id is matched to the image's file_name;
  without, image_id is the frame number. A COCO annotations file can itself
  be given as RESULTS (its boxes are drawn without scores).
or
  YOLO labels: a folder of .txt files, one per image and named like it
  (labels/000001.txt for img1/000001.jpg; for a video, the number at the end of
  the name is the frame number: clip_12.txt), lines "class cx cy w h [conf]"
  normalised to the frame's size. A classes.txt in the folder names the classes.

"""


class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, like every other error of the command."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def frame_range(text: str) -> FrameRange:
    m = re.fullmatch(r"\s*(\d*)\s*(?::\s*(\d*)\s*)?", text)
    if not m or (m.group(2) is None and not m.group(1)):
        raise argparse.ArgumentTypeError(
            f"expected N or FIRST:LAST (either side may be left out), got {text!r}"
        )
    first = int(m.group(1)) if m.group(1) else None
    if m.group(2) is None:
        return FrameRange(first, first)
    last = int(m.group(2)) if m.group(2) else None
    if first is not None and last is not None and last < first:
        raise argparse.ArgumentTypeError(f"the last frame comes before the first: {text!r}")
    return FrameRange(first, last)


def _positive(kind):
    def parse(text: str):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected a {'whole ' if kind is int else ''}number, got {text!r}"
            ) from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be more than 0, got {text!r}")
        return value

    return parse


def _score(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None


def _add_look(parser: argparse.ArgumentParser, tracks: bool) -> None:
    look = parser.add_argument_group("drawing")
    colour = look.add_mutually_exclusive_group()
    if tracks:
        colour.add_argument(
            "--color-by",
            choices=("track", "class"),
            default="track",
            help="give each track its own colour (default), or each class; with 'class' "
            "the track id, when shown, is written into the label ('tid 7 car')",
        )
    colour.add_argument(
        "--color",
        metavar="COLOR",
        help="one colour for every box: a name such as orange, or #rrggbb "
        "(default: a colour per " + ("track" if tracks else "class") + ")",
    )
    if tracks:
        look.add_argument(
            "--ids",
            action=argparse.BooleanOptionalAction,
            default=True,
            help="show track ids in the labels (default: shown)",
        )
    look.add_argument(
        "--scores",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="show scores in the labels, where the input has them (default: shown)",
    )
    look.add_argument(
        "--labels",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="draw labels at all (default: drawn)",
    )
    if tracks:
        look.add_argument(
            "--traces",
            action=argparse.BooleanOptionalAction,
            default=True,
            help="draw each track's recent path (default: drawn)",
        )
        look.add_argument(
            "--trace-length",
            type=_positive(int),
            default=30,
            metavar="FRAMES",
            help="how many recent frames a trace spans (default: 30)",
        )
    look.add_argument(
        "--thickness",
        type=_positive(int),
        metavar="PX",
        help="line width in pixels (default: scaled to the frame, 2 at 720p, 6 at 4K)",
    )
    look.add_argument(
        "--text-size",
        type=_positive(int),
        metavar="PX",
        help="label text size in pixels (default: scaled to the frame, 16 at 720p, 48 at 4K)",
    )
    look.add_argument(
        "--font",
        metavar="FILE",
        help="a TrueType or OpenType font file for the labels, for scripts that the "
        "built-in font lacks (default: the built-in font)",
    )


def _add_io(parser: argparse.ArgumentParser):
    parser.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="OUT",
        help="the output: a video, an image or a folder (see below)",
    )
    io = parser.add_argument_group("input")
    io.add_argument(
        "--names",
        metavar="FILE",
        help="class names, one per line from class 0, or lines 'ID NAME' to number them",
    )
    io.add_argument(
        "--frames",
        type=frame_range,
        default=FrameRange(),
        metavar="N|FIRST:LAST",
        help="draw only these frames, both ends included (100:, :50, 7)",
    )
    io.add_argument("--min-score", type=_score, metavar="S", help="leave out objects whose score is below S")
    io.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    _add_video_output(parser)
    return io


# Frame rates an output video can be given: a frame a minute to 1000 a second.
FPS_RANGE = (1 / 60, 1000.0)


def _fps(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    low, high = FPS_RANGE
    if not low <= value <= high:  # also refuses inf and nan
        raise argparse.ArgumentTypeError(
            f"must be from {low:.4g} to {high:.4g} frames a second, got {text!r}"
        )
    return value


def _add_video_output(parser: argparse.ArgumentParser) -> None:
    video = parser.add_argument_group("output video")
    video.add_argument(
        "--fps",
        type=_fps,
        help="space the frames of an output video at this rate (default: a video keeps its "
        "source's timing and sound; images get the sequence's seqinfo.ini rate, else 25)",
    )
    video.add_argument(
        "--codec",
        choices=tuple(CODECS),
        help="the video codec (default: "
        + ", ".join(f"{ext} {default}" for ext, (default, _) in CONTAINERS.items())
        + ")",
    )
    video.add_argument(
        "--quality",
        type=int,
        metavar="Q",
        help=f"the encoder's constant-quality level, lower is better ({quality_help()})",
    )
    video.add_argument(
        "--strict",
        action="store_true",
        help="fail (exit status 2, nothing written) when frames of the source video are damaged",
    )


def build_parser(commands) -> argparse.ArgumentParser:
    """The parser; ``commands`` maps each subcommand's name to the function that runs it."""
    parser = Parser(
        prog="lumra-viz", description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    demo = sub.add_parser(
        "demo",
        help="draw a built-in synthetic scene into a short video and a still",
        description="Render a generated street scene with a dozen tracked objects (no download) "
        "and write OUT/demo.mp4 and OUT/demo.png.",
    )
    demo.add_argument(
        "-o",
        "--out",
        default="lumra-viz-demo",
        metavar="FOLDER",
        help="folder for demo.mp4 and demo.png (default: lumra-viz-demo)",
    )
    demo.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    _add_look(demo, tracks=True)
    demo.set_defaults(run=commands["demo"], min_score=None)

    tracks = sub.add_parser(
        "tracks",
        help="draw MOTChallenge tracking results",
        description="Draw tracks (boxes, labels and recent paths) from a MOTChallenge text file.",
        epilog=TRACKS_EPILOG + IO_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    tracks.add_argument("source", metavar="SOURCE", help="video file, folder of images, or one image")
    tracks.add_argument("tracks", metavar="TRACKS", help="MOTChallenge text file")
    _add_io(tracks)
    _add_look(tracks, tracks=True)
    tracks.set_defaults(run=commands["tracks"])

    detections = sub.add_parser(
        "detections",
        help="draw COCO results or YOLO labels",
        description="Draw detections (boxes and labels) from COCO results JSON or YOLO label files.",
        epilog=DETECTIONS_EPILOG + IO_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    detections.add_argument("source", metavar="SOURCE", help="video file, folder of images, or one image")
    detections.add_argument(
        "results", metavar="RESULTS", help="COCO results .json, or a folder of YOLO .txt labels"
    )
    _add_io(detections).add_argument(
        "--annotations",
        metavar="FILE",
        help="COCO annotations: class names and the file name of each image_id",
    )
    _add_look(detections, tracks=False)
    # Detections have no tracks: each class has its colour, and there are no ids or traces.
    detections.set_defaults(
        run=commands["detections"], color_by="class", ids=False, traces=False, trace_length=0
    )
    return parser


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("lumra_sdk")
    except metadata.PackageNotFoundError:
        return "(not installed)"
