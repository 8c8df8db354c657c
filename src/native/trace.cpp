// Traces: boxes mapped to integer pixel points, and the polyline through the
// newest of them.
#include "drawing.hpp"
#include "pillow_surface.hpp"

namespace viz {

// img_w, img_h = draw.im.size[:2]
void surface_size(const Ctx& c, handle draw, object (&wh)[2]) {
    object im = c.attr(draw, Name::im);
    object size = c.attr(im, Name::size);
    unpack(get_item(size, c.k(Const::head2)), wh);
}

// trace_to_pts(trace, img_sz, ref_pos)
object trace_to_pts(const Ctx& c, PyObject* const* args) {
    TraceToPts::Args a(args);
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

} // namespace

// VizObjectDraw.draw_trace_line(self, draw, trace, line_color, thickness, ref_pos, limit)
object draw_trace_line(const Ctx& c, PyObject* const* args) {
    DrawTraceLine::Args a(args);
    object wh[2];
    surface_size(c, a.draw, wh);
    object mapper = c.global(Name::trace_to_pts);
    object img_sz = list_of({wh[0], wh[1]});
    object pts = call_site<TraceToPtsCall>(c, mapper, {.trace = a.trace, .img_sz = img_sz, .ref_pos = a.ref_pos});

    // pts[-limit:]
    object start = neg(a.limit);
    object tail = own(PySlice_New(start.ptr(), nullptr, nullptr));
    pts = get_item(pts, tail);

    object line_color = borrow(a.line_color.ptr());
    if (line_color.is_none()) line_color = c.attr(a.self, Name::border_color);

    Py_ssize_t n = PyObject_Length(pts.ptr());
    if (n < 0) raise_current();
    // for i in range(len(pts) - 1): one draw.line per segment
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        // (int(pts[i][0]), int(pts[i][1])), then the same for i + 1
        object p0 = point_at(c, pts, i), p1 = point_at(c, pts, i + 1);
        object xy = list_of({p0, p1});
        object line = c.attr(a.draw, Name::line);
        if (is_pillow_operation(c, line, a.draw, Bound::surface_line)) check_pillow_coordinates(xy);
        draw_line(c, line, a.draw, xy, line_color, a.thickness);
    }
    return borrow(Py_None);
}

} // namespace viz
