"""lumra-viz batch: many videos as one task each, on this machine or on Ray.

jobs (a CSV or a benchmark folder into Job rows) -> task (one job, run where
an engine puts it) -> engines (local processes, Ray) -> command (the driver:
resume, the bar over all frames, the table, the combined figures).
"""
