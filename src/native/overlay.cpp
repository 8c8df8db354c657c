// The frame-in, frame-out entry points: the overlay pipeline around
// draw_objects, in its general form and as a native fast path.
//
// The general path makes the library calls one by one, each looked up in the
// module namespace. The fast path gives the same frame, the same calls to
// everything a caller can replace and the same errors, with far less
// whole-frame work: the frame is copied straight into the BGR result before
// drawing (where the general path copies it), the overlay is a Pillow image
// mapped onto a reused buffer, and compositing is a native pass over the
// drawn rows of the result.
// It is taken only when every library object it stands in for is the one
// bound at import and the frame is an 8-bit (H, W, 3) ndarray.
#include "composite.hpp"
#include "drawing.hpp"
#include "frame_buffers.hpp"
#include "names.hpp"

#include <atomic>
#include <climits>
#include <memory>
#include <vector>

namespace viz {

namespace {

// The library objects bound at import that the fast path stands in for.
struct Bindings {
    object cv2, cvtColor, bgr2rgba, rgba2bgr;
    object np, array, ndarray, empty, uint8;
    object image, fromarray, new_, alpha_composite, frombuffer;
    object image_draw, draw;
};
Bindings* bindings = nullptr;
std::atomic<bool> fast_path_enabled{true};

// draw_objects as an entry point calls it: looked up on the renderer, with
// that entry point's keywords.
using LayerCall = void (*)(PyObject* const* a, handle draw);

object general_finish(handle pil_base_im, handle pil_viz_im);

object general_pipeline(PyObject* const* a, LayerCall layer) {
    handle img = a[1];
    object cvt = get_attr(global(names::cv2), names::cvtColor);
    object copy = call_method(names::copy, {img});
    object code = get_attr(global(names::cv2), names::COLOR_BGR2RGBA);
    object cv_im_rgba = call(cvt, {copy, code});
    object fromarray = get_attr(global(names::Image), names::fromarray);
    object pil_base_im = call(fromarray, {cv_im_rgba, handle(consts::rgba)});
    object new_image = get_attr(global(names::Image), names::new_);
    object size = get_attr(pil_base_im, names::size);
    object pil_viz_im = call(new_image, {handle(consts::rgba), size, handle(consts::transparent_white)});
    object draw_ctor = get_attr(global(names::ImageDraw), names::Draw);
    object draw = call(draw_ctor, {pil_viz_im, handle(consts::rgba)});
    layer(a, draw);
    return general_finish(pil_base_im, pil_viz_im);
}

// The steps after drawing: composite, back to an array, back to BGR.
object general_finish(handle pil_base_im, handle pil_viz_im) {
    object composite = get_attr(global(names::Image), names::alpha_composite);
    object pil_out = call(composite, {pil_base_im, pil_viz_im});
    object cvt_back = get_attr(global(names::cv2), names::cvtColor);
    object array = call(get_attr(global(names::np), names::array), {pil_out});
    object code_back = get_attr(global(names::cv2), names::COLOR_RGBA2BGR);
    return call(cvt_back, {array, code_back});
}

bool is_bound(PyObject* name, const object& expected) {
    PyObject* v = PyDict_GetItemWithError(module_dict, name);
    if (!v) PyErr_Clear();
    return v == expected.ptr();
}

bool attr_is(const object& owner, PyObject* name, const object& expected) {
    object v = nb::steal(PyObject_GetAttr(owner.ptr(), name));
    if (!v) PyErr_Clear();
    return v.ptr() == expected.ptr();
}

// Every module name and library attribute the general path would use is the
// object bound at import, so skipping those calls changes nothing visible.
bool libraries_untouched() {
    if (!bindings || !fast_path_enabled.load(std::memory_order_relaxed)) return false;
    Bindings& b = *bindings;
    return is_bound(names::cv2, b.cv2) && is_bound(names::np, b.np) && is_bound(names::Image, b.image) &&
           is_bound(names::ImageDraw, b.image_draw) && attr_is(b.cv2, names::cvtColor, b.cvtColor) &&
           attr_is(b.cv2, names::COLOR_BGR2RGBA, b.bgr2rgba) && attr_is(b.cv2, names::COLOR_RGBA2BGR, b.rgba2bgr) &&
           attr_is(b.np, names::array, b.array) && attr_is(b.np, names::empty, b.empty) &&
           attr_is(b.np, names::uint8, b.uint8) && attr_is(b.image, names::fromarray, b.fromarray) &&
           attr_is(b.image, names::new_, b.new_) && attr_is(b.image, names::alpha_composite, b.alpha_composite) &&
           attr_is(b.image, names::frombuffer, b.frombuffer) && attr_is(b.image_draw, names::Draw, b.draw);
}

// A buffer view of a Python object, released on scope exit or on request.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }
    void release() {
        if (held) PyBuffer_Release(&view);
        held = false;
    }
    // Raises the exporter's error when `obj` does not export such a view.
    void open(handle obj, int flags) {
        check(PyObject_GetBuffer(obj.ptr(), &view, flags));
        held = true;
    }
    // False (with the error cleared) when `obj` does not export such a view.
    bool try_open(handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view, flags) < 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        return true;
    }
};

// True when `img` is an exact ndarray of 8-bit samples shaped (H, W, 3) with
// H, W > 0 and a size Pillow and this module can address; `frame` then holds
// its view.
bool open_frame(handle img, BufferView& frame) {
    if (Py_TYPE(img.ptr()) != reinterpret_cast<PyTypeObject*>(bindings->ndarray.ptr())) return false;
    if (!frame.try_open(img, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& v = frame.view;
    if (v.ndim != 3 || v.itemsize != 1 || !v.format || v.format[0] != 'B' || v.format[1] != 0) return false;
    Py_ssize_t h = v.shape[0], w = v.shape[1];
    return v.shape[2] == 3 && h > 0 && w > 0 && h <= INT_MAX / 4 && w <= INT_MAX / 4 &&
           static_cast<long long>(h) * w <= INT_MAX / 4;
}

pixels::BgrFrame bgr_frame(const Py_buffer& v) {
    return {
        static_cast<const uint8_t*>(v.buf), v.strides[0], v.strides[1], v.strides[2], static_cast<size_t>(v.shape[1]),
        static_cast<size_t>(v.shape[0])};
}

object fast_pipeline(PyObject* const* a, LayerCall layer, BufferView& frame_view) {
    Bindings& b = *bindings;
    pixels::BgrFrame frame = bgr_frame(frame_view.view);
    object width = own(PyLong_FromSize_t(frame.width));
    object height = own(PyLong_FromSize_t(frame.height));

    // The result starts as the copy of the frame that the general path makes
    // before drawing; the overlay is composited onto it afterwards.
    object shape = tuple_of({height, width, handle(consts::three)});
    object result = call(b.empty, {shape, b.uint8});
    BufferView out;
    out.open(result, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    auto* out_data = static_cast<uint8_t*>(out.view.buf);
    {
        nb::gil_scoped_release nogil;
        pixels::copy_frame(frame, out_data);
    }
    // Nothing reads the frame from here on: let go of it before any caller
    // code runs, as the general path holds nothing of it either.
    frame_view.release();

    OverlayLease lease(frame.width * frame.height * 4);
    object overlay =
        call(b.frombuffer, {handle(consts::rgba), tuple2(width, height), lease.buffer(), handle(consts::raw),
                            handle(consts::rgba), handle(consts::zero), handle(consts::one)});
    // The mapped image is marked read-only only so that Pillow copies it
    // before drawing; the buffer is ours and meant to be drawn on.
    set_attr(overlay, names::readonly, handle(consts::zero));
    object core = get_attr(overlay, names::im);
    object draw = call(b.draw, {overlay, handle(consts::rgba)});
    if (get_attr(overlay, names::im).ptr() != core.ptr()) {
        // This Pillow copies the image anyway: the buffer would not see the
        // drawing. Use the general path from now on.
        fast_path_enabled.store(false, std::memory_order_relaxed);
        return general_pipeline(a, layer);
    }
    layer(a, draw);
    draw.reset();
    if (get_attr(overlay, names::im).ptr() != core.ptr() || !libraries_untouched()) {
        // Drawing replaced the overlay's pixels or rebound a library name the
        // remaining steps use: finish as the general path does, from the base
        // image it would have made before drawing.
        object rgba = call(b.cvtColor, {result, b.bgr2rgba});
        object base = call(b.fromarray, {rgba, handle(consts::rgba)});
        return general_finish(base, overlay);
    }
    core.reset();
    overlay.reset();

    if (lease.exclusive()) {
        {
            nb::gil_scoped_release nogil;
            pixels::composite_in_place(out_data, lease.data(), frame.width, frame.height, /*reset_overlay=*/true);
        }
        lease.give_back_clean();
        return result;
    }
    // The caller kept the overlay (through the drawing surface) and may draw
    // on it while the GIL is released: composite from a snapshot, and leave
    // their overlay as they drew it.
    std::vector<uint8_t> snapshot(lease.data(), lease.data() + frame.width * frame.height * 4);
    {
        nb::gil_scoped_release nogil;
        pixels::composite_in_place(out_data, snapshot.data(), frame.width, frame.height, /*reset_overlay=*/false);
    }
    return result;
}

object run_pipeline(PyObject* const* a, LayerCall layer) {
    if (libraries_untouched()) {
        BufferView frame;
        if (open_frame(a[1], frame)) return fast_pipeline(a, layer, frame);
    }
    return general_pipeline(a, layer);
}

// self.draw_objects(draw=draw, objs=detections, show_border=show_bbox, random_color=random_color,
//                   border_type=BorderType.RECT, show_label=..., show_classname=..., show_confidence=...,
//                   show_class_id=..., show_tid=False, show_trace=False)
void detections_layer(PyObject* const* a, handle draw) {
    object method = get_attr(a[0], names::draw_objects);
    object rect = get_attr(global(names::BorderType), names::RECT);
    handle no(Py_False);
    call(method, {draw, a[2], a[3], a[4], rect, a[5], a[7], a[6], a[8], no, no}, kw::detections);
}

// self.draw_objects(draw=draw, objs=tracks, show_border=show_bbox, random_color=random_color,
//                   border_type=BorderType.RECT, show_label=..., show_confidence=False, show_class_id=False,
//                   show_classname=..., show_tid=show_track_id, show_trace=..., trace_len_limit=..., ref_pos=...)
void tracks_layer(PyObject* const* a, handle draw) {
    object method = get_attr(a[0], names::draw_objects);
    object rect = get_attr(global(names::BorderType), names::RECT);
    handle no(Py_False);
    call(method, {draw, a[2], a[3], a[4], rect, a[5], no, no, a[6], a[7], a[8], a[9], a[10]}, kw::tracks);
}

} // namespace

// VizObjectDraw.draw_detections(self, img, detections, show_bbox, random_color, show_label,
//                               show_confidence, show_classname, show_class_id)
object draw_detections(PyObject* const* a) { return run_pipeline(a, detections_layer); }

// VizObjectDraw.draw_tracks(self, img, tracks, show_bbox, random_color, show_label, show_classname,
//                           show_track_id, show_trace, trace_len_limit, ref_pos)
object draw_tracks(PyObject* const* a) { return run_pipeline(a, tracks_layer); }

void capture_overlay_bindings() {
    auto b = std::make_unique<Bindings>();
    b->cv2 = global(names::cv2);
    b->cvtColor = get_attr(b->cv2, names::cvtColor);
    b->bgr2rgba = get_attr(b->cv2, names::COLOR_BGR2RGBA);
    b->rgba2bgr = get_attr(b->cv2, names::COLOR_RGBA2BGR);
    b->np = global(names::np);
    b->array = get_attr(b->np, names::array);
    b->ndarray = get_attr(b->np, names::ndarray);
    b->empty = get_attr(b->np, names::empty);
    b->uint8 = get_attr(b->np, names::uint8);
    b->image = global(names::Image);
    b->fromarray = get_attr(b->image, names::fromarray);
    b->new_ = get_attr(b->image, names::new_);
    b->alpha_composite = get_attr(b->image, names::alpha_composite);
    b->frombuffer = get_attr(b->image, names::frombuffer);
    b->image_draw = global(names::ImageDraw);
    b->draw = get_attr(b->image_draw, names::Draw);
    delete bindings; // from an earlier import attempt that got this far
    bindings = b.release();
}

} // namespace viz
