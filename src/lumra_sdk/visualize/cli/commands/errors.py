"""lumra-viz errors: where and why a tracker goes wrong, on one sequence or a whole benchmark folder."""

from __future__ import annotations

import os

from ..errors import InputError
from ..options.errors_options import errors_options
from ..report.html_report import check_report_dir
from . import benchmark_folder
from .errors_sequence import check_outputs, run_one
from .rendering import warning_lines


@warning_lines
def run_errors(args) -> int:
    options = errors_options(args)  # a bad --iou fails here
    check_outputs(options)
    report = options.outputs.report
    if report is not None:
        check_report_dir(report)
        codec = options.sink.codec
        if codec not in (None, "h264"):
            raise InputError(
                f"--report: the report's video is H.264, which browsers play; leave out --codec {codec}"
            )
    source = options.source.path
    if options.source.canvas is not None and source is None and options.gt is not None:
        if benchmark_folder.sequence_folders(options.gt):
            raise InputError(
                f"--canvas: a benchmark folder's sequences are drawn on their own images, or on blank frames "
                f"of their seqinfo.ini's size; leave out --canvas to run {options.gt}"
            )
    layout = None
    if source is not None:
        layout = benchmark_folder.detect(
            source, options.gt, options.results, options.sink.out, options.sink.fps, options.compare
        )
    if layout is not None:
        return benchmark_folder.run(options, layout)
    if options.gt is None and source is not None and os.path.isdir(source):
        raise InputError(
            f"{source}: is no benchmark folder (no sequence folder in it has seqinfo.ini or gt/gt.txt); "
            "for one sequence give SOURCE GT RESULTS"
        )
    return run_one(options)
