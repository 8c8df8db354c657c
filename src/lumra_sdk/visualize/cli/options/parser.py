"""The command line: subcommands, options and their help."""

from __future__ import annotations

import argparse
import math
import re

from ..frames import FrameRange
from ..read.canvas import MAX_CANVAS_SIDE
from ..write.video_formats import CODECS, CONTAINERS, quality_help
from .values import whole_in

DESCRIPTION = """\
Draw detections and tracks onto videos and images.

  lumra-viz demo                               a built-in scene, no download
  lumra-viz tracks SOURCE TRACKS -o OUT        MOTChallenge tracking results
  lumra-viz detections SOURCE RESULTS -o OUT   COCO results or YOLO labels
  lumra-viz errors SOURCE GT RESULTS -o OUT    a tracker's errors against ground truth
  lumra-viz batch JOBS -o OUTDIR               many videos, here or on a Ray cluster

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
A gt.txt of 10 values a line with marks (0 or 1) in the seventh is ground truth
too. Boxes with mark 0 are drawn muted and labelled 'ignored' (--no-ignored
leaves them out). Boxes are in pixels; a conf of -1 means no score; an id below
0 belongs to no track. Each track's boxes of the last --trace-length frames
form its trace.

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
  Oriented boxes (class and four corners), segments (class and a polygon) and
  poses (class, box and keypoints) are drawn as their enclosing box.
One image with one results file: the results are drawn on it whatever their names.

"""


class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, like every other error of the command."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _shown(text: str) -> str:
    """An option's value for a message, shortened to keep the message one readable line."""
    return repr(text) if len(text) <= 40 else repr(text[:40]) + "..."


def frame_range(text: str) -> FrameRange:
    m = re.fullmatch(r"\s*(\d{0,15})\s*(?::\s*(\d{0,15})\s*)?", text)
    if not m or (m.group(2) is None and not m.group(1)):
        shown = repr(text) if len(text) <= 40 else repr(text[:40]) + "..."
        raise argparse.ArgumentTypeError(
            f"expected N or FIRST:LAST (either side may be left out), got {shown}"
        )
    first = int(m.group(1)) if m.group(1) else None
    if m.group(2) is None:
        return FrameRange(first, first)
    last = int(m.group(2)) if m.group(2) else None
    if first is not None and last is not None and last < first:
        raise argparse.ArgumentTypeError(f"the last frame comes before the first: {_shown(text)}")
    return FrameRange(first, last)


def _positive(kind, maximum=None):
    def parse(text: str):
        if maximum is not None and len(text.strip().lstrip("+-0")) > len(str(maximum)) + 1:
            # beyond the maximum in any case (and too long for int() on some Pythons)
            raise argparse.ArgumentTypeError(f"must be at most {maximum}, got {_shown(text)}")
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected a {'whole ' if kind is int else ''}number, got {_shown(text)}"
            ) from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be more than 0, got {_shown(text)}")
        if maximum is not None and value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum}, got {_shown(text)}")
        return value

    return parse


# Pixel sizes beyond any frame; the drawing also clamps them to the frame it draws on.
MAX_PIXEL_OPTION = 10000
# Frames a trace may span (a long hour at 25 fps).
MAX_TRACE_LENGTH = 100000

_pixels = _positive(int, MAX_PIXEL_OPTION)


def _score(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {_shown(text)}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {_shown(text)}")
    return value


def _output(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("expected a file or folder name, got an empty one")
    return text


def _label_template(text: str) -> str:
    from ..draw.painter import check_label_template

    try:
        return check_label_template(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def class_list(text: str) -> list[str]:
    """--classes: names or ids, separated by commas."""
    items = [item.strip() for item in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"expected NAME or ID, separated by commas, got {_shown(text)}")
    return items


# Where a trace follows its box: (fx, fy) fractions of the box from its top-left.
TRACE_ANCHORS = {"center": (0.5, 0.5), "bottom": (0.5, 1.0), "top": (0.5, 0.0)}


def _add_look(parser: argparse.ArgumentParser, tracks: bool):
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
        help="one colour for every box: a name such as orange, #rrggbb or rgb(r,g,b) "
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
            type=_positive(int, MAX_TRACE_LENGTH),
            default=30,
            metavar="FRAMES",
            help="how many recent frames a trace spans (default: %(default)s)",
        )
        look.add_argument(
            "--trace-anchor",
            choices=tuple(TRACE_ANCHORS),
            default="center",
            help="the point of each box that its trace follows: center (default), bottom "
            "(the feet of a pedestrian) or top",
        )
    look.add_argument(
        "--label",
        type=_label_template,
        metavar="TEMPLATE",
        help="write each label from this template, with the fields {id} (track id), {name} (class "
        "name), {class} (class id) and {score}, and Python's format specs: '{id} {name} {score:.2f}'; "
        "a field an object lacks is left out (default: the parts --ids and --scores choose)",
    )
    look.add_argument(
        "--thickness",
        type=_pixels,
        metavar="PX",
        help="line width in pixels (default: scaled to the frame, 2 at 720p, 6 at 4K; "
        "in a video at least 2 and even, so that lines keep their colour)",
    )
    look.add_argument(
        "--text-size",
        type=_pixels,
        metavar="PX",
        help="label text size in pixels (default: scaled to the frame, 16 at 720p, 48 at 4K)",
    )
    look.add_argument(
        "--font",
        metavar="FILE",
        help="a TrueType or OpenType font file for the labels, for scripts that the "
        "built-in font lacks (default: the built-in font)",
    )
    _add_shapes(look)
    return look


def _add_shapes(look) -> None:
    """Options for what objects are beyond their boxes: masks, keypoints, outlines, privacy."""
    for name, what in (
        ("masks", "fill masks and segment polygons (default)"),
        ("keypoints", "draw keypoints and their skeleton (default)"),
        ("outlines", "outline masks and polygons (default)"),
    ):
        look.add_argument(f"--{name}", action=argparse.BooleanOptionalAction, default=True, help=what)
    look.add_argument(
        "--blur",
        type=class_list,
        metavar="NAME|ID,...",
        help="blur objects of these classes inside their mask, polygon or box (before anything is drawn; default: none)",
    )
    look.add_argument(
        "--pixelate",
        type=class_list,
        metavar="NAME|ID,...",
        help="pixelate objects of these classes inside their mask, polygon or box (default: none)",
    )


def _add_io(parser: argparse.ArgumentParser):
    parser.add_argument(
        "-o",
        "--out",
        required=True,
        type=_output,
        metavar="OUT",
        help="the output: a video, an image or a folder (see below)",
    )
    io = parser.add_argument_group("input")
    io.add_argument(
        "--names",
        metavar="FILE|coco",
        help="class names: a file, one per line from class 0 or lines 'ID NAME' to number "
        "them; or 'coco', the 80 COCO categories (under their COCO ids in COCO results, "
        "0 to 79 in YOLO labels)",
    )
    io.add_argument(
        "--classes",
        type=class_list,
        metavar="NAME|ID,...",
        help="draw only objects of these classes, by name or id (person,car or 1,3)",
    )
    io.add_argument(
        "--strict",
        action="store_true",
        help="fail (exit status 2, nothing written) when objects are left undrawn because the source "
        "lacks their frames, or when frames of the source video are damaged",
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
    _add_canvas(io)
    _add_video_output(parser)
    return io


def canvas_size(text: str) -> tuple[int, int]:
    """--canvas: WIDTHxHEIGHT in pixels."""
    m = re.fullmatch(r"\s*([0-9]{1,6})\s*[xX]\s*([0-9]{1,6})\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT such as 1920x1080, got {text!r}")
    width, height = int(m.group(1)), int(m.group(2))
    if not (1 <= width <= MAX_CANVAS_SIDE and 1 <= height <= MAX_CANVAS_SIDE):
        raise argparse.ArgumentTypeError(
            f"each side must be from 1 to {MAX_CANVAS_SIDE} pixels, got {text!r}"
        )
    return width, height


def _add_canvas(group) -> None:
    group.add_argument(
        "--canvas",
        type=canvas_size,
        metavar="WxH",
        help="draw on blank frames of this size instead of SOURCE (leave SOURCE out), up to the "
        "last frame the files name; for files that come without their images. A seqinfo.ini as "
        "SOURCE (or a sequence folder without images) gives its imWidth x imHeight and seqLength "
        "(default: none, frames come from SOURCE)",
    )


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


# What an option does when it is not given, for those whose default value says nothing by itself.
DEFAULT_TEXTS = {
    "--names": "the names the input gives; a class without one is 'class N'",
    "--classes": "every class",
    "--frames": "every frame",
    "--min-score": "every score",
    "--annotations": "none: image_id is the frame number",
    "--events": "not written",
    "--summary": "not written",
    "--font": "the built-in font",
}


def _state_defaults(parser: argparse.ArgumentParser) -> None:
    """Ends every option's help with its default, where the help does not already state it."""
    for action in parser._actions:
        if not action.option_strings or action.help in (None, argparse.SUPPRESS) or "default" in action.help:
            continue
        if isinstance(action, (argparse._HelpAction, argparse._VersionAction)):
            continue
        if action.required:
            continue
        name = action.option_strings[-1]
        if name in DEFAULT_TEXTS:
            action.help += f" (default: {DEFAULT_TEXTS[name]})"
        elif isinstance(action, argparse._StoreTrueAction):
            action.help += " (default: off)"
        elif action.default not in (None, argparse.SUPPRESS):
            action.help += " (default: %(default)s)"


EXAMPLES = {
    "demo": """\
examples:
  lumra-viz demo                          lumra-viz-demo/demo.mp4 and demo.png
  lumra-viz demo -o street.mp4 --color-by class
""",
    "tracks": """\
examples:
  lumra-viz tracks MOT17-02/img1 tracker.txt -o MOT17-02.mp4
  lumra-viz tracks MOT17-02/img1 MOT17-02/gt/gt.txt -o gt/ --no-ignored
  lumra-viz tracks clip.mp4 tracks.txt -o out.mp4 --frames 100:200 --trace-anchor bottom
  lumra-viz tracks tracker.txt --canvas 1920x1080 -o tracks.mp4     (no images)
  lumra-viz tracks clip.mp4 tracks.txt -o out.mp4 --label "{id} {score:.2f}"

""",
    "detections": """\
examples:
  lumra-viz detections val2017 results.json --annotations instances_val2017.json -o out/
  lumra-viz detections images runs/detect/labels --names coco -o out/ --min-score 0.5
  lumra-viz detections clip.mp4 results.json -o out.mp4 --classes person,car
  lumra-viz detections street.jpg labels/street.txt -o street.png --label "{name} {score:.0%}"

""",
    "errors": """\
examples:
  lumra-viz errors MOT17-02/img1 MOT17-02/gt/gt.txt tracker.txt -o errors.mp4
  lumra-viz errors MOT17/train tracker_results/ -o report/        (a whole benchmark)
  lumra-viz errors MOT17-02/img1 gt.txt tracker.txt -o e.mp4 --only-errors --context 12
  lumra-viz errors gt.txt tracker.txt --canvas 1920x1080 -o errors.mp4 --summary figures.json

""",
}


def _add_source(parser: argparse.ArgumentParser) -> None:
    """SOURCE, the frames to draw on: left out with --canvas."""
    parser.add_argument(
        "source",
        metavar="SOURCE",
        nargs="?",
        help="video file, folder of images, one image, or a seqinfo.ini",
    )


def _drawing_command(sub, name: str, summary: str, description: str, epilog: str) -> argparse.ArgumentParser:
    """'tracks' or 'detections' with its SOURCE; the results and the options follow."""
    parser = sub.add_parser(
        name,
        help=summary,
        description=description,
        epilog=EXAMPLES[name] + epilog + IO_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_source(parser)
    return parser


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
        "and write OUT/demo.mp4 and OUT/demo.png, or, when OUT names a video, that video "
        "and its still beside it (clip.mp4 and clip.png).",
        epilog=EXAMPLES["demo"],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    demo.add_argument(
        "-o",
        "--out",
        default="lumra-viz-demo",
        type=_output,
        metavar="FOLDER|VIDEO",
        help="folder for demo.mp4 and demo.png (default: %(default)s), or a video name",
    )
    demo.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    _add_look(demo, tracks=True)
    demo.set_defaults(run=commands["demo"], min_score=None, ignored=True)

    tracks = _drawing_command(
        sub,
        "tracks",
        "draw MOTChallenge tracking results",
        "Draw tracks (boxes, labels and recent paths) from a MOTChallenge text file.",
        TRACKS_EPILOG,
    )
    tracks.add_argument(
        "tracks", metavar="TRACKS", help="MOTChallenge text file, or MOTS text (instance masks)"
    )
    _add_io(tracks)
    _add_look(tracks, tracks=True).add_argument(
        "--ignored",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="ground truth: draw the boxes that evaluation ignores (mark 0) in a muted style "
        "labelled 'ignored' (default), or leave them out",
    )
    tracks.set_defaults(run=commands["tracks"])

    detections = _drawing_command(
        sub,
        "detections",
        "draw COCO results or YOLO labels",
        "Draw detections (boxes and labels) from COCO results JSON or YOLO label files.",
        DETECTIONS_EPILOG,
    )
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
        run=commands["detections"],
        color_by="class",
        ids=False,
        traces=False,
        trace_length=0,
        trace_anchor="center",
        ignored=True,
    )

    if "errors" in commands:
        _add_errors(sub, commands["errors"])
    for subparser in sub.choices.values():
        _state_defaults(subparser)
    if "batch" in commands:  # after the others: it copies their options' help, defaults stated
        from .batch import add_parser

        add_parser(sub, commands["batch"])
        _state_defaults(sub.choices["batch"])
    return parser


ERRORS_EPILOG = """\
GT and RESULTS are MOTChallenge text files (see 'lumra-viz tracks --help').
Boxes are matched per frame as the CLEAR-MOT metrics do (and the benchmark's
evaluator, TrackEval): a ground-truth object keeps its track while their IoU
stays at --iou or more, the rest by optimal assignment. Ground truth with 9
values a line (MOT16/17/20) is evaluated for pedestrians; tracks on
distractors (static people, reflections, ...) count neither way, and rows
whose mark is 0 are not evaluated. The figures (MOTA, MOTP, IDF1, HOTA, FP,
FN, IDSW, MT, ML, Frag) are the benchmark's.

In the picture each ground-truth object has its colour, so a track that
jumps to another object changes colour: plain boxes are matches, a box in a
halo is a switch ("gt 3: track 7 -> 12", kept for a second), a dashed box is
a miss (the ground truth), a pale yellow box a false positive and a dotted
grey one not evaluated. The timeline at the bottom shows the whole sequence.

A whole benchmark: SOURCE a folder of sequences (SEQUENCE/img1/,
SEQUENCE/seqinfo.ini, SEQUENCE/gt/gt.txt), RESULTS a folder of SEQUENCE.txt,
GT left out (or a folder of SEQUENCE/gt/gt.txt). OUT is then a folder:
SEQUENCE.mp4 for each sequence, summary.json (each sequence and all
combined) and events.csv. The sequences run in parallel.

"""


def _fraction(text: str) -> float:
    value = _score(text)
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be more than 0 and at most 1, got {text!r}")
    return value


_count = whole_in(0)


def _positive_count(text: str) -> int:
    value = _count(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {text!r}")
    return value


def _error_kinds(text: str) -> tuple[str, ...]:
    from ..evaluation import ERRORS

    kinds = tuple(k.strip() for k in text.split(",") if k.strip())
    wrong = [k for k in kinds if k not in ERRORS]
    if wrong or not kinds:
        raise argparse.ArgumentTypeError(f"expected kinds among {','.join(ERRORS)}, got {text!r}")
    return kinds


def _add_errors(sub, run) -> None:
    errors = sub.add_parser(
        "errors",
        help="show where and why a tracker goes wrong, against ground truth",
        description="Match tracking results to ground truth frame by frame and draw the matches,\n"
        "identity switches, misses and false positives, with a timeline of the sequence;\n"
        "print the benchmark's figures (MOTA, MOTP, IDF1, HOTA, FP, FN, IDSW, MT, ML, Frag).",
        epilog=EXAMPLES["errors"] + ERRORS_EPILOG + IO_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    errors.add_argument(
        "source",
        metavar="SOURCE",
        nargs="?",
        help="video file, folder of images, a seqinfo.ini, or a benchmark folder",
    )
    errors.add_argument("gt", metavar="GT", nargs="?", help="MOTChallenge ground truth (gt.txt)")
    errors.add_argument(
        "results", metavar="RESULTS", help="MOTChallenge tracking results, or a folder of them"
    )
    errors.add_argument(
        "-o", "--out", required=True, type=_output, metavar="OUT", help="a video, an image or a folder"
    )
    io = errors.add_argument_group("input")
    io.add_argument(
        "--frames",
        type=frame_range,
        default=FrameRange(),
        metavar="N|FIRST:LAST",
        help="draw only these frames, both ends included (the figures cover every frame)",
    )
    io.add_argument(
        "--min-score", type=_score, metavar="S", help="leave out results scored below S before matching"
    )
    io.add_argument("-q", "--quiet", action="store_true", help="no progress bar, table or summary")
    _add_canvas(io)
    evaluation = errors.add_argument_group("evaluation")
    evaluation.add_argument(
        "--iou",
        type=_fraction,
        default=0.5,
        help="least IoU of a match (default: %(default)s, the benchmark's)",
    )
    evaluation.add_argument(
        "--benchmark",
        choices=("MOT15", "MOT16", "MOT17", "MOT20"),
        help="the benchmark whose rules apply (default: MOT17 for 9-value ground truth, MOT15 for 10-value;"
        " never guessed from a path)",
    )
    evaluation.add_argument(
        "--seq-length",
        type=_positive_count,
        metavar="N",
        help="the sequence has frames 1..N (default: seqLength of seqinfo.ini, else the last frame named)",
    )
    evaluation.add_argument(
        "--drop-outside",
        action="store_true",
        help="leave out rows outside frames 1..N instead of refusing the file",
    )
    evaluation.add_argument(
        "--events", metavar="FILE.csv", help="write every match, switch, miss and false positive, one a row"
    )
    evaluation.add_argument(
        "--summary", metavar="FILE.json", help="write the figures (ratios as fractions, counts as integers)"
    )
    evaluation.add_argument(
        "--only-errors",
        action="store_true",
        help="draw only frames with a switch, miss or false positive (frame numbers are kept)",
    )
    evaluation.add_argument(
        "--context",
        type=_count,
        default=0,
        metavar="N",
        help="with --only-errors, --only or --worst, also the N frames before and after each (default: %(default)s)",
    )
    evaluation.add_argument(
        "--only",
        type=_error_kinds,
        metavar="KINDS",
        help="draw only frames where an error of these kinds begins: switch,frag,fp,miss (default: every frame)",
    )
    evaluation.add_argument(
        "--worst",
        type=_positive_count,
        metavar="N",
        help="draw only the N frames with the most errors (of the --only kinds), in frame order (default: every frame)",
    )
    evaluation.add_argument(
        "--chart",
        metavar="FILE.png",
        help="write a still picture of the timeline and a row per ground-truth object (default: none)",
    )
    evaluation.add_argument(
        "--compare",
        metavar="RESULTS_B",
        help="a second tracker's results on the same ground truth (for a benchmark folder, a folder of "
        "SEQUENCE.txt): both side by side, in the video, the report and the summary (keyed by the results' "
        "names; default: one tracker)",
    )
    evaluation.add_argument(
        "--report",
        metavar="DIR",
        help="write a report to open in a browser: DIR/index.html, with the error video (H.264; default: none)",
    )
    look = errors.add_argument_group("drawing")
    look.add_argument(
        "--labels", action=argparse.BooleanOptionalAction, default=True, help="draw labels (default: drawn)"
    )
    look.add_argument("--thickness", type=_pixels, metavar="PX", help="line width (default: scaled)")
    look.add_argument("--text-size", type=_pixels, metavar="PX", help="text size (default: scaled)")
    look.add_argument("--font", metavar="FILE", help="a TrueType or OpenType font file for the text")
    _add_video_output(errors)
    errors.set_defaults(run=run)


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("lumra_sdk")
    except metadata.PackageNotFoundError:
        return "(not installed)"
