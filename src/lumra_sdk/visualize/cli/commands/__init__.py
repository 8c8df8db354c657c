"""The subcommands: tracks, detections, errors (one sequence or a benchmark folder), batch and demo."""
