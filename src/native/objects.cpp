// The renderer's constructor and its object layer: records to pixel boxes,
// record colours, labels, markers and traces.
#include "drawing.hpp"
#include "names.hpp"

namespace viz {

// VizObjectDraw.__init__(self, bbox_color, bbox_thickness, text_size, text_color)
object renderer_init(PyObject* const* a) {
    handle self = a[0], bbox_color = a[1], bbox_thickness = a[2], text_size = a[3], text_color = a[4];

    object border_color = bbox_color.is_none() ? get_attr(global(names::utils), names::DEFAULT_ROI_OUTLINE_COLOR)
                                               : call(global(names::get_rgba_color), {bbox_color});
    set_attr(self, names::border_color, border_color);

    set_attr(self, names::border_thickness, to_int(bbox_thickness));

    object init_font = get_attr(global(names::utils), names::init_font);
    object size = to_int(text_size);
    set_attr(self, names::default_font, call(init_font, {size}, kw::font_size));

    object colour = text_color.is_none() ? get_attr(global(names::utils), names::DEFAULT_LABEL_COLOR)
                                         : call(global(names::get_rgba_color), {text_color});
    set_attr(self, names::text_color, colour);
    return borrow(Py_None);
}

namespace {

enum ObjectsArg {
    SELF,
    DRAW,
    OBJS,
    SHOW_BORDER,
    BORDER_TYPE,
    RANDOM_COLOR,
    RANDOM_COLOR_KEY,
    SHOW_LABEL,
    SHOW_CONFIDENCE,
    SHOW_CLASSNAME,
    SHOW_CLASS_ID,
    SHOW_TID,
    SHOW_TRACE,
    TRACE_LEN_LIMIT,
    REF_POS
};

// KEY.<name>, read at every use.
object key(PyObject* name) { return get_attr(global(names::KEY), name); }

// `k in obj.keys()`, with keys() called afresh.
bool has_key(handle obj, handle k) {
    object keys = call_method(names::keys, {obj});
    return contains(keys, k);
}

object record_get(handle obj, handle k) { return call_method(names::get, {obj, k}); }
object record_get(handle obj, handle k, handle fallback) { return call_method(names::get, {obj, k, fallback}); }

// The record's box as the pixel box [x, y, w, h] of host integers: a box
// whose width is below one is a fraction of the image and is scaled first.
void pixel_box(handle tlwh, handle img_w, handle img_h, object (&out)[4]) {
    object arr;
    if (compare(get_item(tlwh, consts::two), consts::float_one, Py_LT)) {
        object box = call(get_attr(global(names::np), names::array), {tlwh});
        object array = get_attr(global(names::np), names::array);
        object scale = call(array, {list_of({img_w, img_h, img_w, img_h})});
        arr = mul(box, scale);
    } else {
        arr = call(get_attr(global(names::np), names::array), {tlwh});
    }
    object ints = call_method(names::astype, {arr, handle(reinterpret_cast<PyObject*>(&PyLong_Type))});
    object values = call_method(names::tolist, {ints});
    unpack(values, out);
}

object palette_index(handle obj, PyObject* const* a, handle obj_ind) {
    handle rc_key = a[RANDOM_COLOR_KEY];
    if (has_key(obj, rc_key)) return record_get(obj, rc_key, consts::zero);
    object tid = key(names::TID);
    if (has_key(obj, tid)) return record_get(obj, key(names::TID), consts::zero);
    object class_id = key(names::CLASS_ID);
    if (has_key(obj, class_id)) return record_get(obj, key(names::CLASS_ID), consts::zero);
    return borrow(obj_ind.ptr());
}

object record_colour(handle self, handle obj, PyObject* const* a, handle obj_ind) {
    if (truth(a[RANDOM_COLOR])) {
        object palette_id = palette_index(obj, a, obj_ind);
        return call(global(names::get_rgba_color_with_palette_id), {palette_id}, kw::palette_id);
    }
    object colour = get_attr(self, names::border_color);
    if (!colour.is_none()) return colour;
    return get_attr(global(names::utils), names::DEFAULT_ROI_OUTLINE_COLOR);
}

// format(value, "")
object plain_text(handle value) { return own(PyObject_Format(value.ptr(), consts::empty_str)); }

// Track id, class id, class name and confidence, each when its switch is on
// and the record holds its key, joined by single spaces.
object label_text(handle obj, PyObject* const* a) {
    object parts = own(PyList_New(0));
    if (truth(a[SHOW_TID]) && has_key(obj, key(names::TID))) {
        object value = plain_text(record_get(obj, key(names::TID), consts::empty_str));
        check(PyList_Append(parts.ptr(), own(PyUnicode_Concat(consts::tid_prefix, value.ptr())).ptr()));
    }
    if (truth(a[SHOW_CLASS_ID]) && has_key(obj, key(names::CLASS_ID))) {
        object value = plain_text(record_get(obj, key(names::CLASS_ID), consts::empty_str));
        check(PyList_Append(parts.ptr(), value.ptr()));
    }
    if (truth(a[SHOW_CLASSNAME]) && has_key(obj, key(names::LABEL))) {
        object value = plain_text(record_get(obj, key(names::LABEL), consts::empty_str));
        check(PyList_Append(parts.ptr(), value.ptr()));
    }
    if (truth(a[SHOW_CONFIDENCE]) && has_key(obj, key(names::SCORE))) {
        object score = own(PyNumber_Float(record_get(obj, key(names::SCORE)).ptr()));
        check(PyList_Append(parts.ptr(), own(PyObject_Format(score.ptr(), consts::fmt_2f)).ptr()));
    }
    return own(PyUnicode_Join(consts::space, parts.ptr()));
}

// border_type == BorderType.<name>
bool is_border(handle border_type, PyObject* name) {
    return compare(border_type, get_attr(global(names::BorderType), name), Py_EQ);
}

void draw_record(handle self, handle obj, handle obj_ind, handle img_w, handle img_h, PyObject* const* a) {
    object tlwh = get_item(obj, key(names::TLWH));
    object box[4];
    pixel_box(tlwh, img_w, img_h, box);
    object colour = record_colour(self, obj, a, obj_ind);
    object label = label_text(obj, a);

    handle border_type = a[BORDER_TYPE];
    PyObject* marker = nullptr;
    if (is_border(border_type, names::RECT) || is_border(border_type, names::BBOX))
        marker = names::represent_rect;
    else if (is_border(border_type, names::CIRCLE))
        marker = names::represent_circle;
    else if (is_border(border_type, names::POINT))
        marker = names::represent_point;

    if (marker) {
        object method = get_attr(self, marker);
        object pixel_tlwh = list_of({box[0], box[1], box[2], box[3]});
        if (marker == names::represent_point) {
            object thickness = mul(get_attr(self, names::border_thickness), consts::three);
            object text_color = get_attr(self, names::text_color);
            call(method,
                 {a[DRAW], pixel_tlwh, a[SHOW_BORDER], colour, thickness, colour, a[SHOW_LABEL], label, text_color,
                  colour, a[REF_POS]},
                 kw::point_marker);
        } else {
            object thickness = get_attr(self, names::border_thickness);
            object text_color = get_attr(self, names::text_color);
            call(method,
                 {a[DRAW], pixel_tlwh, a[SHOW_BORDER], colour, thickness, handle(Py_None), a[SHOW_LABEL], label,
                  text_color, colour},
                 kw::marker);
        }
    }

    if (truth(a[SHOW_TRACE]) && has_key(obj, key(names::TRACE)) && compare(a[TRACE_LEN_LIMIT], consts::zero, Py_GT)) {
        object method = get_attr(self, names::draw_trace_line);
        object trace = record_get(obj, key(names::TRACE));
        object thickness = get_attr(self, names::border_thickness);
        call(method, {a[DRAW], trace, colour, thickness, a[REF_POS], a[TRACE_LEN_LIMIT]}, kw::trace_line);
    }
}

} // namespace

// VizObjectDraw.draw_objects(self, draw, objs, ...): returns draw.
object draw_objects(PyObject* const* a) {
    object wh[2];
    surface_size(a[DRAW], wh);
    object it = own(PyObject_GetIter(a[OBJS]));
    Py_ssize_t index = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object obj = nb::steal(raw);
        object obj_ind = own(PyLong_FromSsize_t(index++));
        draw_record(a[SELF], obj, obj_ind, wh[0], wh[1], a);
    }
    if (PyErr_Occurred()) raise_current();
    return borrow(a[DRAW]);
}

} // namespace viz
