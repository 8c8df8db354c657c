// The three markers: rectangle, circle and point. All arithmetic runs on the
// caller's own number objects, so integers stay integers and floats floats.
#include "drawing.hpp"
#include "names.hpp"

namespace viz {

namespace {

// Parameter slots shared by the three markers.
enum MarkerArg {
    SELF,
    DRAW,
    TLWH,
    SHOW_BORDER,
    OUTLINE_COLOR,
    THICKNESS,
    FILL_COLOR,
    SHOW_LABEL,
    LABEL,
    LABEL_COLOR,
    LABEL_BG_COLOR,
    REF_POS
};

// The label, when it is not empty and show_label is true, through utils.put_text.
void draw_label(PyObject* const* a, handle label_pos) {
    Py_ssize_t length = PyObject_Length(a[LABEL]);
    if (length < 0) raise_current();
    if (length == 0 || !truth(a[SHOW_LABEL])) return;
    object put_text = get_attr(global(names::utils), names::put_text);
    object font = get_attr(a[SELF], names::default_font);
    call(put_text,
         {font, a[DRAW], label_pos, a[LABEL], a[LABEL_COLOR], handle(Py_True), handle(consts::minus_one),
          a[LABEL_BG_COLOR]},
         kw::put_text);
}

// (x + w // 2, y + h // 2)
object box_centre(handle x, handle y, handle w, handle h) {
    object cx = add(x, floordiv(w, consts::two));
    object cy = add(y, floordiv(h, consts::two));
    return tuple2(cx, cy);
}

} // namespace

object represent_rect(PyObject* const* a) {
    object box[4];
    unpack(a[TLWH], box);
    auto& [x, y, w, h] = box;
    object label_pos;
    if (truth(a[SHOW_BORDER])) {
        object rectangle = get_attr(a[DRAW], names::rectangle);
        object top_left = tuple2(x, y);
        object right = add(x, w);
        object bottom = add(y, h);
        object xy = list_of({top_left, tuple2(right, bottom)});
        call(rectangle, {xy, a[FILL_COLOR], a[OUTLINE_COLOR], a[THICKNESS]}, kw::shape);
        label_pos = tuple2(x, y);
    } else {
        label_pos = box_centre(x, y, w, h);
    }
    draw_label(a, label_pos);
    return borrow(Py_None);
}

object represent_circle(PyObject* const* a) {
    object box[4];
    unpack(a[TLWH], box);
    auto& [x, y, w, h] = box;
    object radius = floordiv(add(w, h), consts::two);
    object center = box_centre(x, y, w, h);
    object label_pos;
    if (truth(a[SHOW_BORDER])) {
        object ellipse = get_attr(a[DRAW], names::ellipse);
        handle cx = PyTuple_GET_ITEM(center.ptr(), 0), cy = PyTuple_GET_ITEM(center.ptr(), 1);
        object left = sub(cx, radius);
        object top = sub(cy, radius);
        object right = add(cx, radius);
        object bottom = add(cy, radius);
        object xy = tuple_of({left, top, right, bottom});
        call(ellipse, {xy, a[FILL_COLOR], a[OUTLINE_COLOR], a[THICKNESS]}, kw::shape);
        label_pos = tuple2(add(x, floordiv(w, consts::two)), y);
    } else {
        label_pos = center;
    }
    draw_label(a, label_pos);
    return borrow(Py_None);
}

object represent_point(PyObject* const* a) {
    object box[4];
    unpack(a[TLWH], box);
    auto& [x, y, w, h] = box;
    handle radius = a[THICKNESS];
    object cx = to_int(add(x, mul(w, get_item(a[REF_POS], consts::zero))));
    object cy = to_int(add(y, mul(h, get_item(a[REF_POS], consts::one))));
    object new_tlwh = list_of({sub(cx, radius), sub(cy, radius), radius, radius});
    // Looked up on self, so a subclass's own circle marker draws the dot.
    call_method(names::represent_circle,
                {a[SELF], a[DRAW], new_tlwh, a[SHOW_BORDER], a[OUTLINE_COLOR], a[THICKNESS], a[OUTLINE_COLOR],
                 a[SHOW_LABEL], a[LABEL], a[LABEL_COLOR], a[LABEL_BG_COLOR]},
                kw::marker);
    return borrow(Py_None);
}

} // namespace viz
