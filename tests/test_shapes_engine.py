"""The shapes engine (_shapes.Canvas): rasterising, blending, privacy, clipping and bad records."""

from __future__ import annotations

import os
import threading

import cv2
import numpy as np
import pytest

from lumra_sdk.visualize import _shapes

H, W = 90, 120
WHITE = (255, 255, 255)


def blank(value=100):
    return np.full((H, W, 3), value, np.uint8)


def drawn(add, frame=None):
    """The frame after one canvas with the shapes ``add`` describes has drawn on it."""
    canvas = _shapes.Canvas(H, W)
    add(canvas)
    frame = blank() if frame is None else frame
    canvas.draw(frame)
    return frame


def covered(frame, value=100):
    return (frame != value).any(axis=2)


def rle_counts(mask):
    """Run lengths of a mask, column-major and zeros first (a NumPy reference)."""
    flat = mask.reshape(-1, order="F").astype(bool)
    bounds = np.concatenate([[0], np.flatnonzero(flat[1:] != flat[:-1]) + 1, [flat.size]])
    counts = np.diff(bounds).tolist()
    return [0, *counts] if flat[0] else counts


def rle_text(counts):
    """COCO's compressed text form of run lengths (a reference encoder)."""
    out = []
    for i, c in enumerate(counts):
        x = c - counts[i - 2] if i > 2 else c
        more = True
        while more:
            ch = x & 0x1F
            x >>= 5
            more = not ((x == 0 and not ch & 0x10) or (x == -1 and ch & 0x10))
            out.append(chr((ch | 0x20 if more else ch) + 48))
    return "".join(out)


def expected_blend(frame, where, rgb, alpha8):
    """(colour * a + frame * (255 - a)) // 255 on the pixels ``where``."""
    out = frame.copy().astype(np.int32)
    bgr = np.array(rgb[::-1], np.int32)
    out[where] = (bgr * alpha8 + out[where] * (255 - alpha8)) // 255
    return out.astype(np.uint8)


POLYGONS = {
    "triangle": [[10, 10], [100, 20], [40, 80]],
    "concave": [[10, 10], [110, 10], [60, 40], [110, 80], [10, 80]],
    "self-crossing": [[10, 10], [110, 80], [110, 10], [10, 80]],
    "half outside": [[-50, -20], [90, 30], [20, 200]],
}


@pytest.mark.parametrize("points", POLYGONS.values(), ids=POLYGONS.keys())
def test_polygon_fill_matches_opencv_but_for_its_edge(points):
    frame = drawn(lambda c: c.polygon(np.array(points, float), WHITE, alpha=1.0, thickness=0))
    ours = covered(frame)
    reference = np.zeros((H, W), np.uint8)
    cv2.fillPoly(reference, [np.array(points, np.int32)], 1)
    kernel = np.ones((3, 3), np.uint8)
    # OpenCV also covers pixels its edges touch; inside and outside those, both agree.
    assert not (ours & ~cv2.dilate(reference, kernel).astype(bool)).any()
    inside = cv2.erode(reference, kernel, borderType=cv2.BORDER_CONSTANT, borderValue=0).astype(bool)
    assert not (inside & ~ours).any()
    assert ours.sum() > 0.9 * reference.sum()


@pytest.mark.parametrize("alpha", [0.0, 0.2, 0.5, 0.77, 1.0])
def test_mask_blend_is_exact(alpha):
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    mask = rng.random((H, W)) < 0.3
    color = (200, 30, 90, 255)
    out = drawn(lambda c: c.mask(mask, color, alpha=alpha), frame.copy())
    np.testing.assert_array_equal(out, expected_blend(frame, mask, color[:3], round(alpha * 255)))


def test_colour_alpha_multiplies_the_shape_alpha():
    mask = np.zeros((H, W), bool)
    mask[10:20, 10:20] = True
    out = drawn(lambda c: c.mask(mask, (0, 0, 255, 128), alpha=0.5))
    np.testing.assert_array_equal(out, expected_blend(blank(), mask, (0, 0, 255), 64))


@pytest.mark.parametrize(
    "origin, shown",
    [
        ((30, 20), (slice(20, 60), slice(30, 80))),
        ((-10, -5), (slice(0, 35), slice(0, 40))),  # clipped at the top-left
        ((100, 70), (slice(70, 90), slice(100, 120))),  # clipped at the bottom-right
        ((500, 20), (slice(0, 0), slice(0, 0))),  # wholly outside
    ],
    ids=["inside", "top-left", "bottom-right", "outside"],
)
def test_cropped_mask_lands_at_its_origin_clipped_to_the_frame(origin, shown):
    crop = np.ones((40, 50), np.uint8)
    out = drawn(lambda c: c.mask(crop, WHITE, alpha=1.0, origin=origin))
    expected = np.zeros((H, W), bool)
    expected[shown] = True
    np.testing.assert_array_equal(covered(out), expected)


def test_mask_outline_lies_inside_the_mask_and_is_opaque():
    mask = np.zeros((H, W), bool)
    mask[20:60, 30:90] = True
    out = drawn(lambda c: c.mask(mask, (0, 255, 0), alpha=0.0, outline=3, outline_color=(255, 0, 0)))
    ring = mask.copy()
    ring[23:57, 33:87] = False
    np.testing.assert_array_equal(covered(out), ring)
    assert tuple(out[20, 30]) == (0, 0, 255)


@pytest.mark.parametrize("seed", range(6))
def test_rle_compressed_and_uncompressed_draw_the_mask_they_encode(seed):
    rng = np.random.default_rng(seed)
    mask = rng.random((H, W)) < rng.uniform(0.05, 0.95)
    if seed == 0:
        mask[:] = False
        mask[0, 0] = True  # a mask that starts with a one: a first count of 0
    counts = rle_counts(mask)
    reference = drawn(lambda c: c.mask(mask, WHITE, alpha=1.0))
    for form in (counts, rle_text(counts), rle_text(counts).encode()):
        np.testing.assert_array_equal(drawn(lambda c, f=form: c.rle(f, (H, W), WHITE, alpha=1.0)), reference)
    ys, xs = np.nonzero(mask)
    assert _shapes.rle_box(counts, (H, W)) == (
        xs.min(),
        ys.min(),
        xs.max() - xs.min() + 1,
        ys.max() - ys.min() + 1,
    )


def test_polyline_and_oriented_box_cover_their_edges_only():
    out = drawn(lambda c: c.rotated_box(60, 45, 60, 30, 0, WHITE, thickness=2))
    assert covered(out)[30, 60] and covered(out)[45, 30]  # top edge, left edge
    assert not covered(out)[45, 60]  # not filled
    corners = np.array([[30, 30], [90, 30], [90, 60], [30, 60]], float)
    np.testing.assert_array_equal(drawn(lambda c: c.oriented_box(corners, WHITE)), out)


def outline_reference(corners, thickness):
    """Pixels of a closed outline ``thickness`` wide, from the geometry alone.

    A pixel is covered when its centre lies within thickness/2 of an edge and
    between its ends (a band along each edge), or, past 2 px, within
    thickness/2 of a corner (round joins). Returns the pixels surely covered
    and those whose centre lies on a boundary, where either answer is right.
    """
    half = max(thickness, 1.0) / 2
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
    eps = 1e-6
    sure = np.zeros((H, W), bool)
    edge = np.zeros((H, W), bool)
    pts = np.asarray(corners, np.float64)
    for a, b in zip(pts, np.roll(pts, -1, axis=0)):
        d = b - a
        length = np.hypot(*d)
        if length == 0:
            continue
        ux, uy = d / length
        along = (xs - a[0]) * ux + (ys - a[1]) * uy
        across = np.abs((xs - a[0]) * uy - (ys - a[1]) * ux)
        inside = (across < half - eps) & (along > eps) & (along < length - eps)
        near = (across < half + eps) & (along > -eps) & (along < length + eps)
        sure |= inside
        edge |= near & ~inside
    if half > 1:
        for x, y in pts:
            dist = np.hypot(xs - x, ys - y)
            sure |= dist < half - eps
            edge |= np.abs(dist - half) <= eps
    return sure, edge & ~sure


OUTLINES = {
    **{
        f"{angle} deg, {t} px": (60.3, 44.6, 70.0, 38.5, angle, t)
        for angle in (0, 7.5, 30, 45, 89, 90, 123.4, 171)
        for t in (1, 2, 5)
    },
    "a corner in each frame corner": (60, 45, 130, 100, 0, 2),
    "clipped at the left and top": (5.5, 3.2, 40, 25, 20, 3),
    "clipped at the right and bottom": (115.2, 88.7, 40, 25, 200, 4),
    "around the whole frame": (60, 45, 400, 300, 10, 6),
    "far outside": (-5000, 3000, 80, 40, 33, 2),
    "flat (no height)": (60, 45, 50, 0, 25, 2),
    "thinner than a pixel": (60, 45, 50, 30, 60, 0.4),
}


@pytest.mark.parametrize("box", OUTLINES.values(), ids=OUTLINES.keys())
def test_oriented_box_outline_covers_the_band_along_its_edges(box):
    cx, cy, w, h, angle, thickness = box
    out = drawn(lambda c: c.rotated_box(cx, cy, w, h, angle, WHITE, thickness=thickness))
    rad = np.radians(angle)
    u, v = np.array([np.cos(rad), np.sin(rad)]), np.array([-np.sin(rad), np.cos(rad)])
    corners = [
        np.array([cx, cy]) + sx * w / 2 * u + sy * h / 2 * v
        for sx, sy in ((-1, -1), (1, -1), (1, 1), (-1, 1))
    ]
    sure, either = outline_reference(corners, thickness)
    ours = covered(out)
    assert not (sure & ~ours).any(), "pixels of the outline left out"
    assert not (ours & ~(sure | either)).any(), "pixels beyond the outline drawn"


def test_translucent_outline_blends_each_pixel_once():
    # The sides overlap at the corners: a pixel blended twice there would be darker.
    corners = np.array([[20.3, 15.1], [100.7, 30.2], [85.2, 80.4], [12.6, 60.9]])
    out = drawn(lambda c: c.oriented_box(corners, (255, 255, 255, 128), thickness=5))
    expected = expected_blend(blank(), covered(out), WHITE, 128)
    np.testing.assert_array_equal(out, expected)


def test_outlines_drawn_again_and_on_threads_come_out_the_same():
    canvas = _shapes.Canvas(H, W)
    for i in range(40):
        canvas.rotated_box(10 + 2.5 * i, 20 + i, 30, 12, 9 * i, (255, 6 * i, 0), thickness=1 + i % 4)
    first = blank()
    canvas.draw(first)
    frames = [blank() for _ in range(4)]
    threads = [threading.Thread(target=canvas.draw, args=(f,)) for f in frames]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in frames:
        np.testing.assert_array_equal(f, first)


def test_keypoints_hide_points_and_edges_under_the_threshold():
    points = np.array([[20, 20, 0.9], [100, 20, 0.9], [60, 70, 0.1]])
    edges = [(0, 1), (1, 2)]
    colors = [(255, 0, 0), (0, 0, 255)]
    out = drawn(lambda c: c.keypoints(points, WHITE, edges=edges, threshold=0.5, edge_colors=colors))
    assert tuple(out[20, 60]) == (0, 0, 255)  # edge 0 in its own colour (BGR)
    assert tuple(out[20, 20]) == (255, 255, 255)  # a point
    assert not covered(out)[70, 60] and not covered(out)[45, 80]  # point 2 and edge 1 hidden


def test_default_skeleton_is_cocos():
    assert len(_shapes.COCO_SKELETON) == 19
    assert max(max(e) for e in _shapes.COCO_SKELETON) == 16


def test_pixelate_fills_each_cell_with_its_mean():
    rng = np.random.default_rng(5)
    frame = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    out = drawn(lambda c: c.pixelate((0, 0, W, H), block=10), frame.copy())
    cells = frame.reshape(H // 10, 10, W // 10, 10, 3).astype(np.float64).mean(axis=(1, 3))
    expected = np.floor(cells + 0.5).astype(np.uint8).repeat(10, 0).repeat(10, 1)
    np.testing.assert_array_equal(out, expected)


# 15 and below sum in 16 bits, larger kernels in 32.
@pytest.mark.parametrize("kernel", [9, 15, 31], ids=["k9", "k15", "k31"])
def test_blur_is_the_box_mean_away_from_the_frame_edge(kernel):
    rng = np.random.default_rng(6)
    frame = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    out = drawn(lambda c: c.blur((20, 20, 100, 70), kernel=kernel), frame.copy())
    reference = cv2.blur(frame, (kernel, kernel))
    np.testing.assert_array_equal(out[20:70, 20:100], reference[20:70, 20:100])
    np.testing.assert_array_equal(out[:20], frame[:20])  # outside the region: untouched


@pytest.mark.parametrize(
    "regions",
    [
        [("blur", (10, 10, 80, 60), 9), ("blur", (40, 30, 110, 85), 21)],
        # A wide kernel's sums across fill scratch rows that a narrow kernel's after it reads as zeros.
        [("blur", (0, 0, 60, 45), 15), ("blur", (60, 45, 120, 90), 3), ("blur", (70, 0, 120, 40), 5)],
        [
            ("pixelate", (0, 0, 70, 50), 8),
            ("blur", (30, 20, 100, 80), 15),
            ("pixelate", (20, 10, 120, 90), 5),
        ],
    ],
    ids=["blur-over-blur", "wide-then-narrow", "pixelate-blur-pixelate"],
)
def test_overlapping_privacy_regions_apply_one_after_the_other(regions):
    rng = np.random.default_rng(8)
    assert_regions_apply_in_order(rng.integers(0, 256, (H, W, 3), dtype=np.uint8), regions, drawn)


def assert_regions_apply_in_order(frame, regions, draw):
    """Blurring and pixelating regions on one canvas equals applying them one after another."""

    def add(c, kind, box, size):
        if kind == "blur":
            c.blur(box, kernel=size)
        else:
            c.pixelate(box, block=size)

    expected = frame.copy()
    for region in regions:
        expected = draw(lambda c, region=region: add(c, *region), expected)
    together = draw(lambda c: [add(c, *region) for region in regions], frame.copy())
    np.testing.assert_array_equal(together, expected)


def test_privacy_comes_before_every_shape_whatever_the_order_added():
    rng = np.random.default_rng(7)
    frame = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    square = np.array([[30, 30], [60, 30], [60, 60], [30, 60]], float)

    def add(c):
        c.polygon(square, (0, 255, 0), alpha=1.0, thickness=0)
        c.pixelate((0, 0, W, H), block=8)

    out = drawn(add, frame.copy())
    assert (out[30:60, 30:60] == (0, 255, 0)).all()


# Frames and regions large enough that the engine cuts them into bands of rows for its threads.
BIG_H, BIG_W = 540, 720


def big_frame(seed):
    return np.random.default_rng(seed).integers(0, 256, (BIG_H, BIG_W, 3), dtype=np.uint8)


def drawn_big(add, frame):
    canvas = _shapes.Canvas(BIG_H, BIG_W)
    add(canvas)
    canvas.draw(frame)
    return frame


@pytest.mark.parametrize("kernel", [15, 31], ids=["k15", "k31"])
def test_blur_cut_into_bands_reads_every_band_as_it_was(kernel):
    # A band that read its neighbour's rows after that neighbour blurred them would blur them
    # twice: far from the mean of the noise around, and from OpenCV's.
    frame = big_frame(10)
    out = drawn_big(lambda c: c.blur((20, 20, BIG_W - 20, BIG_H - 20), kernel=kernel), frame.copy())
    reference = cv2.blur(frame, (kernel, kernel))
    inside = (slice(20, BIG_H - 20), slice(20, BIG_W - 20))
    np.testing.assert_array_equal(out[inside], reference[inside])
    np.testing.assert_array_equal(out[:20], frame[:20])


def blur_reference(frame, box, kernel):
    """The box's pixels become the mean of the square of side kernel // 2 * 2 + 1 around them, the
    pixels outside the frame left out, rounded half up (window sums from an integral image)."""
    h, w = frame.shape[:2]
    r = kernel // 2
    x0, y0, x1, y1 = box
    integral = np.zeros((h + 1, w + 1, 3), np.int64)
    integral[1:, 1:] = frame.astype(np.int64).cumsum(0).cumsum(1)
    ys, xs = np.arange(y0, y1), np.arange(x0, x1)
    top, bottom = np.maximum(0, ys - r), np.minimum(h, ys + r + 1)
    left, right = np.maximum(0, xs - r), np.minimum(w, xs + r + 1)
    below, above = integral[bottom], integral[top]
    sums = below[:, right] - above[:, right] - below[:, left] + above[:, left]
    pixels = ((bottom - top)[:, None] * (right - left)[None, :])[..., None]
    out = frame.copy()
    out[y0:y1, x0:x1] = (sums + pixels // 2) // pixels
    return out


BLURS_AT_THE_EDGE = {
    # Windows cut by the frame's edges and corners average the pixels they keep.
    "k15-whole-frame": ((BIG_H, BIG_W), (0, 0, BIG_W, BIG_H), 15),
    "k9-bottom-right": ((BIG_H, BIG_W), (500, 300, BIG_W, BIG_H), 9),
    # An even kernel is the odd one above it; a window of 5 x 3 pixels has a mean ending in .5.
    "k4-top-left": ((H, W), (0, 0, 50, 40), 4),
    # Sums of 32 bits, and windows of thousands of pixels whose means a float rounds wrongly.
    "k61-left-right": ((BIG_H, BIG_W), (0, 100, BIG_W, 300), 61),
    "k127-whole-frame": ((H, W), (0, 0, W, H), 127),
    # A frame narrower than the window: every column is cut on both sides.
    "k15-narrow-frame": ((40, 9), (0, 0, 9, 40), 15),
}


@pytest.mark.parametrize("shape, box, kernel", BLURS_AT_THE_EDGE.values(), ids=BLURS_AT_THE_EDGE.keys())
def test_blur_at_the_frame_edge_is_the_mean_of_the_pixels_in_the_frame(shape, box, kernel):
    frame = np.random.default_rng(15).integers(0, 256, (*shape, 3), dtype=np.uint8)
    canvas = _shapes.Canvas(*shape)
    canvas.blur(box, kernel=kernel)
    out = frame.copy()
    canvas.draw(out)
    np.testing.assert_array_equal(out, blur_reference(frame, box, kernel))


def test_blurred_mask_takes_the_means_on_its_pixels_only():
    # A ring: rows of two spans, and rows of one that does not reach across the ring's box.
    frame = big_frame(18)
    yy, xx = np.mgrid[:BIG_H, :BIG_W]
    distance = np.hypot(yy - 200, xx - 300)
    mask = (distance < 150) & (distance > 80)
    out = drawn_big(lambda c: c.blur(mask, kernel=15), frame.copy())
    expected = blur_reference(frame, (150, 50, 451, 351), 15)
    np.testing.assert_array_equal(out[mask], expected[mask])
    np.testing.assert_array_equal(out[~mask], frame[~mask])


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
def test_privacy_on_one_core_gives_the_pixels_of_many():
    """The threads a frame's privacy regions are shared out over change no pixel (draw counts the cores
    its thread may use each time)."""
    frame = big_frame(16)
    canvas = _shapes.Canvas(BIG_H, BIG_W)
    for box, kernel in [((0, 0, 500, 400), 15), ((100, 50, 720, 540), 31), ((0, 200, 720, 260), 4)]:
        canvas.blur(box, kernel=kernel)
    canvas.pixelate((300, 100, 650, 500), block=12)
    canvas.blur((20, 20, 700, 520), kernel=9)
    many = frame.copy()
    canvas.draw(many)
    cores = os.sched_getaffinity(0)
    if len(cores) < 2:
        pytest.skip("one core: nothing to compare")
    one = frame.copy()
    os.sched_setaffinity(0, {min(cores)})
    try:
        canvas.draw(one)
    finally:
        os.sched_setaffinity(0, cores)
    np.testing.assert_array_equal(one, many)


@pytest.mark.parametrize("block", [10, 20], ids=["b10", "b20"])
def test_pixelate_cut_into_bands_fills_each_cell_with_its_mean(block):
    frame = big_frame(11)
    out = drawn_big(lambda c: c.pixelate((0, 0, BIG_W, BIG_H), block=block), frame.copy())
    cells = (
        frame.reshape(BIG_H // block, block, BIG_W // block, block, 3).astype(np.float64).mean(axis=(1, 3))
    )
    expected = np.floor(cells + 0.5).astype(np.uint8).repeat(block, 0).repeat(block, 1)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    "regions",
    [
        # The pixelation waits for the blur it overlaps; the last blur overlaps neither.
        [
            ("blur", (0, 0, 500, 400), 15),
            ("pixelate", (300, 200, 720, 540), 12),
            ("blur", (600, 0, 720, 150), 9),
        ],
        # None overlaps another: all bands at once.
        [
            ("blur", (0, 0, 340, 540), 15),
            ("pixelate", (360, 0, 720, 264), 12),
            ("blur", (360, 290, 720, 540), 31),
        ],
        # A chain: each waits for the one before.
        [
            ("blur", (0, 0, 600, 450), 15),
            ("blur", (100, 80, 720, 540), 15),
            ("pixelate", (50, 50, 650, 500), 8),
        ],
    ],
    ids=["mixed", "apart", "chain"],
)
def test_big_privacy_regions_together_apply_one_after_the_other(regions):
    assert_regions_apply_in_order(big_frame(12), regions, drawn_big)


def random_privacy_regions(rng, count):
    """Boxes of every size across the big frame, blurred or pixelated, most of them overlapping others."""
    regions = []
    for _ in range(count):
        x0, y0 = int(rng.integers(0, BIG_W - 20)), int(rng.integers(0, BIG_H - 20))
        x1, y1 = (
            int(rng.integers(x0 + 1, min(BIG_W, x0 + 400) + 1)),
            int(rng.integers(y0 + 1, min(BIG_H, y0 + 300) + 1)),
        )
        if rng.random() < 0.7:
            regions.append(("blur", (x0, y0, x1, y1), int(rng.choice([3, 4, 9, 15, 31]))))
        else:
            regions.append(("pixelate", (x0, y0, x1, y1), int(rng.integers(2, 40))))
    return regions


@pytest.mark.parametrize("seed", range(4))
def test_many_privacy_regions_cut_into_bands_apply_one_after_the_other(seed):
    # Each band waits only for the bands before it whose pixels it touches: a band that started too
    # early, or copied its neighbours' rows too late, reads pixels of the wrong age.
    rng = np.random.default_rng(100 + seed)
    assert_regions_apply_in_order(big_frame(17 + seed), random_privacy_regions(rng, 16), drawn_big)


def test_big_translucent_shapes_blend_in_the_order_added():
    # Blending shares the rows out in bands; within each row the shapes keep their order.
    frame = big_frame(13)
    rng = np.random.default_rng(14)
    masks = [rng.random((BIG_H, BIG_W)) < 0.5 for _ in range(3)]
    colours = [(230, 25, 75), (60, 180, 75), (0, 130, 200)]
    expected = frame.copy()
    for mask, colour in zip(masks, colours):
        expected = drawn_big(lambda c, mask=mask, colour=colour: c.mask(mask, colour, alpha=0.4), expected)
    together = drawn_big(
        lambda c: [c.mask(mask, colour, alpha=0.4) for mask, colour in zip(masks, colours)], frame.copy()
    )
    np.testing.assert_array_equal(together, expected)


BAD_RECORDS = {
    "polygon of two points": lambda c: c.polygon([[0, 0], [5, 5]], WHITE),
    "NaN polygon": lambda c: c.polygon([[0, 0], [5, np.nan], [9, 9]], WHITE),
    "mask of the wrong size": lambda c: c.mask(np.ones((H, W + 1), bool), WHITE),
    "RLE past the frame": lambda c: c.rle([0, H * W + 1], (H, W), WHITE),
    "RLE of another size": lambda c: c.rle([H * W], (H + 1, W), WHITE),
    "RLE bad character": lambda c: c.rle("0\x7f", (H, W), WHITE),
    "RLE negative run": lambda c: c.rle([5, -1], (H, W), WHITE),
    "RLE number too long": lambda c: c.rle("o" * 20, (H, W), WHITE),
    "NaN keypoints": lambda c: c.keypoints(np.full((17, 3), np.nan), WHITE),
    "edge beyond the keypoints": lambda c: c.keypoints(np.ones((3, 2)), WHITE, edges=[(0, 3)]),
    "colour out of range": lambda c: c.mask(np.ones((H, W), bool), (0, 0, 256)),
    "alpha above one": lambda c: c.mask(np.ones((H, W), bool), WHITE, alpha=1.5),
    "oriented box of three corners": lambda c: c.oriented_box([[0, 0], [5, 0], [5, 5]], WHITE),
    "coordinate beyond any frame": lambda c: c.polygon([[0, 0], [1e30, 0], [0, 5]], WHITE),
}


@pytest.mark.parametrize("add", BAD_RECORDS.values(), ids=BAD_RECORDS.keys())
def test_bad_record_raises_and_adds_nothing(add):
    canvas = _shapes.Canvas(H, W)
    canvas.polygon([[10, 10], [20, 10], [15, 20]], WHITE, alpha=1.0)
    before = len(canvas)
    with pytest.raises(ValueError):
        add(canvas)
    assert len(canvas) == before


def test_huge_coordinates_cost_what_the_frame_holds():
    # A polygon reaching far outside is clipped first: this returns at once and
    # covers exactly the frame.
    out = drawn(lambda c: c.polygon([[-1e7, -1e7], [1e7, -1e7], [1e7, 1e7], [-1e7, 1e7]], WHITE, alpha=1.0))
    assert covered(out).all()


def test_frame_must_match_the_canvas():
    canvas = _shapes.Canvas(H, W)
    with pytest.raises(ValueError):
        canvas.draw(np.zeros((H, W + 1, 3), np.uint8))
    with pytest.raises(ValueError):
        canvas.draw(np.zeros((H, W * 2, 3), np.uint8)[:, ::2])


def test_draw_releases_the_gil():
    canvas = _shapes.Canvas(2160, 3840)
    for _ in range(4):
        canvas.blur((0, 0, 3840, 2160), kernel=61)
    frame = np.zeros((2160, 3840, 3), np.uint8)
    inside, done = threading.Event(), threading.Event()

    def work():
        inside.set()
        canvas.draw(frame)
        done.set()

    thread = threading.Thread(target=work)
    thread.start()
    inside.wait()
    spins = 0
    while not done.is_set():
        spins += 1
    thread.join()
    assert spins > 1000  # the main thread ran while the other drew


def test_shapes_cannot_change_while_another_thread_draws():
    canvas = _shapes.Canvas(2160, 3840)
    for _ in range(4):
        canvas.blur((0, 0, 3840, 2160), kernel=61)
    frame = np.zeros((2160, 3840, 3), np.uint8)
    thread = threading.Thread(target=canvas.draw, args=(frame,))
    thread.start()
    refused = False
    while thread.is_alive() and not refused:
        try:
            canvas.polygon([[0, 0], [5, 0], [0, 5]], WHITE)
        except RuntimeError:
            refused = True
    thread.join()
    assert refused
