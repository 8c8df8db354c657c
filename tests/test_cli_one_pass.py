"""lumra-viz draws each frame in one pass: its shapes, ignored boxes, boxes and labels land
in the frame itself, with the same pixels as when every renderer call copied the frame and
composited onto the copy.

The material is real: moving people found by OpenCV's background subtractor (MOG2) on
vtest.avi, with scores that change every frame, boxes that jitter and ids that break, written
as MOTS masks, MOTChallenge tracks and ground truth with ignored boxes, and YOLO segments,
keypoints and oriented boxes.
"""

from __future__ import annotations

from pathlib import Path

import cv2
import numpy as np
import pytest
from test_shapes_engine import rle_counts, rle_text

from lumra_sdk.visualize.cli.draw.painter import Painter

VTEST = Path("/usr/share/doc/opencv-doc/examples/data/vtest.avi")
FIRST, LAST = 40, 45  # frames drawn: MOG2 has learnt the street from the frames before them


def people(frames: int = LAST):
    """Per frame number from FIRST: the frame and its moving blobs (mask, contour), largest first."""
    capture = cv2.VideoCapture(str(VTEST))
    subtractor = cv2.createBackgroundSubtractorMOG2(history=30, detectShadows=True)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))
    out = {}
    for number in range(1, frames + 1):
        ok, image = capture.read()
        assert ok, f"{VTEST}: frame {number} cannot be read"
        foreground = subtractor.apply(image)
        if number < FIRST:
            continue
        solid = cv2.morphologyEx((foreground > 200).astype(np.uint8), cv2.MORPH_OPEN, kernel)
        solid = cv2.dilate(solid, kernel, iterations=2)  # a person's pieces, joined
        contours, _ = cv2.findContours(solid, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        blobs = []
        for contour in sorted(contours, key=cv2.contourArea, reverse=True)[:12]:
            if cv2.contourArea(contour) < 100 or len(contour) < 3:
                continue
            mask = np.zeros(solid.shape, np.uint8)
            cv2.drawContours(mask, [contour], -1, 1, cv2.FILLED)
            blobs.append((mask.astype(bool), contour.reshape(-1, 2)))
        out[number] = (image, blobs)
    capture.release()
    return out


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """vtest.avi's frames FIRST..LAST as PNGs and their objects in every format the scenes read."""
    if not VTEST.exists():
        pytest.skip(f"needs Debian's opencv-doc ({VTEST})")
    root = tmp_path_factory.mktemp("one_pass")
    rng = np.random.default_rng(7)
    found = people()
    mots, tracks, gt = [], [], []
    labels = {kind: {} for kind in ("seg", "pose", "obb")}
    (root / "img").mkdir()
    for number, (image, blobs) in found.items():
        height, width = image.shape[:2]
        cv2.imwrite(str(root / "img" / f"{number:06d}.png"), image)
        for kind in labels:
            labels[kind][number] = []
        for i, (mask, contour) in enumerate(blobs):
            # Ids break now and then: a blob takes a new id every third frame.
            track = i + 1 + (100 if (number + i) % 3 == 0 else 0)
            cls = 2 if i % 4 else 10  # MOTS: pedestrians, and now and then an ignore region
            h, w = mask.shape
            mots.append(f"{number} {cls * 1000 + track} {cls} {h} {w} {rle_text(rle_counts(mask))}")
            x, y, bw, bh = cv2.boundingRect(contour)
            jx, jy = rng.normal(0, 2, 2)
            score = rng.uniform(0.3, 1.0)
            tracks.append(f"{number},{track},{x + jx:.2f},{y + jy:.2f},{bw},{bh},{score:.3f},-1,-1,-1")
            mark = 0 if i % 3 == 2 else 1  # every third person ignored by evaluation
            gt.append(f"{number},{i + 1},{x},{y},{bw},{bh},{mark},1,{rng.uniform(0.2, 1):.2f}")
            ring = contour[:: max(1, len(contour) // 40)] / (width, height)
            if len(ring) >= 3:
                labels["seg"][number].append(f"0 {' '.join(f'{v:.5f}' for v in ring.ravel())}")
            cx, cy = (x + bw / 2) / width, (y + bh / 2) / height
            points = []
            for k in range(17):
                px = (x + bw * (0.2 + 0.6 * (k % 2)) + rng.normal(0, 1)) / width
                py = (y + bh * (0.1 + 0.05 * k)) / height
                points.append(f"{px:.5f} {py:.5f} {rng.choice([0, 1, 2], p=[0.15, 0.25, 0.6])}")
            box = f"{cx:.5f} {cy:.5f} {bw / width:.5f} {bh / height:.5f}"
            labels["pose"][number].append(f"0 {box} {' '.join(points)} {score:.3f}")
            corners = cv2.boxPoints(cv2.minAreaRect(contour.astype(np.float32))) / (width, height)
            labels["obb"][number].append(f"{i % 5} {' '.join(f'{v:.5f}' for v in corners.ravel())}")
    (root / "mots.txt").write_text("\n".join(mots) + "\n")
    (root / "tracks.txt").write_text("\n".join(tracks) + "\n")
    (root / "gt.txt").write_text("\n".join(gt) + "\n")
    for kind, frames in labels.items():
        (root / kind).mkdir()
        for number, lines in frames.items():
            (root / kind / f"{number:06d}.txt").write_text("\n".join(lines) + ("\n" if lines else ""))
    assert sum(len(b) for _, b in found.values()) >= 3 * len(found), "MOG2 found too few people to draw"
    return root


FRAMES = ["--frames", f"{FIRST}:{LAST}"]
# id -> the command's arguments after the output (paths relative to the material).
SCENES = {
    "masks-boxes-labels-traces": ["tracks", str(VTEST), "mots.txt", *FRAMES],
    "masks-outlines-only": [
        "tracks",
        str(VTEST),
        "mots.txt",
        *FRAMES,
        "--no-masks",
        "--label",
        "{id} {name}",
    ],
    "masks-blur": ["tracks", str(VTEST), "mots.txt", *FRAMES, "--blur", "pedestrian"],
    "boxes-labels-traces": ["tracks", str(VTEST), "tracks.txt", *FRAMES, "--trace-length", "5"],
    "ignored-gt-boxes": ["tracks", str(VTEST), "gt.txt", *FRAMES],
    "ignored-gt-boxes-colour-by-class": ["tracks", str(VTEST), "gt.txt", *FRAMES, "--color-by", "class"],
    "ignored-gt-boxes-pixelate": ["tracks", str(VTEST), "gt.txt", *FRAMES, "--pixelate", "1"],
    "polygons": ["detections", "img", "seg"],
    "polygons-pixelate": ["detections", "img", "seg", "--pixelate", "0"],
    "keypoints": ["detections", "img", "pose", "--color", "orange"],
    "oriented-boxes": ["detections", "img", "obb", "--thickness", "3"],
    "no-labels-video-chroma": [
        "tracks",
        str(VTEST),
        "mots.txt",
        *FRAMES,
        "--no-labels",
        "--color",
        "#3080ff",
    ],
}


def blended_into_a_copy(painter, image, objs, by_track):
    image = np.array(image)
    canvas = painter.shapes_canvas(image, objs, by_track)
    if canvas is not None:
        canvas.draw(image)
    return image


def tracks_call_by_call(self, image, objs, traces):
    """The tracks as the command drew them before one pass: the shapes blended into a copy of
    the frame, then the ignored boxes' call and the tracks' call, each copying its frame and
    compositing its overlay onto the copy."""
    image = blended_into_a_copy(self, image, objs, True)
    height, width = image.shape[:2]
    style = self.style
    show_ids = (
        style.show_ids
        and style.label_template is None
        and not (style.palette_colors and style.color_by == "class")
    )
    ignored = [o for o in objs if o.ignored]
    if ignored:
        image = self.renderer(width, height, ignored=True).draw_tracks(
            image,
            [self.track_record(o, [], width, height) for o in ignored],
            random_color=False,
            show_label=style.show_labels,
            show_classname=True,
            show_track_id=show_ids,
            show_trace=False,
        )
    records = [self.track_record(o, t, width, height) for o, t in zip(objs, traces) if not o.ignored]
    return self.renderer(width, height).draw_tracks(
        image,
        records,
        random_color=style.palette_colors,
        show_label=style.show_labels,
        show_classname=True,
        show_track_id=show_ids,
        show_trace=style.show_traces,
        trace_len_limit=style.trace_length,
        ref_pos=style.trace_anchor,
    )


def detections_call_by_call(self, image, objs):
    """The detections as the command drew them before one pass (as tracks_call_by_call)."""
    image = blended_into_a_copy(self, image, objs, False)
    height, width = image.shape[:2]
    style = self.style
    return self.renderer(width, height).draw_detections(
        image,
        [self.detection_record(o, width, height) for o in objs],
        random_color=style.palette_colors,
        show_label=style.show_labels,
        show_confidence=style.show_scores and style.label_template is None,
        show_classname=True,
        show_class_id=False,
    )


def frames_drawn(cli, material, out: str, argv: list[str]) -> dict[str, np.ndarray]:
    status, _, err = cli(*argv[:1], *argv[1:], "-o", str(material / out) + "/", "-q")
    assert status == 0, err
    files = sorted((material / out).iterdir())
    assert len(files) == LAST - FIRST + 1
    return {f.name: cv2.imread(str(f), cv2.IMREAD_UNCHANGED) for f in files}


@pytest.mark.parametrize("scene", SCENES, ids=list(SCENES))
def test_one_pass_draws_the_frames_of_the_pass_by_pass_composition(cli, material, monkeypatch, scene):
    monkeypatch.chdir(material)
    argv = SCENES[scene]
    one_pass = frames_drawn(cli, material, f"{scene}-one-pass", argv)
    with monkeypatch.context() as m:
        m.setattr(Painter, "draw_tracks", tracks_call_by_call)
        m.setattr(Painter, "draw_detections", detections_call_by_call)
        before = frames_drawn(cli, material, f"{scene}-call-by-call", argv)
    source = {n: cv2.imread(str(material / "img" / n)) for n in one_pass}
    for name, image in one_pass.items():
        assert np.array_equal(image, before[name]), f"{scene}: {name} differs from the call-by-call frame"
    # The scene draws something on every frame, or the comparison shows nothing.
    assert all(not np.array_equal(one_pass[n], source[n]) for n in one_pass)


@pytest.mark.parametrize("entry", ["draw_tracks", "draw_detections"])
def test_a_read_only_frame_is_copied_once_and_left_as_it_was(material, entry):
    from lumra_sdk.visualize.cli.draw.painter import Style
    from lumra_sdk.visualize.cli.records.geometry import RleMask
    from lumra_sdk.visualize.cli.records.results import Obj

    image = cv2.imread(str(material / "img" / f"{FIRST:06d}.png"))
    frozen = image.copy()
    frozen.flags.writeable = False
    _, blobs = people(FIRST)[FIRST]
    objs = []
    for i, (mask, contour) in enumerate(blobs):
        x, y, w, h = cv2.boundingRect(contour)
        rle = RleMask(mask.shape, tuple(rle_counts(mask)))
        objs.append(Obj((x, y, w, h), False, i + 1, 0, 0.5 + i / 40, i % 3 == 2, geometry=rle))
    painter = Painter(Style())
    draw = getattr(painter, entry)
    drawn = draw(frozen, objs, [[]] * len(objs)) if entry == "draw_tracks" else draw(frozen, objs)
    writable = image.copy()
    in_place = draw(writable, objs, [[]] * len(objs)) if entry == "draw_tracks" else draw(writable, objs)
    assert np.array_equal(frozen, image)  # untouched
    assert in_place is writable  # drawn where it lies: no copy
    assert np.array_equal(drawn, in_place)
    assert not np.array_equal(drawn, image)
