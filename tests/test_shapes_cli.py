"""lumra-viz draws objects as what they are: segments, masks, keypoints, oriented boxes; blur."""

from __future__ import annotations

import json

import cv2
import numpy as np
import pytest
from cli_files import GREY, SIZE, numbered, palette_bgr, pixel, write_frames, write_text
from test_shapes_engine import rle_counts, rle_text

from lumra_sdk.visualize.palette import PALETTE

W, H = SIZE
# A blob well inside the 160x120 test frame, away from where labels go (top-left of boxes).
BLOB = np.zeros((H, W), bool)
BLOB[50:90, 60:110] = True
INSIDE = (72, 62)  # x, y: inside the blob, away from its edge, its box and its trace


def tinted(value: tuple[int, int, int], color_index: int, alpha: float = 0.5) -> tuple[int, int, int]:
    """The background pixel under a mask of palette colour ``color_index``."""
    rgb = PALETTE[color_index % len(PALETTE)][:3]
    a = round(alpha * 255)
    return tuple((c * a + v * (255 - a)) // 255 for c, v in zip(rgb[::-1], value))


def image_of(tmp_path, name="out.png"):
    return cv2.imread(str(tmp_path / name))


def test_yolo_segment_is_filled_and_outlined(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(1))
    ring = "0.375 0.4167 0.6875 0.4167 0.6875 0.75 0.375 0.75"  # the blob's corners, normalised
    write_text(tmp_path / "labels" / "000001.txt", f"3 {ring} 0.5 0.6\n")  # 5 points: a segment
    status, out, err = cli("detections", "img1", "labels", "-o", "out.png", "--no-labels")
    assert status == 0, err
    assert pixel(image_of(tmp_path), *INSIDE) == tinted((GREY,) * 3, 3)
    status, _, err = cli("detections", "img1", "labels", "-o", "off.png", "--no-labels", "--no-masks")
    assert status == 0, err
    assert pixel(image_of(tmp_path, "off.png"), *INSIDE) == (GREY,) * 3


def test_yolo_pose_draws_keypoints_and_oriented_box_its_corners(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(1))
    # A box with 17 keypoints, all at one spot but the last out of sight, and a diamond.
    keypoints = " ".join(["0.53125 0.5833 2"] * 16 + ["0 0 0"])
    write_text(
        tmp_path / "labels" / "000001.txt",
        f"2 0.5 0.5 0.5 0.5 {keypoints}\n",
    )
    status, _, err = cli("detections", "img1", "labels", "-o", "pose.png", "--no-labels")
    assert status == 0, err
    assert pixel(image_of(tmp_path, "pose.png"), 85, 70) == palette_bgr(2)
    write_text(tmp_path / "obb" / "000001.txt", "4 0.25 0.5 0.375 0.25 0.5 0.5 0.375 0.75\n")
    status, _, err = cli("detections", "img1", "obb", "-o", "obb.png", "--no-labels", "--thickness", "1")
    assert status == 0, err
    image = image_of(tmp_path, "obb.png")
    assert pixel(image, 50, 45) == palette_bgr(4)  # on the diamond's upper-left side
    assert pixel(image, 60, 60) == (GREY,) * 3  # not filled


@pytest.mark.parametrize("form", ["polygon", "rle text", "rle counts"])
def test_coco_segmentation_is_drawn_as_its_mask(cli, tmp_path, form):
    write_frames(tmp_path / "img1", numbered(1))
    counts = rle_counts(BLOB)
    segmentation = {
        "polygon": [[60, 50, 109, 50, 109, 89, 60, 89]],
        "rle text": {"size": [H, W], "counts": rle_text(counts)},
        "rle counts": {"size": [H, W], "counts": counts},
    }[form]
    det = {
        "image_id": 1,
        "category_id": 5,
        "bbox": [60, 50, 50, 40],
        "score": 0.9,
        "segmentation": segmentation,
    }
    write_text(tmp_path / "dets.json", json.dumps([det]))
    status, _, err = cli("detections", "img1", "dets.json", "-o", "out.png", "--no-labels")
    assert status == 0, err
    assert pixel(image_of(tmp_path), *INSIDE) == tinted((GREY,) * 3, 5)


def test_coco_keypoints_follow_the_categories_skeleton(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(1))
    annotations = {
        "images": [{"id": 1, "file_name": "000001.png"}],
        "categories": [{"id": 1, "name": "arm", "keypoints": ["a", "b", "c"], "skeleton": [[1, 2]]}],
    }
    det = {
        "image_id": 1,
        "category_id": 1,
        "bbox": [20, 20, 120, 80],
        "score": 0.9,
        "keypoints": [40, 60, 2, 120, 60, 2, 80, 100, 0],
    }
    write_text(tmp_path / "ann.json", json.dumps(annotations))
    write_text(tmp_path / "dets.json", json.dumps([det]))
    status, _, err = cli("detections", "img1", "dets.json", "--annotations", "ann.json", "-o", "out.png")
    assert status == 0, err
    image = image_of(tmp_path)
    assert pixel(image, 80, 60) == palette_bgr(1)  # on the one edge of the skeleton
    assert pixel(image, 100, 80) == (GREY,) * 3  # no edge to the point out of sight


def test_mots_masks_take_their_tracks_colour(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(2))
    text = rle_text(rle_counts(BLOB))
    write_text(tmp_path / "mots.txt", f"1 2005 2 {H} {W} {text}\n2 2005 2 {H} {W} {text}\n")
    status, out, err = cli("tracks", "img1", "mots.txt", "-o", "out", "--no-labels")
    assert status == 0, err
    assert "2 frames, 2 objects" in out
    image = cv2.imread(str(tmp_path / "out" / "000002.png"))
    assert pixel(image, *INSIDE) == tinted((GREY,) * 3, 2005)


def test_blur_classes_blur_inside_their_mask_only(cli, tmp_path):
    rng = np.random.default_rng(1)
    noisy = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    (tmp_path / "img1").mkdir()
    cv2.imwrite(str(tmp_path / "img1" / "000001.png"), noisy)
    text = rle_text(rle_counts(BLOB))
    write_text(tmp_path / "mots.txt", f"1 2005 2 {H} {W} {text}\n")
    status, _, err = cli(
        "tracks",
        "img1",
        "mots.txt",
        "-o",
        "out.png",
        "--blur",
        "pedestrian",
        "--no-masks",
        "--no-outlines",
        "--no-labels",
    )
    assert status == 0, err
    image = image_of(tmp_path)
    inside = image[60:80, 70:100].astype(int)
    assert inside.std() < noisy[60:80, 70:100].std() / 3  # blurred
    np.testing.assert_array_equal(image[:40], noisy[:40])  # untouched above the object


BAD_INPUTS = {
    "MOTS RLE past its mask": (
        "tracks",
        "mots.txt",
        f"1 1 2 {H} {W} " + rle_text([0, H * W + 5]) + "\n",
        "mots.txt:1",
    ),
    "MOTS line of 5 values": ("tracks", "mots.txt", f"1 1 2 {H} {W}x\n", None),
    "COCO RLE bad text": (
        "detections",
        "dets.json",
        json.dumps(
            [
                {
                    "image_id": 1,
                    "category_id": 1,
                    "bbox": [0, 0, 1, 1],
                    "segmentation": {"size": [H, W], "counts": "\x7f"},
                }
            ]
        ),
        "detection 1",
    ),
    "COCO polygon of two points": (
        "detections",
        "dets.json",
        json.dumps([{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "segmentation": [[1, 2, 3, 4]]}]),
        "detection 1",
    ),
}


@pytest.mark.parametrize("command, name, content, names", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_shape_records_fail_with_one_line_naming_them(cli, tmp_path, command, name, content, names):
    write_frames(tmp_path / "img1", numbered(1))
    write_text(tmp_path / name, content)
    status, _, err = cli(command, "img1", name, "-o", "out.png")
    assert status == 2
    assert len(err.strip().splitlines()) == 1 and name in err
    if names:
        assert names in err
    assert not (tmp_path / "out.png").exists()


def test_mask_of_another_size_than_the_frame_names_the_object(cli, tmp_path):
    write_frames(tmp_path / "img1", numbered(1))
    text = rle_text(rle_counts(np.ones((10, 10), bool)))
    write_text(tmp_path / "mots.txt", f"1 7 2 10 10 {text}\n")
    status, _, err = cli("tracks", "img1", "mots.txt", "-o", "out.png")
    assert status == 2
    assert "track 7" in err and "does not fit" in err
