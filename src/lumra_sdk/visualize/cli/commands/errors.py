"""lumra-viz errors: where and why a tracker goes wrong, on one sequence or a whole benchmark folder."""

from __future__ import annotations

import os

from ..errors import InputError
from ..report.html_report import check_report_dir
from . import benchmark_folder
from .errors_sequence import check_outputs, run_one
from .rendering import warning_lines


@warning_lines
def run_errors(args) -> int:
    if getattr(args, "canvas", None) is not None and args.gt is None and args.source is not None:
        args.source, args.gt = None, args.source  # 'errors GT RESULTS --canvas WxH'
    if not (0 < args.iou <= 1):
        raise InputError(f"--iou: must be more than 0 and at most 1, got {args.iou}")
    check_outputs(args)
    if getattr(args, "report", None) is not None:
        check_report_dir(args.report)
        if args.codec not in (None, "h264"):
            raise InputError(
                f"--report: the report's video is H.264, which browsers play; leave out --codec {args.codec}"
            )
    layout = benchmark_folder.detect(args) if args.source is not None else None
    if layout is not None:
        return benchmark_folder.run(args, layout)
    if args.gt is None and args.source is not None and os.path.isdir(args.source):
        raise InputError(
            f"{args.source}: is no benchmark folder (no sequence folder in it has seqinfo.ini or gt/gt.txt); "
            "for one sequence give SOURCE GT RESULTS"
        )
    return run_one(args)
