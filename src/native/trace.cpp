// Traces: boxes mapped to integer pixel points, and the polyline through the
// newest of them.
#include "callable.hpp"
#include "drawing.hpp"
#include "pillow_surface.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace viz {

// img_w, img_h = draw.im.size[:2]
void surface_size(const Ctx& c, handle draw, object (&wh)[2]) {
    object im = c.attr(draw, Name::im);
    object size = c.attr(im, Name::size);
    unpack(get_item(size, c.k(Const::head2)), wh);
}

namespace {

// The common input of trace_to_pts computed in C: numbers that are exact
// floats, or exact ints below 2**53 in magnitude (each of which a float
// holds exactly, as Python converts it). Python's float arithmetic is the
// C doubles' (this file is built without contracting a product and a sum
// into one rounding); ints stay ints while both operands are.
struct Number {
    bool is_int = false;
    long long i = 0;
    double d = 0;

    double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

constexpr long long kExactInts = 1LL << 53;

bool within_exact_ints(long long v) { return v > -kExactInts && v < kExactInts; }

bool read_number(PyObject* v, Number& out) {
    if (PyFloat_CheckExact(v)) {
        out = {false, 0, PyFloat_AS_DOUBLE(v)};
        return true;
    }
    long long value = 0;
    if (!exact_long_long(v, value)) return false;
    out = {true, value, 0};
    return within_exact_ints(value);
}

// a * b and a + b; false where an int result would leave the exact range.
bool times(const Number& a, const Number& b, Number& out) {
    if (a.is_int && b.is_int) {
        long long r = 0;
        if (__builtin_mul_overflow(a.i, b.i, &r) || !within_exact_ints(r)) return false;
        out = {true, r, 0};
        return true;
    }
    out = {false, 0, a.as_double() * b.as_double()};
    return true;
}

bool plus(const Number& a, const Number& b, Number& out) {
    if (a.is_int && b.is_int) {
        long long r = a.i + b.i; // both below 2**53: no overflow
        if (!within_exact_ints(r)) return false;
        out = {true, r, 0};
        return true;
    }
    out = {false, 0, a.as_double() + b.as_double()};
    return true;
}

// v < 1.0, exactly as Python compares an int or a float with it.
bool below_one(const Number& v) { return v.is_int ? v.i < 1 : v.d < 1.0; }

// int(v); false for NaN, infinities and values whose int leaves C's long
// long (the general code then raises or builds the big int).
bool truncate(const Number& v, long long& out) {
    if (v.is_int) {
        out = v.i;
        return true;
    }
    constexpr double kLimit = 9223372036854775808.0; // 2**63
    if (!(v.d > -kLimit && v.d < kLimit)) return false;
    out = static_cast<long long>(v.d); // truncates toward zero, as int() does
    return true;
}

bool read_pair(PyObject* seq, Number (&out)[2], bool exactly_two) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (exactly_two ? n != 2 : n < 2) return false;
    return read_number(PySequence_Fast_GET_ITEM(seq, 0), out[0]) &&
           read_number(PySequence_Fast_GET_ITEM(seq, 1), out[1]);
}

// trace_to_pts's points for an exact list or tuple of exact lists or tuples
// of four such numbers, img_sz of two and ref_pos indexable by 0 and 1
// without running code, into `points`; false, with nothing raised and
// nothing run, for any other input or any value the general code must
// handle (it then raises the same error at the same point, or makes a big
// int). Nothing is allocated on the Python heap, so nothing a collection
// runs can change the trace under the loop.
bool plain_trace_values(handle trace, handle img_sz, handle ref_pos, std::vector<TracePoint>& points) {
    PyObject* boxes = trace.ptr();
    Number size[2], ref[2];
    if ((!PyList_CheckExact(boxes) && !PyTuple_CheckExact(boxes)) || !read_pair(img_sz.ptr(), size, true)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(boxes);
    if (n > 0 && !read_pair(ref_pos.ptr(), ref, false)) return false;

    // The boxes and their numbers lie wherever their owner made them, a
    // cache miss each: their lines are asked for together, not one after
    // another as the loop below reads them.
    for (Py_ssize_t i = 0; i < n; ++i) __builtin_prefetch(PySequence_Fast_GET_ITEM(boxes, i));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* box = PySequence_Fast_GET_ITEM(boxes, i);
        if (PyTuple_CheckExact(box) && PyTuple_GET_SIZE(box) == 4)
            for (Py_ssize_t k = 0; k < 4; ++k) __builtin_prefetch(PyTuple_GET_ITEM(box, k));
        else if (PyList_CheckExact(box))
            __builtin_prefetch(PySequence_Fast_ITEMS(box));
    }

    points.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* box = PySequence_Fast_GET_ITEM(boxes, i);
        if ((!PyList_CheckExact(box) && !PyTuple_CheckExact(box)) || PySequence_Fast_GET_SIZE(box) != 4) return false;
        Number v[4];
        for (Py_ssize_t k = 0; k < 4; ++k)
            if (!read_number(PySequence_Fast_GET_ITEM(box, k), v[k])) return false;
        const Number &x = v[0], &y = v[1], &w = v[2], &h = v[3];
        Number pos_x, pos_y, product;
        if (!times(w, ref[0], product) || !plus(x, product, pos_x)) return false;
        if (!times(h, ref[1], product) || !plus(y, product, pos_y)) return false;
        if (below_one(w) && below_one(h)) {
            if (!times(pos_x, size[0], pos_x) || !times(pos_y, size[1], pos_y)) return false;
        }
        if (!truncate(pos_x, points[i].x) || !truncate(pos_y, points[i].y)) return false;
    }
    return true;
}

// The list of (x, y) int tuples trace_to_pts returns for `points`.
object point_list(const TracePoint* points, size_t n) {
    object pts = own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
        object px = own(PyLong_FromLongLong(points[i].x));
        object py = own(PyLong_FromLongLong(points[i].y));
        PyList_SET_ITEM(pts.ptr(), static_cast<Py_ssize_t>(i), tuple2(px, py).release().ptr());
    }
    return pts;
}

object plain_trace_points(handle trace, handle img_sz, handle ref_pos) {
    std::vector<TracePoint> points;
    if (!plain_trace_values(trace, img_sz, ref_pos, points)) return object();
    return point_list(points.data(), points.size());
}

} // namespace

// trace_to_pts(trace, img_sz, ref_pos)
object trace_to_pts(const Ctx& c, PyObject* const* args) {
    TraceToPts::Args a(args);
    if (object pts = plain_trace_points(a.trace, a.img_sz, a.ref_pos)) return pts;
    object wh[2];
    unpack(a.img_sz, wh);
    auto& [img_w, img_h] = wh;
    object pts = own(PyList_New(0));
    object it = own(PyObject_GetIter(a.trace.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object tlwh = nb::steal(raw);
        object box[4];
        unpack(tlwh, box);
        auto& [x, y, w, h] = box;
        object pos_x = add(x, mul(w, get_item(a.ref_pos, c.k(Const::zero))));
        object pos_y = add(y, mul(h, get_item(a.ref_pos, c.k(Const::one))));
        object pt;
        // Per box: normalised when both width and height are below one.
        if (compare(w, c.k(Const::float_one), Py_LT) && compare(h, c.k(Const::float_one), Py_LT)) {
            object px = to_int(mul(pos_x, img_w));
            object py = to_int(mul(pos_y, img_h));
            pt = tuple2(px, py);
        } else {
            object px = to_int(pos_x);
            object py = to_int(pos_y);
            pt = tuple2(px, py);
        }
        check(PyList_Append(pts.ptr(), pt.ptr()));
    }
    if (PyErr_Occurred()) raise_current();
    return pts;
}

namespace {

// (int(pts[i][0]), int(pts[i][1])). A list of (int, int) tuples, as
// trace_to_pts makes, is read directly: indexing and int() then run no other
// code and give the same objects.
object point_at(const Ctx& c, handle pts, Py_ssize_t i) {
    PyObject* list = pts.ptr();
    if (PyList_CheckExact(list) && i < PyList_GET_SIZE(list)) {
        PyObject* p = PyList_GET_ITEM(list, i);
        if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) >= 2 && PyLong_CheckExact(PyTuple_GET_ITEM(p, 0)) &&
            PyLong_CheckExact(PyTuple_GET_ITEM(p, 1)))
            return tuple2(PyTuple_GET_ITEM(p, 0), PyTuple_GET_ITEM(p, 1));
    }
    object index = own(PyLong_FromSsize_t(i));
    object x = to_int(get_item(get_item(pts, index), c.k(Const::zero)));
    object y = to_int(get_item(get_item(pts, index), c.k(Const::one)));
    return tuple2(x, y);
}

// for i in range(len(pts) - 1): one draw.line per segment, looked up afresh.
object draw_segments(const Ctx& c, handle draw, handle pts, handle line_color, handle thickness) {
    Py_ssize_t n = PyObject_Length(pts.ptr());
    if (n < 0) raise_current();
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        // (int(pts[i][0]), int(pts[i][1])), then the same for i + 1
        object p0 = point_at(c, pts, i), p1 = point_at(c, pts, i + 1);
        object xy = list_of({p0, p1});
        object line = c.attr(draw, Name::line);
        if (is_pillow_operation(c, line, draw, Bound::surface_line)) check_pillow_coordinates(xy);
        draw_line(c, line, draw, xy, line_color, thickness);
    }
    return borrow(Py_None);
}

// pts[-limit:] of n points, for an exact int limit: the index the tail starts at.
size_t tail_start(long long limit, size_t n) {
    const long long count = static_cast<long long>(n);
    long long start = -limit; // |limit| < 2**62 here
    if (start < 0) start = std::max(start + count, 0LL);
    return static_cast<size_t>(std::min(start, count));
}

// An exact int whose negation, and its sum with a list's length, stay in C.
bool plain_limit(handle limit, long long& out) {
    return exact_long_long(limit.ptr(), out) && out > -(1LL << 62) && out < (1LL << 62);
}

} // namespace

// VizObjectDraw.draw_trace_line(self, draw, trace, line_color, thickness, ref_pos, limit)
object draw_trace_line(const Ctx& c, PyObject* const* args) {
    DrawTraceLine::Args a(args);
    object wh[2];
    surface_size(c, a.draw, wh);
    object mapper = c.global(Name::trace_to_pts);
    object img_sz = list_of({wh[0], wh[1]});

    // The module's own trace_to_pts on a plain trace: its points are
    // computed here without the list it would return (nobody else sees
    // it), sliced as the list would be, and drawn straight from C when
    // the surface is Pillow's own; the list is made only for what else
    // must read it.
    object pts;
    long long limit = 0;
    std::vector<TracePoint> points;
    if (is_own_function(c.s, mapper, trace_to_pts) && plain_limit(a.limit, limit) &&
        plain_trace_values(a.trace, img_sz, a.ref_pos, points)) {
        const size_t start = tail_start(limit, points.size());
        const TracePoint* tail = points.data() + start;
        const size_t kept = points.size() - start;
        object line_color = borrow(a.line_color.ptr());
        if (line_color.is_none()) line_color = c.attr(a.self, Name::border_color);
        if (draw_polyline(c, a.draw, tail, kept, line_color, a.thickness)) return borrow(Py_None);
        pts = point_list(tail, kept);
        return draw_segments(c, a.draw, pts, line_color, a.thickness);
    }

    pts = call_site<TraceToPtsCall>(c, mapper, {.trace = a.trace, .img_sz = img_sz, .ref_pos = a.ref_pos});

    // pts[-limit:]
    object start = neg(a.limit);
    object tail = own(PySlice_New(start.ptr(), nullptr, nullptr));
    pts = get_item(pts, tail);

    object line_color = borrow(a.line_color.ptr());
    if (line_color.is_none()) line_color = c.attr(a.self, Name::border_color);

    // On Pillow's own surface, the whole polyline at once where that draws
    // what the segments' calls would.
    if (draw_polyline(c, a.draw, pts, line_color, a.thickness)) return borrow(Py_None);
    return draw_segments(c, a.draw, pts, line_color, a.thickness);
}

} // namespace viz
