// The three markers: rectangle, circle and point. All arithmetic runs on the
// caller's own number objects, so integers stay integers and floats floats.
#include "drawing.hpp"
#include "drawn_region.hpp"
#include "pillow_surface.hpp"

#include <algorithm>
#include <climits>
#include <utility>

namespace viz {

namespace {

// True when `put_text`, as a label just read it from utils, is utils' own:
// the Python function `put_text` defined in the namespace of the module
// bound as `utils` at import. The first one found is kept, and later labels
// compare identity. Nothing is read from utils for this.
bool is_utils_put_text(const Ctx& c, handle put_text) {
    PyObject* f = put_text.ptr();
    PyObject*& known = c.s.bound[static_cast<size_t>(Bound::put_text)];
    if (known) return f == known;
    PyObject* utils = c.bound(Bound::utils_module);
    if (!utils || !PyModule_Check(utils) || !PyFunction_Check(f) ||
        PyFunction_GET_GLOBALS(f) != PyModule_GetDict(utils))
        return false;
    auto* function = reinterpret_cast<PyFunctionObject*>(f);
    PyObject* code_name = reinterpret_cast<PyCodeObject*>(function->func_code)->co_name;
    PyObject* wanted = c.name(Name::put_text);
    if (PyUnicode_Compare(function->func_name, wanted) != 0 ||
        PyUnicode_Compare(function->func_qualname, wanted) != 0 || PyUnicode_Compare(code_name, wanted) != 0) {
        PyErr_Clear();
        return false;
    }
    known = borrow(f).release().ptr();
    return true;
}

// True when `put_text` is utils' own and the surface's methods it may draw
// through are Pillow's, so that the box it returns bounds its drawing.
bool label_box_is_known(const Ctx& c, handle put_text, handle draw) {
    return is_utils_put_text(c, put_text) &&
           is_pillow_operation(c, c.attr(draw, Name::rectangle), draw, Bound::surface_rectangle) &&
           is_pillow_operation(c, c.attr(draw, Name::bitmap), draw, Bound::surface_bitmap) &&
           is_pillow_operation(c, c.attr(draw, Name::_getink), draw, Bound::surface_getink);
}

// The label, when it is not empty and show_label is true, through
// utils.put_text; then what a marker returns (None).
template <class Args> object label_marker(const Ctx& c, const Args& a, handle label_pos) {
    Py_ssize_t length = PyObject_Length(a.label.ptr());
    if (length < 0) raise_current();
    if (length == 0 || !truth(a.show_label)) return borrow(Py_None);
    object put_text = c.global_attr(Name::utils, Name::put_text);
    object font = c.attr(a.self, Name::default_font);
    // utils' own put_text draws only inside the box it returns, as long as
    // the surface's drawing methods are Pillow's.
    const bool box_is_known = recording_drawing_on(a.draw) && label_box_is_known(c, put_text, a.draw);
    if (!box_is_known) note_drawn_anywhere(a.draw);
    object box = call_site<PutTextCall>(c, put_text,
                                        {.font = font,
                                         .draw = a.draw,
                                         .pos = label_pos,
                                         .text = a.label,
                                         .text_color = a.label_color,
                                         .show_bg = handle(Py_True),
                                         .bg_thickness = c.k(Const::minus_one),
                                         .bg_color = a.label_bg_color});
    // The box is where the label was pasted, or drawn as a box and its text.
    if (box_is_known && !box.is_none()) note_drawn_around(a.draw, box, 0);
    return borrow(Py_None);
}

// x, y, w, h = tlwh
struct Tlwh {
    object x, y, w, h;
};
Tlwh unpack_tlwh(handle tlwh) {
    object box[4];
    unpack(tlwh, box);
    return {std::move(box[0]), std::move(box[1]), std::move(box[2]), std::move(box[3])};
}

// (x + w // 2, y + h // 2)
object box_centre(const Ctx& c, handle x, handle y, handle w, handle h) {
    object cx = add(x, floordiv(w, c.k(Const::two)));
    object cy = add(y, floordiv(h, c.k(Const::two)));
    return tuple2(cx, cy);
}

} // namespace

bool is_pillow_operation(const Ctx& c, handle operation, handle draw, Bound fn) {
    PyObject* m = operation.ptr();
    return c.s.bindings_set && PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == c.bound(fn) &&
           PyMethod_GET_SELF(m) == draw.ptr();
}

void check_pillow_coordinates(handle xy) {
    auto check_value = [](PyObject* v) {
        if (PyFloat_Check(v)) return;
        if (!PyLong_Check(v)) {
            // Pillow takes any other number through float() and does not
            // check that it worked (a SystemError, or a value drawn from a
            // pending error): a value float() refuses, such as an array of
            // several numbers, raises Python's own error for it here. Only
            // arrays (numbers holding a buffer) are tried: float() of any
            // other object may be observed, and Pillow calls it once already.
            if (!PyNumber_Check(v) || !PyObject_CheckBuffer(v)) return; // Pillow's own errors
            object as_float = nb::steal(PyNumber_Float(v));
            if (!as_float) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                    raise_current(); // a warning made an error, say: as it is
#if PY_VERSION_HEX >= 0x030C0000
                object cause = nb::steal(PyErr_GetRaisedException());
#else
                PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
                PyErr_Fetch(&type, &value, &traceback);
                PyErr_NormalizeException(&type, &value, &traceback);
                Py_XDECREF(type);
                Py_XDECREF(traceback);
                object cause = nb::steal(value);
#endif
                PyErr_Format(PyExc_TypeError, "a shape's coordinates and width must be single numbers, not %.200s (%S)",
                             Py_TYPE(v)->tp_name, cause.ptr());
                raise_current();
            }
            return;
        }
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(v, &overflow);
        if (value == -1 && PyErr_Occurred()) raise_current();
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
            raise_current();
        }
    };
    // Only the module's own lists and tuples reach here.
    PyObject* seq = xy.ptr();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        if (PyTuple_CheckExact(item))
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(item); ++j) check_value(PyTuple_GET_ITEM(item, j));
        else
            check_value(item);
    }
}

namespace {

// An exact int within +-2**30, where every sum below stays exact in C.
bool small_int(handle v, long long& out) {
    return exact_long_long(v.ptr(), out) && out >= -(1LL << 30) && out <= (1LL << 30);
}

// Outlines wider than this are drawn piecewise (below); thinner ones by Pillow.
constexpr long long kWideOutline = 32;

// Pillow draws an outline of width W as W nested frames: rows y0 + i and
// y1 - i across [x0, x1], and columns x0 + i and x1 - i over the rows from
// y0 + W towards y1 - W + 1 (that row excluded), for i < W, each clipped to
// the image, at a cost of about W * W whatever the image. Past half the
// box those frames spread beyond it. The same pixels are four filled
// rectangles, which Pillow draws at the cost of the pixels they cover; on a
// surface that overwrites (an RGBA image drawn in RGBA, so painting a pixel
// twice changes nothing) they are drawn that way instead. True when drawn.
bool draw_wide_outline(const Ctx& c, handle rectangle, handle draw, handle x, handle y, handle right, handle bottom,
                       handle fill, handle outline, handle width) {
    long long w = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!fill.is_none() || outline.is_none() || !exact_long_long(width.ptr(), w)) return false;
    if (w <= kWideOutline || w > INT_MAX) return false;
    if (!small_int(x, x0) || !small_int(y, y0) || !small_int(right, x1) || !small_int(bottom, y1)) return false;
    if (x1 < x0 || y1 < y0) return false;
    // Only where drawing overwrites: the surface's mode and its image's are RGBA.
    object mode = nb::steal(PyObject_GetAttrString(draw.ptr(), "mode"));
    object im = nb::steal(mode ? PyObject_GetAttr(draw.ptr(), c.name(Name::im)) : nullptr);
    object im_mode = nb::steal(im ? PyObject_GetAttrString(im.ptr(), "mode") : nullptr);
    object size = nb::steal(im ? PyObject_GetAttr(im.ptr(), c.name(Name::size)) : nullptr);
    if (!size) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(mode.ptr()) || PyUnicode_CompareWithASCIIString(mode.ptr(), "RGBA") != 0 ||
        !PyUnicode_Check(im_mode.ptr()) || PyUnicode_CompareWithASCIIString(im_mode.ptr(), "RGBA") != 0 ||
        !PyTuple_CheckExact(size.ptr()) || PyTuple_GET_SIZE(size.ptr()) != 2)
        return false;
    long long image_w = PyLong_AsLongLong(PyTuple_GET_ITEM(size.ptr(), 0));
    long long image_h = PyLong_AsLongLong(PyTuple_GET_ITEM(size.ptr(), 1));
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }

    struct Span {
        long long lo, hi; // inclusive
    };
    const Span box_cols{x0, x1};
    const Span rows_top{y0, y0 + w - 1}, rows_bottom{y1 - w + 1, y1};
    const Span cols_left{x0, x0 + w - 1}, cols_right{x1 - w + 1, x1};
    const long long from = y0 + w, to = y1 - w + 1; // the columns' rows, `to` excluded
    const Span column_rows = from < to ? Span{from, to - 1} : Span{to + 1, from};
    const bool columns_drawn = from != to;
    struct Piece {
        Span cols, rows;
    };
    Piece pieces[4] = {
        {box_cols, rows_top}, {box_cols, rows_bottom}, {cols_left, column_rows}, {cols_right, column_rows}};
    size_t count = columns_drawn ? 4 : 2;

    bool drew = false;
    for (size_t i = 0; i < count; ++i) {
        long long left = std::max(pieces[i].cols.lo, 0LL), right_ = std::min(pieces[i].cols.hi, image_w - 1);
        long long top = std::max(pieces[i].rows.lo, 0LL), bottom_ = std::min(pieces[i].rows.hi, image_h - 1);
        if (left > right_ || top > bottom_) continue;
        object xy = list_of({tuple2(own(PyLong_FromLongLong(left)), own(PyLong_FromLongLong(top))),
                             tuple2(own(PyLong_FromLongLong(right_)), own(PyLong_FromLongLong(bottom_)))});
        draw_shape(c, Shape::rectangle, rectangle, draw, xy, outline, handle(Py_None), c.k(Const::one));
        drew = true;
    }
    if (!drew) {
        // Nothing lies on the image; Pillow still checks the colour.
        object off = own(PyLong_FromLong(-1));
        object xy = list_of({tuple2(off, off), tuple2(off, off)});
        draw_shape(c, Shape::rectangle, rectangle, draw, xy, outline, handle(Py_None), c.k(Const::one));
    }
    return true;
}

} // namespace

object represent_rect(const Ctx& c, PyObject* const* args) {
    RepresentRect::Args a(args);
    auto [x, y, w, h] = unpack_tlwh(a.tlwh);
    object label_pos;
    if (truth(a.show_border)) {
        object rectangle = c.attr(a.draw, Name::rectangle);
        object top_left = tuple2(x, y);
        object right = add(x, w);
        object bottom = add(y, h);
        object xy = list_of({top_left, tuple2(right, bottom)});
        bool drawn = false;
        if (is_pillow_operation(c, rectangle, a.draw, Bound::surface_rectangle)) {
            check_pillow_coordinates(xy);
            drawn = draw_wide_outline(c, rectangle, a.draw, x, y, right, bottom, a.fill_color, a.outline_color,
                                      a.thickness);
        }
        if (!drawn) draw_shape(c, Shape::rectangle, rectangle, a.draw, xy, a.fill_color, a.outline_color, a.thickness);
        label_pos = tuple2(x, y);
    } else {
        label_pos = box_centre(c, x, y, w, h);
    }
    return label_marker(c, a, label_pos);
}

object represent_circle(const Ctx& c, PyObject* const* args) {
    RepresentCircle::Args a(args);
    auto [x, y, w, h] = unpack_tlwh(a.tlwh);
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
        if (is_pillow_operation(c, ellipse, a.draw, Bound::surface_ellipse)) check_pillow_coordinates(xy);
        draw_shape(c, Shape::ellipse, ellipse, a.draw, xy, a.fill_color, a.outline_color, a.thickness);
        label_pos = tuple2(add(x, floordiv(w, c.k(Const::two))), y);
    } else {
        label_pos = center;
    }
    return label_marker(c, a, label_pos);
}

object represent_point(const Ctx& c, PyObject* const* args) {
    RepresentPoint::Args a(args);
    auto [x, y, w, h] = unpack_tlwh(a.tlwh);
    handle radius = a.thickness;
    object cx = to_int(add(x, mul(w, get_item(a.ref_pos, c.k(Const::zero)))));
    object cy = to_int(add(y, mul(h, get_item(a.ref_pos, c.k(Const::one)))));
    object new_tlwh = list_of({sub(cx, radius), sub(cy, radius), radius, radius});
    // Looked up on self, so a subclass's own circle marker draws the dot.
    object circle = c.attr(a.self, Name::represent_circle);
    note_handed_to(a.draw, circle, c.s.function_type);
    call_site<MarkerCall>(c, circle,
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
