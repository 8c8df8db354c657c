// The renderer's constructor and its object layer: records to pixel boxes,
// record colours, labels, markers and traces.
#include "drawing.hpp"
#include "drawn_region.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace viz {

// VizObjectDraw.__init__(self, bbox_color, bbox_thickness, text_size, text_color)
object renderer_init(const Ctx& c, PyObject* const* args) {
    RendererInit::Args a(args);
    object border_color = a.bbox_color.is_none() ? c.global_attr(Name::utils, Name::DEFAULT_ROI_OUTLINE_COLOR)
                                                 : call(c.global(Name::get_rgba_color), {a.bbox_color});
    set_attr(a.self, c.name(Name::border_color), border_color);

    set_attr(a.self, c.name(Name::border_thickness), to_int(a.bbox_thickness));

    object init_font = c.global_attr(Name::utils, Name::init_font);
    object size = to_int(a.text_size);
    set_attr(a.self, c.name(Name::default_font), call_site<FontSizeCall>(c, init_font, {.font_size = size}));

    object colour = a.text_color.is_none() ? c.global_attr(Name::utils, Name::DEFAULT_LABEL_COLOR)
                                           : call(c.global(Name::get_rgba_color), {a.text_color});
    set_attr(a.self, c.name(Name::text_color), colour);
    return borrow(Py_None);
}

namespace {

using Objects = DrawObjects::Args;

// KEY.<name>, read at every use.
object key(const Ctx& c, Name name) { return c.global_attr(Name::KEY, name); }

// `k in obj.keys()`, with keys() called afresh. For a plain dict (whose
// methods no caller can replace) that is the dict's own lookup: the same
// hashing and comparisons of `k`, without the view.
bool has_key(const Ctx& c, handle obj, handle k) {
    if (PyDict_CheckExact(obj.ptr())) {
        int r = PyDict_Contains(obj.ptr(), k.ptr());
        if (r < 0) raise_current();
        return r != 0;
    }
    object keys = call_method(c.name(Name::keys), {obj});
    return contains(keys, k);
}

// obj.get(k[, fallback]); for a plain dict its own lookup, as dict.get makes it.
object record_get(const Ctx& c, handle obj, handle k, handle fallback) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), k.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) raise_current();
        return borrow(fallback.ptr());
    }
    return call_method(c.name(Name::get), {obj, k, fallback});
}
object record_get(const Ctx& c, handle obj, handle k) {
    if (PyDict_CheckExact(obj.ptr())) return record_get(c, obj, k, handle(Py_None));
    return call_method(c.name(Name::get), {obj, k});
}

// One element of a NumPy float array's buffer as a double.
double float_item(const char* p, char kind, Py_ssize_t size, bool swapped) {
    unsigned char bytes[16];
    for (Py_ssize_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(p[swapped ? size - 1 - i : i]);
    switch (kind) {
    case 'e': {
        uint16_t h;
        std::memcpy(&h, bytes, 2);
        int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
        double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                           : exponent == 31 ? (mantissa ? NAN : INFINITY)
                                            : std::ldexp(mantissa + 1024, exponent - 25);
        return (h & 0x8000) ? -magnitude : magnitude;
    }
    case 'f': {
        float f;
        std::memcpy(&f, bytes, sizeof f);
        return f;
    }
    case 'd': {
        double d;
        std::memcpy(&d, bytes, sizeof d);
        return d;
    }
    default: { // 'g'
        long double g;
        std::memcpy(&g, bytes, sizeof g);
        return static_cast<double>(g);
    }
    }
}

// A float box must convert to integers: NaN raises ValueError, an infinite
// value or one outside the integer range OverflowError, as int() raises
// them, before astype(int) would turn it into the integer minimum.
void check_box_values(const Ctx& c, handle arr, handle obj_ind) {
    if (Py_TYPE(arr.ptr()) != reinterpret_cast<PyTypeObject*>(c.bound(Bound::ndarray))) return;
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return;
    }
    const char* format = view.format ? view.format : "B";
    bool swapped = false;
    if (*format == '@' || *format == '=')
        ++format;
    else if (*format == '<' || *format == '>' || *format == '!') {
        bool little = *format == '<';
        swapped = little != (PY_LITTLE_ENDIAN != 0);
        ++format;
    }
    char kind = format[0];
    bool floating = format[1] == 0 && (kind == 'e' || kind == 'f' || kind == 'd' ||
                                       (kind == 'g' && view.itemsize == sizeof(long double)));
    if (!floating || view.itemsize > 16) {
        PyBuffer_Release(&view);
        return;
    }
    Py_ssize_t n = view.itemsize ? view.len / view.itemsize : 0;
    const char* data = static_cast<const char*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = float_item(data + i * view.itemsize, kind, view.itemsize, swapped);
        if (std::isnan(v)) {
            PyBuffer_Release(&view);
            PyErr_Format(PyExc_ValueError, "cannot convert float NaN to integer (box of record %S)", obj_ind.ptr());
            raise_current();
        }
        if (std::isinf(v)) {
            PyBuffer_Release(&view);
            PyErr_Format(PyExc_OverflowError, "cannot convert float infinity to integer (box of record %S)",
                         obj_ind.ptr());
            raise_current();
        }
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) {
            PyBuffer_Release(&view);
            object shown = own(PyFloat_FromDouble(v));
            PyErr_Format(PyExc_OverflowError, "cannot convert float %R to integer: out of range (box of record %S)",
                         shown.ptr(), obj_ind.ptr());
            raise_current();
        }
    }
    PyBuffer_Release(&view);
}

// A box that the pixel box can be computed from without NumPy: a plain list
// or tuple of four exact ints and floats, each as NumPy reads it.
struct PlainBox {
    PyObject* items[4]; // borrowed from the box
    double value[4];
    bool all_int = true;
};

// Values whose conversions give the same integers on every platform (the
// host int is 32 bits on some NumPy releases), and whose int-to-float
// conversion is exact.
constexpr double kPlainLimit = 2147483648.0; // 2**31

// An exact int inside the 32-bit range (a box value, an image side), as the double it converts to exactly.
bool plain_int(PyObject* v, double& out) {
    long long n = 0;
    if (!exact_long_long(v, n) || n <= -(1LL << 31) || n >= (1LL << 31)) return false;
    out = static_cast<double>(n);
    return true;
}

bool read_plain_box(handle tlwh, PlainBox& box) {
    PyObject* t = tlwh.ptr();
    if (!(PyList_CheckExact(t) || PyTuple_CheckExact(t)) || PySequence_Fast_GET_SIZE(t) != 4) return false;
    PyObject** items = PySequence_Fast_ITEMS(t);
    for (int i = 0; i < 4; ++i) {
        PyObject* v = items[i];
        box.items[i] = v;
        if (PyLong_CheckExact(v)) {
            if (!plain_int(v, box.value[i])) return false;
        } else if (PyFloat_CheckExact(v)) {
            box.value[i] = PyFloat_AS_DOUBLE(v);
            box.all_int = false;
        } else {
            return false;
        }
    }
    return true;
}

// astype(int).tolist() of finite values well inside the integer range:
// truncation toward zero. False (nothing set) for any other value, which the
// general path then raises for.
bool plain_ints(const double (&v)[4], object (&out)[4]) {
    for (double d : v)
        if (!(d > -kPlainLimit && d < kPlainLimit)) return false; // NaN fails too
    for (int i = 0; i < 4; ++i) out[i] = own(PyLong_FromLongLong(static_cast<long long>(v[i])));
    return true;
}

// The record's box as the pixel box [x, y, w, h] of host integers: a box
// whose width is below one is a fraction of the image and is scaled first.
//
// When `np.array` is the function bound at import and the box is plain, the
// arrays are not made: the values are what np.array, the product with the
// image size (float64 times int64, one IEEE multiplication each), astype(int)
// and tolist() give, and every lookup of `np.array` still happens. Anything
// else (ints scaled as ints, values that are not finite or lie far outside
// the image) goes through NumPy itself, with its own results, warnings and
// errors.
void pixel_box(const Ctx& c, handle tlwh, handle img_w, handle img_h, handle obj_ind, object (&out)[4]) {
    bool normalised = compare(get_item(tlwh, c.k(Const::two)), c.k(Const::float_one), Py_LT);
    object array = c.global_attr(Name::np, Name::array);
    PlainBox plain;
    bool fast = c.s.bindings_set && array.ptr() == c.bound(Bound::array) && read_plain_box(tlwh, plain);
    object arr;
    if (normalised) {
        object box;
        if (!fast) box = call(array, {tlwh});
        object array_again = c.global_attr(Name::np, Name::array);
        if (fast) {
            double w = 0, h = 0;
            if (!plain.all_int && array_again.ptr() == c.bound(Bound::array) && plain_int(img_w.ptr(), w) &&
                plain_int(img_h.ptr(), h)) {
                const double scale[4] = {w, h, w, h};
                double scaled[4];
                for (int i = 0; i < 4; ++i) scaled[i] = plain.value[i] * scale[i];
                if (plain_ints(scaled, out)) return;
            }
            // The very array np.array(tlwh) made, from the same items.
            box = call(array, {list_of({plain.items[0], plain.items[1], plain.items[2], plain.items[3]})});
        }
        object scale = call(array_again, {list_of({img_w, img_h, img_w, img_h})});
        arr = mul(box, scale);
    } else {
        if (fast && plain_ints(plain.value, out)) return;
        arr = call(array, {tlwh});
    }
    check_box_values(c, arr, obj_ind);
    object ints = call_method(c.name(Name::astype), {arr, handle(reinterpret_cast<PyObject*>(&PyLong_Type))});
    object values = call_method(c.name(Name::tolist), {ints});
    unpack(values, out);
}

object palette_index(const Ctx& c, handle obj, const Objects& a, handle obj_ind) {
    handle rc_key = a.random_color_key;
    if (has_key(c, obj, rc_key)) return record_get(c, obj, rc_key, c.k(Const::zero));
    object tid = key(c, Name::TID);
    if (has_key(c, obj, tid)) return record_get(c, obj, key(c, Name::TID), c.k(Const::zero));
    object class_id = key(c, Name::CLASS_ID);
    if (has_key(c, obj, class_id)) return record_get(c, obj, key(c, Name::CLASS_ID), c.k(Const::zero));
    return borrow(obj_ind.ptr());
}

object record_colour(const Ctx& c, handle obj, const Objects& a, handle obj_ind) {
    if (truth(a.random_color)) {
        object palette_id = palette_index(c, obj, a, obj_ind);
        return call_site<PaletteIdCall>(c, c.global(Name::get_rgba_color_with_palette_id), {.palette_id = palette_id});
    }
    object colour = c.attr(a.self, Name::border_color);
    if (!colour.is_none()) return colour;
    return c.global_attr(Name::utils, Name::DEFAULT_ROI_OUTLINE_COLOR);
}

// format(value, "")
object plain_text(const Ctx& c, handle value) { return own(PyObject_Format(value.ptr(), c.k(Const::empty_str).ptr())); }

void append(handle list, handle item) { check(PyList_Append(list.ptr(), item.ptr())); }

// Track id, class id, class name and confidence, each when its switch is on
// and the record holds its key, joined by single spaces.
object label_text(const Ctx& c, handle obj, const Objects& a) {
    object parts = own(PyList_New(0));
    handle empty = c.k(Const::empty_str);
    if (truth(a.show_tid) && has_key(c, obj, key(c, Name::TID))) {
        object value = plain_text(c, record_get(c, obj, key(c, Name::TID), empty));
        append(parts, own(PyUnicode_Concat(c.k(Const::tid_prefix).ptr(), value.ptr())));
    }
    if (truth(a.show_class_id) && has_key(c, obj, key(c, Name::CLASS_ID)))
        append(parts, plain_text(c, record_get(c, obj, key(c, Name::CLASS_ID), empty)));
    if (truth(a.show_classname) && has_key(c, obj, key(c, Name::LABEL)))
        append(parts, plain_text(c, record_get(c, obj, key(c, Name::LABEL), empty)));
    if (truth(a.show_confidence) && has_key(c, obj, key(c, Name::SCORE))) {
        object score = own(PyNumber_Float(record_get(c, obj, key(c, Name::SCORE)).ptr()));
        append(parts, own(PyObject_Format(score.ptr(), c.k(Const::fmt_2f).ptr())));
    }
    return own(PyUnicode_Join(c.k(Const::space).ptr(), parts.ptr()));
}

// border_type == BorderType.<name>
bool is_border(const Ctx& c, handle border_type, Name name) {
    return compare(border_type, c.global_attr(Name::BorderType, name), Py_EQ);
}

void draw_record(const Ctx& c, const Objects& a, handle obj, handle obj_ind, handle img_w, handle img_h) {
    object tlwh = get_item(obj, key(c, Name::TLWH));
    object box[4];
    pixel_box(c, tlwh, img_w, img_h, obj_ind, box);
    object colour = record_colour(c, obj, a, obj_ind);
    object label = label_text(c, obj, a);

    handle border_type = a.border_type;
    Name marker = Name::count;
    if (is_border(c, border_type, Name::RECT) || is_border(c, border_type, Name::BBOX))
        marker = Name::represent_rect;
    else if (is_border(c, border_type, Name::CIRCLE))
        marker = Name::represent_circle;
    else if (is_border(c, border_type, Name::POINT))
        marker = Name::represent_point;

    if (marker != Name::count) {
        object method = c.attr(a.self, marker);
        note_handed_to(a.draw, method, c.s.function_type);
        object pixel_tlwh = list_of({box[0], box[1], box[2], box[3]});
        // The keywords both markers take; a point is drawn with a thicker outline, filled, at ref_pos.
        auto marker_call = [&](auto values, handle thickness, handle text_color, handle fill_color) {
            values.draw = a.draw;
            values.tlwh = pixel_tlwh;
            values.show_border = a.show_border;
            values.outline_color = colour;
            values.thickness = thickness;
            values.fill_color = fill_color;
            values.show_label = a.show_label;
            values.label = label;
            values.label_color = text_color;
            values.label_bg_color = colour;
            return values;
        };
        if (marker == Name::represent_point) {
            object thickness = mul(c.attr(a.self, Name::border_thickness), c.k(Const::three));
            object text_color = c.attr(a.self, Name::text_color);
            auto values = marker_call(PointMarkerCall::Values{}, thickness, text_color, colour);
            values.ref_pos = a.ref_pos;
            call_site<PointMarkerCall>(c, method, values);
        } else {
            object thickness = c.attr(a.self, Name::border_thickness);
            object text_color = c.attr(a.self, Name::text_color);
            call_site<MarkerCall>(c, method, marker_call(MarkerCall::Values{}, thickness, text_color, Py_None));
        }
    }

    if (truth(a.show_trace) && has_key(c, obj, key(c, Name::TRACE)) &&
        compare(a.trace_len_limit, c.k(Const::zero), Py_GT)) {
        object method = c.attr(a.self, Name::draw_trace_line);
        note_handed_to(a.draw, method, c.s.function_type);
        object trace = record_get(c, obj, key(c, Name::TRACE));
        object thickness = c.attr(a.self, Name::border_thickness);
        call_site<TraceLineCall>(c, method,
                                 {.draw = a.draw,
                                  .trace = trace,
                                  .line_color = colour,
                                  .thickness = thickness,
                                  .ref_pos = a.ref_pos,
                                  .limit = a.trace_len_limit});
    }
}

} // namespace

// VizObjectDraw.draw_objects(self, draw, objs, ...): returns draw.
object draw_objects(const Ctx& c, PyObject* const* args) {
    Objects a(args);
    object wh[2];
    surface_size(c, a.draw, wh);
    object it = own(PyObject_GetIter(a.objs.ptr()));
    Py_ssize_t index = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object obj = nb::steal(raw);
        object obj_ind = own(PyLong_FromSsize_t(index++));
        draw_record(c, a, obj, obj_ind, wh[0], wh[1]);
    }
    if (PyErr_Occurred()) raise_current();
    return borrow(a.draw.ptr());
}

} // namespace viz
