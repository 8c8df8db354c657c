"""The renderer written out in plain Python, as a reference for the fuzzers.

Every statement here is the one the native module is meant to behave like:
names of the module namespace are looked up in the native module's own
namespace at each use (so a fuzzer that replaces or deletes one affects both
alike), arithmetic and comparisons run on the caller's objects, and nothing
is caught. Running a hostile input through both and comparing the outcome,
the calls made to the hostile objects and the pixels drawn is how the
fuzzers decide what "the right result" is.
"""

from __future__ import annotations

import builtins
import types
import warnings

import numpy
from PIL import ImageDraw
from renderer_reference import METHODS
from renderer_reference import trace_to_pts as written_trace_to_pts

# Pillow's own drawing operations, as bound at import: on a surface whose
# operation is one of these the module knows what Pillow does with the values.
PILLOW_OPERATIONS = {name: getattr(ImageDraw.ImageDraw, name) for name in ("rectangle", "ellipse", "line")}
LONG_MIN, LONG_MAX = -(2**63), 2**63 - 1


def is_pillow_operation(operation, draw, name):
    return (
        isinstance(operation, types.MethodType)
        and operation.__func__ is PILLOW_OPERATIONS[name]
        and operation.__self__ is draw
    )


def check_pillow_coordinates(xy):
    """Integer coordinates Pillow cannot take raise OverflowError before the call."""
    for item in xy:
        for v in item if type(item) is tuple else (item,):
            if isinstance(v, int) and not LONG_MIN <= int.__int__(v) <= LONG_MAX:
                raise OverflowError("Python int too large to convert to C long")


WIDE_OUTLINE = 32


def draw_wide_outline(rectangle, draw, xy, fill, outline, width):
    """An outline wider than WIDE_OUTLINE on an RGBA surface, as four filled rectangles; True if drawn."""
    (x0, y0), (x1, y1) = xy
    small = all(type(v) is int and -(2**30) <= v <= 2**30 for v in (x0, y0, x1, y1))
    if fill is not None or outline is None or type(width) is not int or not WIDE_OUTLINE < width <= 2**31 - 1:
        return False
    if not small or x1 < x0 or y1 < y0 or draw.mode != "RGBA" or draw.im.mode != "RGBA":
        return False
    image_w, image_h = draw.im.size
    frm, to = y0 + width, y1 - width + 1
    column_rows = (frm, to - 1) if frm < to else (to + 1, frm)
    pieces = [((x0, x1), (y0, y0 + width - 1)), ((x0, x1), (y1 - width + 1, y1))]
    if frm != to:
        pieces += [((x0, x0 + width - 1), column_rows), ((x1 - width + 1, x1), column_rows)]
    drew = False
    for (left, right), (top, bottom) in pieces:
        left, right, top, bottom = (
            max(left, 0),
            min(right, image_w - 1),
            max(top, 0),
            min(bottom, image_h - 1),
        )
        if left <= right and top <= bottom:
            rectangle(xy=[(left, top), (right, bottom)], fill=outline, outline=None, width=1)
            drew = True
    if not drew:
        rectangle(xy=[(-1, -1), (-1, -1)], fill=outline, outline=None, width=1)
    return True


def check_box_values(arr, obj_ind):
    """A NumPy float box must hold values that convert to integers, as int() requires."""
    if type(arr) is not numpy.ndarray or arr.dtype.kind != "f":
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = [float(v) for v in arr.ravel()]
    for v in values:
        if v != v:
            raise ValueError(f"cannot convert float NaN to integer (box of record {obj_ind})")
        if v in (float("inf"), float("-inf")):
            raise OverflowError(f"cannot convert float infinity to integer (box of record {obj_ind})")
        if not -(2.0**63) <= v < 2.0**63:
            raise OverflowError(
                f"cannot convert float {v!r} to integer: out of range (box of record {obj_ind})"
            )


class Model:
    """The module's functions and renderer class, bound to one native module."""

    def __init__(self, vo):
        self.vo = vo
        ns = vo.__dict__
        native_trace_to_pts = vo.trace_to_pts

        def g(name):
            # A statement of the module reading a module-level name.
            try:
                value = ns[name]
            except KeyError:
                try:
                    return builtins.__dict__[name]
                except KeyError:
                    raise NameError(f"name {name!r} is not defined") from None
            if value is native_trace_to_pts:
                return trace_to_pts
            return value

        defaults = {name: getattr(vo.VizObjectDraw, name).__defaults__ for name in METHODS}
        # The written-out mapping with the native function's defaults.
        trace_to_pts = types.FunctionType(
            written_trace_to_pts.__code__,
            written_trace_to_pts.__globals__,
            "trace_to_pts",
            vo.trace_to_pts.__defaults__,
        )

        def put_label(renderer, draw, pos, label, show_label, label_color, label_bg_color):
            # The label rule and call that ends the rectangle and the circle marker.
            if len(label) > 0 and show_label:
                g("utils").put_text(
                    font=renderer.default_font,
                    draw=draw,
                    pos=pos,
                    text=label,
                    text_color=label_color,
                    show_bg=True,
                    bg_thickness=-1,
                    bg_color=label_bg_color,
                )

        class ModelDraw:
            def __init__(self, bbox_color, bbox_thickness, text_size, text_color):
                if bbox_color is None:
                    self.border_color = g("utils").DEFAULT_ROI_OUTLINE_COLOR
                else:
                    self.border_color = g("get_rgba_color")(bbox_color)
                self.border_thickness = int(bbox_thickness)
                self.default_font = g("utils").init_font(font_size=int(text_size))
                if text_color is None:
                    self.text_color = g("utils").DEFAULT_LABEL_COLOR
                else:
                    self.text_color = g("get_rgba_color")(text_color)

            def represent_rect(
                self,
                draw,
                tlwh,
                show_border,
                outline_color,
                thickness,
                fill_color,
                show_label,
                label,
                label_color,
                label_bg_color,
            ):
                x, y, w, h = tlwh
                if show_border:
                    rectangle = draw.rectangle
                    xy = [(x, y), (x + w, y + h)]
                    drawn = False
                    if is_pillow_operation(rectangle, draw, "rectangle"):
                        check_pillow_coordinates(xy)
                        drawn = draw_wide_outline(rectangle, draw, xy, fill_color, outline_color, thickness)
                    if not drawn:
                        rectangle(xy=xy, fill=fill_color, outline=outline_color, width=thickness)
                    label_pos = (x, y)
                else:
                    label_pos = (x + w // 2, y + h // 2)
                put_label(self, draw, label_pos, label, show_label, label_color, label_bg_color)

            def represent_circle(
                self,
                draw,
                tlwh,
                show_border,
                outline_color,
                thickness,
                fill_color,
                show_label,
                label,
                label_color,
                label_bg_color,
            ):
                x, y, w, h = tlwh
                radius = (w + h) // 2
                center = (x + w // 2, y + h // 2)
                if show_border:
                    ellipse = draw.ellipse
                    xy = (center[0] - radius, center[1] - radius, center[0] + radius, center[1] + radius)
                    if is_pillow_operation(ellipse, draw, "ellipse"):
                        check_pillow_coordinates(xy)
                    ellipse(xy=xy, fill=fill_color, outline=outline_color, width=thickness)
                    label_pos = (x + w // 2, y)
                else:
                    label_pos = center
                put_label(self, draw, label_pos, label, show_label, label_color, label_bg_color)

            def represent_point(
                self,
                draw,
                tlwh,
                show_border,
                outline_color,
                thickness,
                fill_color,
                show_label,
                label,
                label_color,
                label_bg_color,
                ref_pos,
            ):
                x, y, w, h = tlwh
                radius = thickness
                center = (int(x + w * ref_pos[0]), int(y + h * ref_pos[1]))
                new_tlwh = [center[0] - radius, center[1] - radius, radius, radius]
                self.represent_circle(
                    draw=draw,
                    tlwh=new_tlwh,
                    show_border=show_border,
                    outline_color=outline_color,
                    thickness=thickness,
                    fill_color=outline_color,
                    show_label=show_label,
                    label=label,
                    label_color=label_color,
                    label_bg_color=label_bg_color,
                )

            def draw_trace_line(self, draw, trace, line_color, thickness, ref_pos, limit):
                img_w, img_h = draw.im.size[:2]
                pts = g("trace_to_pts")(trace=trace, img_sz=[img_w, img_h], ref_pos=ref_pos)
                pts = pts[-limit:]
                if line_color is None:
                    line_color = self.border_color
                for i in range(len(pts) - 1):
                    _pt0 = (int(pts[i][0]), int(pts[i][1]))
                    _pt1 = (int(pts[i + 1][0]), int(pts[i + 1][1]))
                    line = draw.line
                    if is_pillow_operation(line, draw, "line"):
                        check_pillow_coordinates([_pt0, _pt1])
                    line(xy=[_pt0, _pt1], fill=line_color, width=thickness)

            def draw_objects(
                self,
                draw,
                objs,
                show_border,
                border_type,
                random_color,
                random_color_key,
                show_label,
                show_confidence,
                show_classname,
                show_class_id,
                show_tid,
                show_trace,
                trace_len_limit,
                ref_pos,
            ):
                img_w, img_h = draw.im.size[:2]
                for obj_ind, obj in enumerate(objs):
                    tlwh = obj[g("KEY").TLWH]
                    if tlwh[2] < 1.0:
                        arr = g("np").array(tlwh) * g("np").array([img_w, img_h, img_w, img_h])
                    else:
                        arr = g("np").array(tlwh)
                    check_box_values(arr, obj_ind)
                    x, y, w, h = arr.astype(int).tolist()

                    if random_color:
                        if random_color_key in obj.keys():
                            palette_id = obj.get(random_color_key, 0)
                        elif g("KEY").TID in obj.keys():
                            palette_id = obj.get(g("KEY").TID, 0)
                        elif g("KEY").CLASS_ID in obj.keys():
                            palette_id = obj.get(g("KEY").CLASS_ID, 0)
                        else:
                            palette_id = obj_ind
                        border_color = g("get_rgba_color_with_palette_id")(palette_id=palette_id)
                    else:
                        border_color = self.border_color
                        if border_color is None:
                            border_color = g("utils").DEFAULT_ROI_OUTLINE_COLOR

                    parts = []
                    if show_tid and g("KEY").TID in obj.keys():
                        parts.append("tid " + format(obj.get(g("KEY").TID, ""), ""))
                    if show_class_id and g("KEY").CLASS_ID in obj.keys():
                        parts.append(format(obj.get(g("KEY").CLASS_ID, ""), ""))
                    if show_classname and g("KEY").LABEL in obj.keys():
                        parts.append(format(obj.get(g("KEY").LABEL, ""), ""))
                    if show_confidence and g("KEY").SCORE in obj.keys():
                        parts.append(format(float(obj.get(g("KEY").SCORE)), ".2f"))
                    label = " ".join(parts)

                    if border_type == g("BorderType").RECT or border_type == g("BorderType").BBOX:
                        marker = self.represent_rect
                    elif border_type == g("BorderType").CIRCLE:
                        marker = self.represent_circle
                    else:
                        marker = None
                    if marker is not None:
                        marker(
                            draw=draw,
                            tlwh=[x, y, w, h],
                            show_border=show_border,
                            outline_color=border_color,
                            thickness=self.border_thickness,
                            fill_color=None,
                            show_label=show_label,
                            label=label,
                            label_color=self.text_color,
                            label_bg_color=border_color,
                        )
                    elif border_type == g("BorderType").POINT:
                        self.represent_point(
                            draw=draw,
                            tlwh=[x, y, w, h],
                            show_border=show_border,
                            outline_color=border_color,
                            thickness=self.border_thickness * 3,
                            fill_color=border_color,
                            show_label=show_label,
                            label=label,
                            label_color=self.text_color,
                            label_bg_color=border_color,
                            ref_pos=ref_pos,
                        )

                    if show_trace and g("KEY").TRACE in obj.keys() and trace_len_limit > 0:
                        self.draw_trace_line(
                            draw,
                            trace=obj.get(g("KEY").TRACE),
                            line_color=border_color,
                            thickness=self.border_thickness,
                            ref_pos=ref_pos,
                            limit=trace_len_limit,
                        )
                return draw

            def draw_detections(
                self,
                img,
                detections,
                show_bbox,
                random_color,
                show_label,
                show_confidence,
                show_classname,
                show_class_id,
            ):
                def layer(draw):
                    self.draw_objects(
                        draw=draw,
                        objs=detections,
                        show_border=show_bbox,
                        random_color=random_color,
                        border_type=g("BorderType").RECT,
                        show_label=show_label,
                        show_classname=show_classname,
                        show_confidence=show_confidence,
                        show_class_id=show_class_id,
                        show_tid=False,
                        show_trace=False,
                    )

                return pipeline(img, layer)

            def draw_tracks(
                self,
                img,
                tracks,
                show_bbox,
                random_color,
                show_label,
                show_classname,
                show_track_id,
                show_trace,
                trace_len_limit,
                ref_pos,
            ):
                def layer(draw):
                    self.draw_objects(
                        draw=draw,
                        objs=tracks,
                        show_border=show_bbox,
                        random_color=random_color,
                        border_type=g("BorderType").RECT,
                        show_label=show_label,
                        show_confidence=False,
                        show_class_id=False,
                        show_classname=show_classname,
                        show_tid=show_track_id,
                        show_trace=show_trace,
                        trace_len_limit=trace_len_limit,
                        ref_pos=ref_pos,
                    )

                return pipeline(img, layer)

        def pipeline(img, layer):
            cv_im_rgba = g("cv2").cvtColor(img.copy(), g("cv2").COLOR_BGR2RGBA)
            pil_base_im = g("Image").fromarray(cv_im_rgba, "RGBA")
            pil_viz_im = g("Image").new("RGBA", pil_base_im.size, (255, 255, 255, 0))
            draw = g("ImageDraw").Draw(pil_viz_im, "RGBA")
            layer(draw)
            pil_out = g("Image").alpha_composite(pil_base_im, pil_viz_im)
            return g("cv2").cvtColor(g("np").array(pil_out), g("cv2").COLOR_RGBA2BGR)

        for name, value in defaults.items():
            method = ModelDraw.__dict__[name]
            method.__defaults__ = value
            method.__qualname__ = "VizObjectDraw." + name
        trace_to_pts.__qualname__ = "trace_to_pts"

        self.trace_to_pts = trace_to_pts
        self.VizObjectDraw = ModelDraw

    def twin(self, renderer):
        """A model renderer with the very attribute objects of a native one."""
        twin = object.__new__(self.VizObjectDraw)
        twin.__dict__.update(vars(renderer))
        return twin

    def function(self, qualname):
        """The model's counterpart of a native function, by qualified name."""
        if qualname == "trace_to_pts":
            return self.trace_to_pts
        return getattr(self.VizObjectDraw, qualname.split(".")[1])
