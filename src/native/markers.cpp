// The three markers: rectangle, circle and point. All arithmetic runs on the
// caller's own number objects, so integers stay integers and floats floats.
#include "drawing.hpp"

namespace viz {

namespace {

// The label, when it is not empty and show_label is true, through utils.put_text.
template <class Args> void draw_label(const Ctx& c, const Args& a, handle label_pos) {
    Py_ssize_t length = PyObject_Length(a.label.ptr());
    if (length < 0) raise_current();
    if (length == 0 || !truth(a.show_label)) return;
    object put_text = c.global_attr(Name::utils, Name::put_text);
    object font = c.attr(a.self, Name::default_font);
    call_site<PutTextCall>(c, put_text,
                           {.font = font,
                            .draw = a.draw,
                            .pos = label_pos,
                            .text = a.label,
                            .text_color = a.label_color,
                            .show_bg = handle(Py_True),
                            .bg_thickness = c.k(Const::minus_one),
                            .bg_color = a.label_bg_color});
}

// (x + w // 2, y + h // 2)
object box_centre(const Ctx& c, handle x, handle y, handle w, handle h) {
    object cx = add(x, floordiv(w, c.k(Const::two)));
    object cy = add(y, floordiv(h, c.k(Const::two)));
    return tuple2(cx, cy);
}

} // namespace

object represent_rect(const Ctx& c, PyObject* const* args) {
    RepresentRect::Args a(args);
    object box[4];
    unpack(a.tlwh, box);
    auto& [x, y, w, h] = box;
    object label_pos;
    if (truth(a.show_border)) {
        object rectangle = c.attr(a.draw, Name::rectangle);
        object top_left = tuple2(x, y);
        object right = add(x, w);
        object bottom = add(y, h);
        object xy = list_of({top_left, tuple2(right, bottom)});
        call_site<ShapeCall>(c, rectangle,
                             {.xy = xy, .fill = a.fill_color, .outline = a.outline_color, .width = a.thickness});
        label_pos = tuple2(x, y);
    } else {
        label_pos = box_centre(c, x, y, w, h);
    }
    draw_label(c, a, label_pos);
    return borrow(Py_None);
}

object represent_circle(const Ctx& c, PyObject* const* args) {
    RepresentCircle::Args a(args);
    object box[4];
    unpack(a.tlwh, box);
    auto& [x, y, w, h] = box;
    object radius = floordiv(add(w, h), c.k(Const::two));
    object center = box_centre(c, x, y, w, h);
    object label_pos;
    if (truth(a.show_border)) {
        object ellipse = c.attr(a.draw, Name::ellipse);
        handle cx = PyTuple_GET_ITEM(center.ptr(), 0), cy = PyTuple_GET_ITEM(center.ptr(), 1);
        object left = sub(cx, radius);
        object top = sub(cy, radius);
        object right = add(cx, radius);
        object bottom = add(cy, radius);
        object xy = tuple_of({left, top, right, bottom});
        call_site<ShapeCall>(c, ellipse,
                             {.xy = xy, .fill = a.fill_color, .outline = a.outline_color, .width = a.thickness});
        label_pos = tuple2(add(x, floordiv(w, c.k(Const::two))), y);
    } else {
        label_pos = center;
    }
    draw_label(c, a, label_pos);
    return borrow(Py_None);
}

object represent_point(const Ctx& c, PyObject* const* args) {
    RepresentPoint::Args a(args);
    object box[4];
    unpack(a.tlwh, box);
    auto& [x, y, w, h] = box;
    handle radius = a.thickness;
    object cx = to_int(add(x, mul(w, get_item(a.ref_pos, c.k(Const::zero)))));
    object cy = to_int(add(y, mul(h, get_item(a.ref_pos, c.k(Const::one)))));
    object new_tlwh = list_of({sub(cx, radius), sub(cy, radius), radius, radius});
    // Looked up on self, so a subclass's own circle marker draws the dot.
    call_method_site<MarkerCall>(c, Name::represent_circle, a.self,
                                 {.draw = a.draw,
                                  .tlwh = new_tlwh,
                                  .show_border = a.show_border,
                                  .outline_color = a.outline_color,
                                  .thickness = a.thickness,
                                  .fill_color = a.outline_color,
                                  .show_label = a.show_label,
                                  .label = a.label,
                                  .label_color = a.label_color,
                                  .label_bg_color = a.label_bg_color});
    return borrow(Py_None);
}

} // namespace viz
