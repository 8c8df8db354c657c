"""Drawing objects' own shapes through the shapes engine, before their boxes and labels.

Per frame: objects of the --blur and --pixelate classes are blurred or
pixelated inside their mask or polygon (their box when they have neither);
then masks and polygons are filled and outlined, oriented boxes outlined and
keypoints drawn with their skeleton, each in the colour its box gets. The
shapes are collected on a canvas that the painter hands to the renderer's
pass with the frame (_shapes.InPlace), which blends them in under the boxes
and labels it composites into the same pixels.
"""

from __future__ import annotations

import numpy as np

from ...palette import get_rgba_color_with_palette_id
from ..errors import InputError
from ..records.geometry import Keypoints, OrientedBox, Polygons, RleMask
from ..records.results import Obj


def _thickness(width: int, height: int) -> int:
    return max(1, round(min(width, height) / 360))


class ShapePainter:
    def __init__(self, style):
        from ... import _shapes

        self.style = style
        self._shapes = _shapes

    def color(self, obj: Obj, by_track: bool):
        style = self.style
        if style.color is not None:
            return style.color
        if by_track and style.color_by == "track" and obj.track_id is not None:
            return get_rgba_color_with_palette_id(obj.track_id)
        return get_rgba_color_with_palette_id(obj.class_id)

    def _privacy(self, obj: Obj) -> str | None:
        style = self.style
        if style.blur_classes is not None and obj.class_id in style.blur_classes:
            return "blur"
        if style.pixelate_classes is not None and obj.class_id in style.pixelate_classes:
            return "pixelate"
        return None

    def canvas(self, image, objs: list[Obj], by_track: bool):
        """The frame's shapes on a canvas of its size; None when there are none to draw."""
        style = self.style
        privacy = style.blur_classes is not None or style.pixelate_classes is not None
        if not privacy and not any(o.geometry is not None for o in objs):
            return None
        height, width = image.shape[:2]
        # A canvas of its own for each frame: frames are drawn on several threads at once.
        canvas = self._shapes.Canvas(height, width)
        thickness = style.thickness or _thickness(width, height)
        for obj in objs:
            try:
                self._add(canvas, obj, by_track, width, height, thickness)
            except ValueError as e:
                raise InputError(f"{self.where(obj)}: {e}") from None
        return canvas if len(canvas) else None

    @staticmethod
    def where(obj: Obj) -> str:
        """The object, for a message: readers check each record, so what is left is its fit to the frame."""
        parts = [f"track {obj.track_id}" if obj.track_id is not None else None]
        parts.append(f"class {obj.class_id}" if obj.class_id is not None else None)
        return "the object of " + ", ".join(p for p in parts if p) if any(parts) else "an object"

    def _add(self, canvas, obj: Obj, by_track: bool, width: int, height: int, thickness: int) -> None:
        style = self.style
        geometry = obj.geometry
        kind = self._privacy(obj)
        if kind is not None:
            region = self._region(obj, width, height)
            if kind == "blur":
                canvas.blur(region, kernel=max(15, min(width, height) // 30 | 1))
            else:
                canvas.pixelate(region, block=max(8, min(width, height) // 50))
        if geometry is None or obj.ignored:
            return
        color = self.color(obj, by_track)
        outline = thickness if style.show_outlines else 0
        if isinstance(geometry, RleMask):
            if style.show_masks or outline:
                counts = list(geometry.counts) if isinstance(geometry.counts, tuple) else geometry.counts
                alpha = style.mask_alpha if style.show_masks else 0.0
                canvas.rle(counts, geometry.size, color, alpha=alpha, outline=outline)
        elif isinstance(geometry, Polygons):
            if style.show_masks or style.show_outlines:
                alpha = style.mask_alpha if style.show_masks else 0.0
                for ring in geometry.rings:
                    canvas.polygon(
                        self._points(ring, geometry.normalised, width, height),
                        color,
                        alpha=alpha,
                        thickness=outline,
                    )
        elif isinstance(geometry, OrientedBox) and style.show_outlines:
            canvas.oriented_box(
                self._points(geometry.corners, geometry.normalised, width, height), color, thickness=thickness
            )
        elif isinstance(geometry, Keypoints) and style.show_keypoints:
            points = np.array(geometry.points, dtype=np.float64).reshape(-1, 3)
            if geometry.normalised:
                points[:, 0] *= width
                points[:, 1] *= height
            skeleton = geometry.skeleton
            edges: list[tuple[int, int]] | None
            if skeleton is None and len(points) != 17:
                edges = []  # the COCO skeleton fits only its 17 points
            else:
                edges = [e for e in skeleton if max(e) < len(points)] if skeleton is not None else None
            canvas.keypoints(points, color, edges=edges, radius=max(2, thickness * 2), thickness=thickness)

    @staticmethod
    def _points(values, normalised: bool, width: int, height: int) -> np.ndarray:
        points = np.array(values, dtype=np.float64).reshape(-1, 2)
        if normalised:
            points *= (width, height)
        return points

    def _region(self, obj: Obj, width: int, height: int):
        geometry = obj.geometry
        if isinstance(geometry, RleMask):
            counts = list(geometry.counts) if isinstance(geometry.counts, tuple) else geometry.counts
            return {"size": list(geometry.size), "counts": counts}
        if isinstance(geometry, Polygons) and len(geometry.rings) == 1:
            return self._points(geometry.rings[0], geometry.normalised, width, height)
        if isinstance(geometry, OrientedBox):
            return self._points(geometry.corners, geometry.normalised, width, height)
        x, y, w, h = obj.tlwh
        if obj.normalised:
            x, y, w, h = x * width, y * height, w * width, h * height
        return (x, y, x + w, y + h)
