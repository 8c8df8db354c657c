// Traces: boxes mapped to integer pixel points, and the polyline through the
// newest of them.
#include "drawing.hpp"
#include "names.hpp"

namespace viz {

// img_w, img_h = draw.im.size[:2]
void surface_size(handle draw, object (&wh)[2]) {
    object im = get_attr(draw, names::im);
    object size = get_attr(im, names::size);
    unpack(get_item(size, consts::head2), wh);
}

// trace_to_pts(trace, img_sz, ref_pos)
object trace_to_pts(PyObject* const* a) {
    handle trace = a[0], img_sz = a[1], ref_pos = a[2];
    object wh[2];
    unpack(img_sz, wh);
    auto& [img_w, img_h] = wh;
    object pts = own(PyList_New(0));
    object it = own(PyObject_GetIter(trace.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object tlwh = nb::steal(raw);
        object box[4];
        unpack(tlwh, box);
        auto& [x, y, w, h] = box;
        object pos_x = add(x, mul(w, get_item(ref_pos, consts::zero)));
        object pos_y = add(y, mul(h, get_item(ref_pos, consts::one)));
        object pt;
        // Per box: normalised when both width and height are below one.
        if (compare(w, consts::float_one, Py_LT) && compare(h, consts::float_one, Py_LT)) {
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

// VizObjectDraw.draw_trace_line(self, draw, trace, line_color, thickness, ref_pos, limit)
object draw_trace_line(PyObject* const* a) {
    handle self = a[0], draw = a[1], trace = a[2], thickness = a[4], ref_pos = a[5], limit = a[6];
    object wh[2];
    surface_size(draw, wh);
    object mapper = global(names::trace_to_pts);
    object img_sz = list_of({wh[0], wh[1]});
    object pts = call(mapper, {trace, img_sz, ref_pos}, kw::trace_to_pts);

    // pts[-limit:]
    object start = neg(limit);
    object tail = own(PySlice_New(start.ptr(), nullptr, nullptr));
    pts = get_item(pts, tail);

    object line_color = borrow(a[3]);
    if (line_color.is_none()) line_color = get_attr(self, names::border_color);

    Py_ssize_t n = PyObject_Length(pts.ptr());
    if (n < 0) raise_current();
    // for i in range(len(pts) - 1): one draw.line per segment
    object index = own(PyLong_FromSsize_t(0));
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        object next = own(PyLong_FromSsize_t(i + 1));
        // (int(pts[i][0]), int(pts[i][1])), then the same for i + 1
        object x0 = to_int(get_item(get_item(pts, index), consts::zero));
        object y0 = to_int(get_item(get_item(pts, index), consts::one));
        object x1 = to_int(get_item(get_item(pts, next), consts::zero));
        object y1 = to_int(get_item(get_item(pts, next), consts::one));
        object xy = list_of({tuple2(x0, y0), tuple2(x1, y1)});
        call_method(names::line, {draw, xy, line_color, thickness}, kw::line);
        index = next;
    }
    return borrow(Py_None);
}

} // namespace viz
