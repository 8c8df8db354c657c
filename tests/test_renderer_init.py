"""Building a renderer: how the style arguments become its four attributes."""

import numpy as np
import pytest


class Colour:
    """A colour value that only the test's palette stand-in understands."""

    def __init__(self, tag):
        self.tag = tag

    def __repr__(self):
        return f"Colour({self.tag!r})"


@pytest.fixture
def events(monkeypatch, vo):
    """The palette and font services replaced by stand-ins that log each call."""
    log = []

    def get_rgba_color(*args, **kwargs):
        log.append(("get_rgba_color", args, kwargs))
        return Colour(("converted", args[0] if args else None))

    def init_font(*args, **kwargs):
        log.append(("init_font", args, kwargs))
        return Colour("font")

    monkeypatch.setattr(vo, "get_rgba_color", get_rgba_color)
    monkeypatch.setattr(vo.utils, "init_font", init_font)
    return log


def test_steps_run_in_order_each_storing_its_attribute(vo, events):
    class Watched(vo.VizObjectDraw):
        def __setattr__(self, name, value):
            events.append(("set", name))
            super().__setattr__(name, value)

    bbox, text = Colour("bbox"), Colour("text")
    renderer = Watched(bbox, 3, 12, text)

    assert events == [
        ("get_rgba_color", (bbox,), {}),
        ("set", "border_color"),
        ("set", "border_thickness"),
        ("init_font", (), {"font_size": 12}),
        ("set", "default_font"),
        ("get_rgba_color", (text,), {}),
        ("set", "text_color"),
    ]
    assert list(vars(renderer)) == ["border_color", "border_thickness", "default_font", "text_color"]
    assert renderer.border_color.tag == ("converted", bbox)
    assert renderer.border_thickness == 3
    assert renderer.default_font.tag == "font"
    assert renderer.text_color.tag == ("converted", text)


def test_default_text_colour_goes_through_the_palette(vo, events):
    renderer = vo.VizObjectDraw(Colour("bbox"))
    default = vo.VizObjectDraw.__init__.__defaults__[-1]

    assert events[-1] == ("get_rgba_color", (default,), {})
    assert events[-1][1][0] is default
    assert renderer.text_color.tag == ("converted", default)


def test_none_selects_the_utils_colours_unconverted(vo, events, monkeypatch):
    outline, label = Colour("outline now"), Colour("label now")
    monkeypatch.setattr(vo.utils, "DEFAULT_ROI_OUTLINE_COLOR", outline)
    monkeypatch.setattr(vo.utils, "DEFAULT_LABEL_COLOR", label)

    renderer = vo.VizObjectDraw(None, text_color=None)

    assert renderer.border_color is outline
    assert renderer.text_color is label
    assert [e[0] for e in events] == ["init_font"]


def test_fallbacks_follow_a_replaced_utils_module(vo, events, monkeypatch):
    import types

    replacement = types.SimpleNamespace(
        DEFAULT_ROI_OUTLINE_COLOR=Colour("o"),
        DEFAULT_LABEL_COLOR=Colour("l"),
        init_font=lambda **kw: ("own font", kw),
    )
    monkeypatch.setattr(vo, "utils", replacement)

    renderer = vo.VizObjectDraw(None, 1, 9, None)

    assert renderer.border_color is replacement.DEFAULT_ROI_OUTLINE_COLOR
    assert renderer.text_color is replacement.DEFAULT_LABEL_COLOR
    assert renderer.default_font == ("own font", {"font_size": 9})


@pytest.mark.parametrize("value", [0, "", (), False], ids=repr)
def test_falsy_colours_are_not_none(vo, events, value):
    renderer = vo.VizObjectDraw(value, text_color=value)

    conversions = [e for e in events if e[0] == "get_rgba_color"]
    assert [c[1] for c in conversions] == [(value,), (value,)]
    assert all(c[1][0] is value for c in conversions)
    assert renderer.border_color.tag == ("converted", value)


@pytest.mark.parametrize(
    "given, expected",
    [
        (2.9, 2),
        (-2.9, -2),
        ("3", 3),
        (" 7 ", 7),
        (5, 5),
        (True, 1),
        (np.float64(4.99), 4),
        (np.int64(6), 6),
        (10**20, 10**20),
    ],
    ids=repr,
)
def test_thickness_and_size_go_through_int(vo, events, given, expected):
    renderer = vo.VizObjectDraw(Colour("bbox"), given, given)

    assert type(renderer.border_thickness) is int and renderer.border_thickness == expected
    font_call = [e for e in events if e[0] == "init_font"]
    assert font_call == [("init_font", (), {"font_size": expected})]
    assert type(font_call[0][2]["font_size"]) is int


def test_text_size_is_truncated_and_passed_by_keyword_only(vo, events):
    vo.VizObjectDraw(Colour("bbox"), text_size=20.7)
    assert [e for e in events if e[0] == "init_font"] == [("init_font", (), {"font_size": 20})]


@pytest.mark.parametrize(
    "value, error",
    [
        (None, TypeError),
        ("2.5", ValueError),
        ("three", ValueError),
        ([1], TypeError),
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
    ],
    ids=repr,
)
@pytest.mark.parametrize("argument", ["bbox_thickness", "text_size"])
def test_unconvertible_numbers_fail_construction(vo, events, argument, value, error):
    with pytest.raises(error):
        vo.VizObjectDraw(Colour("bbox"), **{argument: value})
    # The conversion comes before the font is asked for, and nothing runs after it.
    assert [e[0] for e in events] == ["get_rgba_color"]


class ServiceFailure(Exception):
    pass


@pytest.mark.parametrize("service", ["get_rgba_color", "init_font"])
def test_service_errors_reach_the_caller_unchanged(vo, monkeypatch, service):
    failure = ServiceFailure(service)

    def fail(*args, **kwargs):
        raise failure

    monkeypatch.setattr(vo if service == "get_rgba_color" else vo.utils, service, fail)
    with pytest.raises(ServiceFailure) as caught:
        vo.VizObjectDraw((1, 2, 3))
    assert caught.value is failure


@pytest.mark.parametrize("bad", [0, "", "no such colour", (1, 2), (300, 0, 0)], ids=repr)
def test_real_palette_rejects_bad_border_colour(vo, bad):
    with pytest.raises((TypeError, ValueError)):
        vo.VizObjectDraw(bad)


def test_real_services_build_a_usable_renderer(vo):
    renderer = vo.VizObjectDraw("#ff0000", 2, 18)

    assert renderer.border_color == (255, 0, 0, 255)
    assert renderer.border_thickness == 2
    assert renderer.default_font.size == 18
    assert renderer.text_color == vo.get_rgba_color(vo.utils.DEFAULT_TXT_COLOR)


def test_init_returns_none_and_rewrites_the_attributes(vo, renderer):
    assert vo.VizObjectDraw.__init__(renderer, None, 4) is None
    assert renderer.border_color is vo.utils.DEFAULT_ROI_OUTLINE_COLOR
    assert renderer.border_thickness == 4


def test_constructor_arguments_by_keyword(vo, events):
    renderer = vo.VizObjectDraw(text_color=None, text_size=11, bbox_thickness=2, bbox_color=None)
    assert renderer.border_color is vo.utils.DEFAULT_ROI_OUTLINE_COLOR
    assert renderer.border_thickness == 2
    assert events == [("init_font", (), {"font_size": 11})]
    assert renderer.text_color is vo.utils.DEFAULT_LABEL_COLOR
