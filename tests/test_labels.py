"""The label text that the object layer builds for every record.

Up to four parts (track id, class id, class name, confidence), each chosen by
a switch and present only when the record holds its key, joined by single
spaces. The label is built for every record, even when it is not shown, so a
confidence that cannot be converted fails the call either way.
"""

import numpy as np
import pytest
from recording import RecordingDraw

from lumra_sdk.constants import KEY

BOX = [10, 20, 30, 40]

DEFAULTS = {}  # draw_objects' own defaults: class name and confidence
DETECTIONS = dict(show_tid=False, show_class_id=True, show_classname=True, show_confidence=True)
TRACKS = dict(show_tid=False, show_class_id=False, show_classname=True, show_confidence=False)
ALL = dict(show_tid=True, show_class_id=True, show_classname=True, show_confidence=True)
NONE = dict(show_tid=False, show_class_id=False, show_classname=False, show_confidence=False)
SWITCHES = ("show_tid", "show_class_id", "show_classname", "show_confidence")


class Formatted:
    """A value whose format() differs from its str()."""

    def __format__(self, format_spec):
        return f"fmt[{format_spec}]"

    def __str__(self):
        return "str"


class FloatLike:
    def __float__(self):
        return 0.256


class BadFormat:
    def __format__(self, format_spec):
        raise LookupError("no text for this value")


class Explodes(Exception):
    pass


@pytest.fixture(scope="module")
def LabelLog(vo):
    class LabelLog(vo.VizObjectDraw):
        """Keeps the label each marker call receives instead of drawing it."""

        def _keep(self, **kw):
            self.labels.append(kw["label"])

        represent_rect = represent_circle = represent_point = _keep

    return LabelLog


@pytest.fixture
def log(LabelLog):
    r = LabelLog((255, 0, 0, 255), 1, 15)
    r.labels = []
    return r


def rec(**fields):
    keys = {"tid": KEY.TID, "class_id": KEY.CLASS_ID, "label": KEY.LABEL, "score": KEY.SCORE}
    return {KEY.TLWH: BOX, **{keys[k]: v for k, v in fields.items()}}


PERSON = rec(tid=7, class_id=2, label="person", score=0.876)

LABELS = [
    pytest.param(PERSON, DEFAULTS, "person 0.88", id="person-defaults"),
    pytest.param(PERSON, DETECTIONS, "2 person 0.88", id="person-detections"),
    pytest.param(PERSON, TRACKS, "person", id="person-tracks"),
    pytest.param(PERSON, ALL, "tid 7 2 person 0.88", id="person-all"),
    pytest.param(rec(tid=12), ALL, "tid 12", id="tid-only"),
    pytest.param(rec(tid=None, label="dog"), ALL, "tid None dog", id="tid-none"),
    pytest.param(rec(class_id=3, label="", score=0.5), ALL, "3  0.50", id="empty-name-keeps-separators"),
    pytest.param(rec(class_id=2.0, score=1), ALL, "2.0 1.00", id="float-class-int-score"),
    pytest.param(rec(score="0.333"), DEFAULTS, "0.33", id="score-string"),
    pytest.param(rec(score=0.995), DEFAULTS, "0.99", id="score-double-below-half"),
    pytest.param(rec(score=0.125), DEFAULTS, "0.12", id="score-tie-to-even"),
    pytest.param(rec(score=-0.004), DEFAULTS, "-0.00", id="score-negative-zero"),
    pytest.param(rec(label="car"), NONE, "", id="all-off"),
    pytest.param(rec(), ALL, "", id="no-label-keys"),
    pytest.param(rec(class_id=True, label=np.int64(5)), ALL, "True 5", id="bool-and-numpy-int"),
    pytest.param(rec(tid=Formatted(), label=Formatted()), ALL, "tid fmt[] fmt[]", id="format-not-str"),
    pytest.param(rec(score=FloatLike()), DEFAULTS, "0.26", id="score-via-float"),
    pytest.param(rec(score=np.float32(0.5)), DEFAULTS, "0.50", id="score-numpy-float"),
    pytest.param(
        rec(tid=7, class_id=2, label="person", score=0.876),
        dict(show_tid=1, show_class_id=[], show_classname="", show_confidence=np.bool_(True)),
        "tid 7 0.88",
        id="switches-by-truth",
    ),
    pytest.param(
        rec(tid="A", label="B"), dict(show_tid=True, show_classname=False), "tid A", id="tid-no-name"
    ),
]


@pytest.mark.parametrize("record, switches, label", LABELS)
def test_label_text(log, surface, record, switches, label):
    log.draw_objects(surface, [record], **switches)
    assert log.labels == [label]


@pytest.mark.parametrize("show_label", [True, False])
@pytest.mark.parametrize("border_type", ["rectangle", "circle", "point", "unknown"])
@pytest.mark.parametrize("score, error", [(None, TypeError), ("high", ValueError)], ids=["none", "text"])
def test_unconvertible_confidence_fails_the_call(log, surface, border_type, show_label, score, error):
    good = rec(label="ok", score=0.5)
    with pytest.raises(error):
        log.draw_objects(
            surface, [good, rec(score=score), good], border_type=border_type, show_label=show_label
        )
    # The first record's marker was drawn; the failing one's never was.
    assert log.labels == (["ok 0.50"] if border_type != "unknown" else [])


@pytest.mark.parametrize("field", ["tid", "class_id", "label"])
def test_value_whose_formatting_raises(log, surface, field):
    with pytest.raises(LookupError, match="no text"):
        log.draw_objects(surface, [rec(**{field: BadFormat()})], show_label=False, **ALL)
    assert log.labels == []


class Sealed:
    """A record that only lets its box be read."""

    def __getitem__(self, key):
        if key == KEY.TLWH:
            return BOX
        raise Explodes(f"item {key!r}")

    def keys(self):
        raise Explodes("keys")

    def get(self, *args):
        raise Explodes("get")


def test_switches_off_leave_the_record_alone(log, surface):
    log.draw_objects(surface, [Sealed()], **NONE)
    assert log.labels == [""]


@pytest.mark.parametrize("switch", SWITCHES)
def test_each_switch_looks_at_the_record(log, surface, switch):
    with pytest.raises(Explodes, match="keys"):
        log.draw_objects(surface, [Sealed()], **{**NONE, switch: True})


class KeysOnly(dict):
    """A record whose keys() lists keys that its get() does not find."""

    def __init__(self, listed):
        super().__init__({KEY.TLWH: BOX})
        self.listed = listed

    def keys(self):
        return [KEY.TLWH, *self.listed]


def test_get_defaults_for_listed_but_missing_keys(log, surface):
    log.draw_objects(surface, [KeysOnly([KEY.TID, KEY.CLASS_ID, KEY.LABEL])], **ALL)
    # Track id, class id and class name fall back to "", each keeping its separator.
    assert log.labels == ["tid " + " " + "" + " " + ""]


def test_listed_but_missing_score_has_no_default(log, surface):
    with pytest.raises(TypeError):
        log.draw_objects(surface, [KeysOnly([KEY.SCORE])])


def test_get_without_keys_is_never_used(log, surface):
    class NoKeys(dict):
        def get(self, *args):
            raise Explodes("get")

    log.draw_objects(surface, [NoKeys({KEY.TLWH: BOX})], **ALL)
    assert log.labels == [""]


@pytest.mark.parametrize("border_type", ["rectangle", "bbox", "circle", "point"])
def test_label_reaches_the_text_service(renderer, put_text_calls, border_type):
    surface = RecordingDraw()
    renderer.draw_objects(surface, [rec(label="person", score=0.876), rec()], border_type=border_type)
    # The second record's label is empty, so only the first one writes text.
    assert [kw["text"] for _, kw in put_text_calls] == ["person 0.88"]
    assert put_text_calls[0][1]["draw"] is surface


def test_hidden_label_writes_no_text(renderer, surface, put_text_calls):
    renderer.draw_objects(surface, [rec(label="person", score=0.876)], show_label=False)
    assert put_text_calls == []
