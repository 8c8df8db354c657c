"""Record keys shared by detectors, trackers and the visualisation module."""


class KEY:
    """Keys of an object record (a detection or a track)."""

    TLWH = "tlwh"  # box: left, top, width, height (pixels or fractions of the frame)
    TID = "tid"  # track id
    CLASS_ID = "class_id"  # class index
    LABEL = "label"  # class name
    SCORE = "score"  # confidence
    TRACE = "trace"  # recent tlwh boxes of a track, oldest first
