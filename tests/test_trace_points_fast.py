"""Trace points of plain numbers, computed without Python arithmetic.

A trace that is an exact list or tuple of exact lists or tuples of floats and
ints (ints below 2**53 in magnitude), with a plain image size and reference
position, is mapped in C doubles and C integers. That must be invisible: the
same points (values and types) and the same errors as the general code, which
any other input takes. Handing the same trace over as an iterator takes the
general code, so each case is run both ways; both are also held against the
mapping written out in Python.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from renderer_reference import trace_to_pts as python_mapping

IMG = [640, 480]


def outcome(call):
    """The points with the type of every value, or the error."""
    try:
        pts = call()
    except Exception as error:  # noqa: BLE001 (the error itself is compared)
        return type(error), str(error)
    assert type(pts) is list
    return [tuple((v, type(v)) for v in point) for point in pts]


def assert_same_as_general(vo, trace, img_sz, ref_pos):
    plain = outcome(lambda: vo.trace_to_pts(trace, img_sz, ref_pos))
    general = outcome(lambda: vo.trace_to_pts(iter(trace), img_sz, ref_pos))
    python = outcome(lambda: python_mapping(trace, img_sz, ref_pos))
    assert plain == general == python, (trace, img_sz, ref_pos)
    return plain


BIG = 2**53
LIMIT = 2.0**63

# (trace, img_sz, ref_pos)
CASES = {
    "floats": ([[10.7, 20.2, 100.9, 50.5], (0.5, 0.5, 300.25, 7.75)], IMG, (0.5, 0.5)),
    "normalised": ([(0.1, 0.2, 0.3, 0.4), [0.5, 0.5, 0.25, 0.5]], IMG, (0.5, 0.5)),
    "ints-with-float-ref": ([(10, 10, 5, 5), [-10, 0, 5, 4]], IMG, (0.5, 0.5)),
    "ints-with-int-ref": ([(10, 20, 30, 40), (-7, 3, 9, 11)], IMG, (0, 1)),
    "ints-normalised-as-ints": ([(3, 2, 0, 0), (5, -4, -3, 0)], IMG, (1, 1)),
    "ints-normalised-float-size": ([(3, 2, 0, 0)], (640.0, 480), (1, 1)),
    "mixed-per-value": ([(10, 20.5, 3, 4.25), (0.25, 1, 0.5, 0), (7, 8, 0.5, 2)], IMG, (0.25, 1)),
    "ref-as-list-longer": ([(10, 20, 30, 40)], IMG, [0.5, 1.0, "ignored"]),
    "size-as-tuple": ([(0.5, 0.5, 0.5, 0.5)], (1920, 1080), (0.5, 0.5)),
    "size-zero": ([(0.5, 0.5, 0.5, 0.5)], [0, 0], (0.5, 0.5)),
    "width-exactly-one": ([(0, 0, 1.0, 0.5), (0.5, 0.5, 0.5, 1)], IMG, (0.5, 0.5)),
    "negative-zero": ([(-0.0, -0.4, 0.0, 0.0), (-0.9, -0.0, 1.0, 1.0)], IMG, (0.5, 0.5)),
    "truncation-toward-zero": ([(-12.5, -7.5, 1.0, 1.0), (159.99, -0.999, 2, 2)], IMG, (0, 0)),
    # x + w * r rounds the product before the sum: a fused multiply-add gives 0 here
    "product-rounded-before-sum": ([(-2.0, -6.0, 10.0, 10.0)], IMG, (0.3, 0.7)),
    "ints-at-the-exact-limit": ([(BIG - 1, -(BIG - 1), 2, 2)], IMG, (0, 0)),
    "ints-past-the-exact-limit": ([(BIG, 0, 2, 2), (0, -BIG - 1, 2, 2)], IMG, (0.5, 0.5)),
    "int-sum-past-the-limit": ([(BIG - 1, 0, 2, 2)], IMG, (1, 1)),
    "int-product-past-the-limit": ([(0, 0, 2**40, 2**40)], IMG, (2**20, 3)),
    "int-product-past-long-long": ([(0, 0, 2**62, 5)], IMG, (2**62, 1)),
    "huge-ints": ([(2**70, -(2**90), 5, 5)], IMG, (0.5, 0.5)),
    "floats-near-2**63": ([(LIMIT - 1024, -(LIMIT - 1024), 2.0, 2.0)], IMG, (0.0, 0.0)),
    "floats-at-2**63": ([(LIMIT, -LIMIT, 2.0, 2.0)], IMG, (0.0, 0.0)),
    "huge-floats": ([(1e300, -1e300, 2.0, 2.0)], IMG, (0.5, 0.5)),
    "normalised-product-overflows-to-big": ([(1e300, 1e300, 0.5, 0.5)], IMG, (0.5, 0.5)),
    "normalised-far-outside": ([(300, 200, 0.5, 0.5)], IMG, (0.5, 0.5)),
    "big-image-size": ([(0.5, 0.5, 0.5, 0.5)], (2**52, 2**60), (0.5, 0.5)),
    "nan-x": ([(0, 0, 2, 2), (math.nan, 0.0, 5.0, 5.0)], IMG, (0.5, 0.5)),
    "nan-width-counts-as-pixels": ([(0.0, 0.0, math.nan, 0.5)], IMG, (0.5, 0.5)),
    "nan-ref": ([(1.0, 2.0, 3.0, 4.0)], IMG, (math.nan, 0.5)),
    "inf-y": ([(0.0, math.inf, 5.0, 5.0)], IMG, (0.5, 0.5)),
    "minus-inf-width": ([(0.1, 0.2, -math.inf, 0.3)], IMG, (0.5, 0.5)),
    "inf-times-zero": ([(0.0, 0.0, math.inf, 2.0)], IMG, (0, 0.5)),
    "inf-size-normalised": ([(0.5, 0.5, 0.1, 0.1)], (math.inf, 480), (0.5, 0.5)),
    "inf-size-pixels": ([(10, 10, 5, 5)], (math.inf, math.nan), (0.5, 0.5)),
    "text-size-pixels": ([(10, 10, 5, 5)], ("w", "h"), (0.5, 0.5)),
    "text-size-normalised": ([(0.5, 0.5, 0.5, 0.5)], ("w", "h"), (0.5, 0.5)),
    "bools": ([(True, False, 3, 4), (0.5, 0.5, False, True)], IMG, (0.5, 0.5)),
    "bool-ref": ([(10, 20, 30, 40)], IMG, (True, False)),
    "numpy-values": ([(np.float64(10.5), 2, np.int64(3), 4.0)], IMG, (0.5, 0.5)),
    "numpy-ref-and-size": ([(10.5, 2, 3, 4.0)], (np.int64(64), 48), (np.float32(0.5), 0.5)),
    "float-subclass": ([(type("F", (float,), {})(1.5), 2.0, 3.0, 4.0)], IMG, (0.5, 0.5)),
    "short-box-after-good": ([(0, 0, 2, 2), (1, 2, 3)], IMG, (0.5, 0.5)),
    "long-box": ([(0.1, 0.2, 0.3, 0.4, 0.5)], IMG, (0.5, 0.5)),
    "box-of-text": ([(0, 0, 2, 2), ("a", 0, 2, 2)], IMG, (0.5, 0.5)),
    "none-box": ([(0, 0, 2, 2), None], IMG, (0.5, 0.5)),
    "short-ref": ([(0, 0, 2, 2)], IMG, (0.5,)),
    "ref-of-text": ([(0, 0, 2, 2)], IMG, ("a", 0.5)),
    "ref-none-empty-trace": ([], IMG, None),
    "size-of-three": ([(0, 0, 2, 2)], (640, 480, 3), (0.5, 0.5)),
    "size-of-three-empty-trace": ([], (640, 480, 3), (0.5, 0.5)),
    "empty": ([], IMG, (0.5, 0.5)),
}


@pytest.mark.parametrize("trace, img_sz, ref_pos", list(CASES.values()), ids=list(CASES))
@pytest.mark.parametrize("container", [list, tuple], ids=["list", "tuple"])
def test_plain_traces_map_as_the_general_code_maps_them(vo, container, trace, img_sz, ref_pos):
    assert_same_as_general(vo, container(trace), img_sz, ref_pos)


def test_errors_are_those_of_python(vo):
    assert assert_same_as_general(vo, *CASES["nan-x"])[0] is ValueError
    assert assert_same_as_general(vo, *CASES["inf-y"])[0] is OverflowError
    assert assert_same_as_general(vo, *CASES["short-box-after-good"])[0] is ValueError
    assert assert_same_as_general(vo, *CASES["short-ref"])[0] is IndexError
    assert assert_same_as_general(vo, *CASES["product-rounded-before-sum"]) == [((1, int), (1, int))]


def random_box(rng, w, h):
    kind = rng.integers(0, 6)
    if kind == 0:  # pixels as floats, jittering
        return [float(rng.uniform(-50, w + 50)), float(rng.uniform(-50, h + 50)), float(rng.uniform(1, 300)),
                float(rng.uniform(1, 300))]  # fmt: skip
    if kind == 1:  # normalised
        return [float(v) for v in rng.uniform(-0.2, 1.2, 2)] + [float(v) for v in rng.uniform(-0.5, 0.999, 2)]
    if kind == 2:  # pixels as ints
        return [int(v) for v in rng.integers(-w, 2 * w, 2)] + [int(v) for v in rng.integers(-3, 300, 2)]
    if kind == 3:  # one value past the exact range now and then
        return [int(rng.integers(-5000, 5000)), float(rng.normal(0, 300)), float(rng.uniform(0, 3)),
                int(rng.choice([7, 0, 2**53, -(2**60)]))]  # fmt: skip
    if kind == 4:  # values of every size
        return [float(rng.choice([1.0, -1.0])) * 10.0 ** float(rng.uniform(-5, 25)) for _ in range(4)]
    return [0.5 * int(rng.integers(-4000, 4000)) for _ in range(4)]  # halves: truncation edges


REF_POSITIONS = [(0.5, 0.5), (0, 0), (1, 1), (0.3, 0.7), (0, 1), (-1, 3), [0.25, 2.5]]
SIZES = [IMG, (1920, 1080), (1, 1), (0, 0), (7.5, 3)]


@pytest.mark.parametrize("seed", range(6))
def test_random_traces_map_as_the_general_code_maps_them(vo, seed):
    rng = np.random.default_rng(seed)
    for _ in range(150):
        size = SIZES[int(rng.integers(0, len(SIZES)))]
        ref_pos = REF_POSITIONS[int(rng.integers(0, len(REF_POSITIONS)))]
        trace = [random_box(rng, 1280, 720) for _ in range(int(rng.integers(0, 40)))]
        trace = [tuple(box) if rng.random() < 0.3 else box for box in trace]
        assert_same_as_general(vo, trace, size, ref_pos)


def test_plain_trace_is_mapped_afresh_each_call(vo):
    trace = [[1.5, 2.5, 10.0, 10.0]]
    first = vo.trace_to_pts(trace, IMG)
    trace[0][0] = 100.5
    second = vo.trace_to_pts(trace, IMG)
    assert first == [(6, 7)] and second == [(105, 7)]
    assert first is not second
