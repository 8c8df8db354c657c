// The frame-in, frame-out entry points: the overlay pipeline around
// draw_objects, in its general form and as a native fast path.
//
// The general path makes the library calls one by one, each looked up in the
// module namespace. The fast path gives the same frame, the same calls to
// everything a caller can replace and the same errors, with far less
// whole-frame work: the frame is copied straight into the BGR result before
// drawing (where the general path copies it), or while drawing when nothing
// a caller supplied can run until drawing ends, the overlay is a Pillow image
// mapped onto a reused buffer, and compositing is a native pass over the
// drawn rows of the result.
// It is taken only when every library object it stands in for is the one
// bound at import and the frame is an 8-bit (H, W, 3) ndarray.
#include "composite.hpp"
#include "drawing.hpp"
#include "drawn_region.hpp"
#include "frame_buffers.hpp"
#include "in_place_api.hpp"
#include "overlay_pixels_api.hpp"
#include "own_drawing.hpp"
#include "pillow_surface.hpp"

#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace viz {

namespace {

// draw_objects as an entry point calls it: the lookups the call starts with,
// then the call itself on a drawing surface.
struct Layer {
    // Looks up what the call uses, once: later calls reuse what was found.
    virtual void look_up() const = 0;
    virtual void draw(handle surface) const = 0;
    // True, after look_up, when the call is the module's own draw_objects on
    // no records at all: it then reads the surface's size, draws nothing
    // and calls nothing a caller could have replaced.
    virtual bool draws_nothing() const = 0;
    // True, before look_up, when look_up and draw can run no code but the
    // module's own on plain data (own_drawing.hpp).
    virtual bool runs_only_module_code() const = 0;
    // True when the records are an exact empty list or tuple: such a call
    // most likely draws nothing, and its copy is the whole of its work.
    virtual bool no_records() const = 0;
};

object general_finish(const Ctx& c, handle pil_base_im, handle pil_viz_im);

// The pointer held by the capsule `capsule_name` at `module`.`attr`, found
// among the modules already imported (no import runs for it: an import could
// run a caller's hooks); null when the module, the attribute or the capsule
// is not there. Only an error from sys.modules itself is left set.
const void* capsule_of_imported(const char* module, const char* attr, const char* capsule_name) {
    object name = own(PyUnicode_FromString(module));
    object found = nb::steal(PyImport_GetModule(name.ptr()));
    if (!found) return nullptr;
    object capsule = nb::steal(PyObject_GetAttrString(found.ptr(), attr));
    if (!capsule || !PyCapsule_IsValid(capsule.ptr(), capsule_name)) {
        PyErr_Clear();
        return nullptr;
    }
    return PyCapsule_GetPointer(capsule.ptr(), capsule_name);
}

// The label engine's overlay API, from the module utils imported it as; null
// when it is not there or of another version, and labels are then pasted by
// Pillow.
const OverlayPixelsApi* overlay_pixels_api(const Ctx& c) {
    if (c.s.overlay_pixels_sought) return c.s.overlay_pixels;
    c.s.overlay_pixels_sought = true;
    auto* api = static_cast<const OverlayPixelsApi*>(
        capsule_of_imported(kTextModuleName, kOverlayPixelsAttr, kOverlayPixelsCapsule));
    PyErr_Clear(); // not there: labels are pasted
    if (api && api->version == kOverlayPixelsVersion) c.s.overlay_pixels = api;
    return c.s.overlay_pixels;
}

// While a layer draws on the overlay: its core and pixels made known to the
// label engine, which then writes labels straight into them.
class OverlayPixelsNoted {
public:
    OverlayPixelsNoted(const OverlayPixelsApi* api, handle core, uint8_t* rgba, size_t width, size_t height)
        : api_(api), core_(core.ptr()) {
        if (api_ && !api_->begin(core_, rgba, static_cast<int64_t>(width), static_cast<int64_t>(height)))
            api_ = nullptr;
    }
    ~OverlayPixelsNoted() {
        if (api_) api_->end(core_);
    }
    OverlayPixelsNoted(const OverlayPixelsNoted&) = delete;
    OverlayPixelsNoted& operator=(const OverlayPixelsNoted&) = delete;

private:
    const OverlayPixelsApi* api_;
    PyObject* core_; // held by the caller while noted
};

object general_pipeline(const Ctx& c, handle img, const Layer& layer) {
    object cvt = c.global_attr(Name::cv2, Name::cvtColor);
    object copy = call_method(c.name(Name::copy), {img});
    object code = c.global_attr(Name::cv2, Name::COLOR_BGR2RGBA);
    object cv_im_rgba = call(cvt, {copy, code});
    object fromarray = c.global_attr(Name::Image, Name::fromarray);
    object pil_base_im = call(fromarray, {cv_im_rgba, c.k(Const::rgba)});
    object new_image = c.global_attr(Name::Image, Name::new_);
    object size = c.attr(pil_base_im, Name::size);
    object pil_viz_im = call(new_image, {c.k(Const::rgba), size, c.k(Const::transparent_white)});
    object draw_ctor = c.global_attr(Name::ImageDraw, Name::Draw);
    object draw = call(draw_ctor, {pil_viz_im, c.k(Const::rgba)});
    layer.look_up();
    layer.draw(draw);
    return general_finish(c, pil_base_im, pil_viz_im);
}

// The steps after drawing: composite, back to an array, back to BGR.
object general_finish(const Ctx& c, handle pil_base_im, handle pil_viz_im) {
    object composite = c.global_attr(Name::Image, Name::alpha_composite);
    object pil_out = call(composite, {pil_base_im, pil_viz_im});
    object cvt_back = c.global_attr(Name::cv2, Name::cvtColor);
    object array = call(c.global_attr(Name::np, Name::array), {pil_out});
    object code_back = c.global_attr(Name::cv2, Name::COLOR_RGBA2BGR);
    return call(cvt_back, {array, code_back});
}

bool is_bound(const Ctx& c, Name name, Bound expected) {
    PyObject* v = PyDict_GetItemWithError(c.globals, c.name(name));
    if (!v) PyErr_Clear();
    return v == c.bound(expected);
}

bool attr_is(const Ctx& c, Bound owner, Name name, Bound expected) {
    object v = nb::steal(PyObject_GetAttr(c.bound(owner), c.name(name)));
    if (!v) PyErr_Clear();
    return v.ptr() == c.bound(expected);
}

// Every module name and library attribute the general path would use is the
// object bound at import, so skipping those calls changes nothing visible.
bool libraries_untouched(const Ctx& c) {
    if (!c.s.bindings_set || !c.s.fast_path_enabled.load(std::memory_order_relaxed)) return false;
    using B = Bound;
    return is_bound(c, Name::cv2, B::cv2) && is_bound(c, Name::np, B::np) && is_bound(c, Name::Image, B::image) &&
           is_bound(c, Name::ImageDraw, B::image_draw) && attr_is(c, B::cv2, Name::cvtColor, B::cvtColor) &&
           attr_is(c, B::cv2, Name::COLOR_BGR2RGBA, B::bgr2rgba) &&
           attr_is(c, B::cv2, Name::COLOR_RGBA2BGR, B::rgba2bgr) && attr_is(c, B::np, Name::array, B::array) &&
           attr_is(c, B::np, Name::empty, B::empty) && attr_is(c, B::np, Name::uint8, B::uint8) &&
           attr_is(c, B::image, Name::fromarray, B::fromarray) && attr_is(c, B::image, Name::new_, B::new_) &&
           attr_is(c, B::image, Name::alpha_composite, B::alpha_composite) &&
           attr_is(c, B::image, Name::frombuffer, B::frombuffer) && attr_is(c, B::image_draw, Name::Draw, B::draw);
}

// ImageDraw.Draw would build its surface with the class and constructor
// bound at import, so not building one calls nothing a caller replaced.
bool surface_class_untouched(const Ctx& c) {
    if (!attr_is(c, Bound::image_draw, Name::ImageDraw, Bound::surface_type)) return false;
    return attr_is(c, Bound::surface_type, Name::__init__, Bound::surface_init);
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

// True when a view is of 8-bit samples shaped (H, W, 3) with H, W > 0 and a
// size Pillow and this module can address.
bool frame_fits(const Py_buffer& v) {
    if (v.ndim != 3 || v.itemsize != 1 || !v.format || v.format[0] != 'B' || v.format[1] != 0) return false;
    Py_ssize_t h = v.shape[0], w = v.shape[1];
    return v.shape[2] == 3 && h > 0 && w > 0 && h <= INT_MAX / 4 && w <= INT_MAX / 4 &&
           static_cast<long long>(h) * w <= INT_MAX / 4;
}

// True when `img` is an exact ndarray whose view fits (frame_fits); `frame`
// then holds its view.
bool open_frame(const Ctx& c, handle img, BufferView& frame) {
    if (Py_TYPE(img.ptr()) != reinterpret_cast<PyTypeObject*>(c.bound(Bound::ndarray))) return false;
    return frame.try_open(img, PyBUF_RECORDS_RO) && frame_fits(frame.view);
}

pixels::BgrFrame bgr_frame(const Py_buffer& v) {
    return {
        static_cast<const uint8_t*>(v.buf), v.strides[0], v.strides[1], v.strides[2], static_cast<size_t>(v.shape[1]),
        static_cast<size_t>(v.shape[0])};
}

// With `in_place` (the frame's array, drawn on in place), the result is the
// frame itself: its view is writable and C-contiguous, and the shapes are
// already blended into it, where the general path would have taken its copy.
object fast_pipeline(const Ctx& c, const Layer& layer, BufferView& frame_view, handle in_place = handle()) {
    auto b = [&c](Bound which) { return handle(c.bound(which)); };
    pixels::BgrFrame frame = bgr_frame(frame_view.view);
    object width = own(PyLong_FromSize_t(frame.width));
    object height = own(PyLong_FromSize_t(frame.height));

    // The result starts as the copy of the frame that the general path makes
    // before drawing; the overlay is composited onto it afterwards.
    object result;
    BufferView out;
    uint8_t* out_data;
    if (in_place) {
        result = borrow(in_place.ptr());
        out_data = static_cast<uint8_t*>(frame_view.view.buf);
    } else {
        object shape = tuple_of({height, width, c.k(Const::three)});
        result = call(b(Bound::empty), {shape, b(Bound::uint8)});
        out.open(result, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        out_data = static_cast<uint8_t*>(out.view.buf);
    }
    // When no caller code can run before drawing ends, nothing can write the
    // frame meanwhile: the copy is made on helper threads while this one
    // draws (or, for a small frame, just before compositing, while its rows
    // are still in the cache). Otherwise it is made here, as the general
    // path makes it.
    std::optional<pixels::FrameCopy> copying;
    auto copy_made = [&] {
        if (!copying) return;
        {
            nb::gil_scoped_release nogil;
            copying->wait();
        }
        copying.reset();
        frame_view.release();
    };
    if (in_place) {
        // Nothing to copy: the frame's view stays open until compositing ends.
    } else if (!layer.no_records() && layer.runs_only_module_code()) {
        // No records: nothing to overlap the copy with, and not worth checking for.
        copying.emplace(frame, out_data);
        copying->start();
#if defined(VIZ_CHECK_DRAWN_REGIONS)
        // Test builds: count the calls that copy while drawing, so that tests
        // can tell that their plain scenes take this way.
        PyObject* taken = PySys_GetObject("_viz_copies_while_drawing"); // borrowed
        object count = own(PyLong_FromLong(taken && PyLong_Check(taken) ? PyLong_AsLong(taken) + 1 : 1));
        check(PySys_SetObject("_viz_copies_while_drawing", count.ptr()));
#endif
    } else {
        {
            nb::gil_scoped_release nogil;
            pixels::copy_frame(frame, out_data);
        }
        // Nothing reads the frame from here on: let go of it before any caller
        // code runs, as the general path holds nothing of it either.
        frame_view.release();
    }

    // The general path looks draw_objects up only after making its images,
    // none of which a caller sees; whatever the lookups run finds the copy
    // already made, as there.
    layer.look_up();
    if (layer.draws_nothing() && libraries_untouched(c) && surface_class_untouched(c)) {
        // The overlay would stay blank: the result is the copy already made.
        copy_made();
        return result;
    }

    OverlayLease lease(c.s.pool, frame.width * frame.height * 4);
    object overlay = call(b(Bound::frombuffer), {c.k(Const::rgba), tuple2(width, height), lease.buffer(),
                                                 c.k(Const::raw), c.k(Const::rgba), c.k(Const::zero), c.k(Const::one)});
    // The mapped image is marked read-only only so that Pillow copies it
    // before drawing; the buffer is ours and meant to be drawn on.
    set_attr(overlay, c.name(Name::readonly), c.k(Const::zero));
    object core = c.attr(overlay, Name::im);
    object draw = call(b(Bound::draw), {overlay, c.k(Const::rgba)});
    if (c.attr(overlay, Name::im).ptr() != core.ptr()) {
        // This Pillow copies the image anyway: the buffer would not see the
        // drawing. Use the general path from now on, and finish this call as
        // it would have, from the copy made before draw_objects was looked
        // up, with the libraries as they were bound then.
        c.s.fast_path_enabled.store(false, std::memory_order_relaxed);
        draw.reset();
        overlay.reset();
        copy_made();
        object rgba = call(b(Bound::cvtColor), {result, b(Bound::bgr2rgba)});
        object base = call(b(Bound::fromarray), {rgba, c.k(Const::rgba)});
        object blank =
            call(b(Bound::new_), {c.k(Const::rgba), c.attr(base, Name::size), c.k(Const::transparent_white)});
        object surface = call(b(Bound::draw), {blank, c.k(Const::rgba)});
        layer.draw(surface);
        return general_finish(c, base, blank);
    }
    // What drawing notes here also tells whether anything was drawn at all:
    // an empty region means the overlay is as blank as it was handed over.
    DrawnRegion region(draw.ptr(), frame.width, frame.height);
    allow_own_fills(c, draw, region, lease.data(), frame.width, frame.height);
    {
        RegionRecording recording(region);
        OverlayPixelsNoted noted(overlay_pixels_api(c), core, lease.data(), frame.width, frame.height);
        layer.draw(draw);
    }
    region.forget_own_pixels();
    copy_made();
    const bool drawn = !region.empty();
    draw.reset();
    if (c.attr(overlay, Name::im).ptr() != core.ptr() || !libraries_untouched(c)) {
        // Drawing replaced the overlay's pixels or rebound a library name the
        // remaining steps use: finish as the general path does, from the base
        // image it would have made before drawing.
        object rgba = call(b(Bound::cvtColor), {result, b(Bound::bgr2rgba)});
        object base = call(b(Bound::fromarray), {rgba, c.k(Const::rgba)});
        return general_finish(c, base, overlay);
    }
    core.reset();
    overlay.reset();

    if (!drawn && lease.exclusive()) {
        // Still blank: the result is the copy already made, and the buffer
        // goes back to the pool as it came.
        lease.give_back_clean();
        return result;
    }
    if (lease.exclusive()) {
        const bool whole = region.everywhere();
        const pixels::TileMarks marks{region.tiles(),        DrawnRegion::kTileWidth, DrawnRegion::kTileHeight,
                                      region.tiles_across(), region.tiles_down(),     region.marked_tiles()};
        {
            nb::gil_scoped_release nogil;
            if (whole)
                pixels::composite_in_place(out_data, lease.data(), frame.width, frame.height, /*reset_overlay=*/true);
            else
                pixels::composite_tiles(out_data, lease.data(), frame.width, frame.height, marks);
        }
#if defined(VIZ_CHECK_DRAWN_REGIONS)
        // Test builds: a pixel drawn outside the region would stay in the
        // pooled buffer and show in a later frame.
        if (!whole && !pixels::all_blank(lease.data(), frame.width * frame.height)) {
            PyErr_SetString(PyExc_AssertionError, "drawing landed outside the region its routes noted");
            raise_current();
        }
#endif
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

// The shapes engine's table for frames drawn in place when `img` is such a
// frame (in_place_api.hpp), else null. Only a frame the engine made can be
// one, so the engine is looked for among the modules already imported.
const lumra::in_place::Api* in_place_api_of(handle img) {
    auto* api = static_cast<const lumra::in_place::Api*>(
        capsule_of_imported(lumra::in_place::module_name, lumra::in_place::attribute, lumra::in_place::capsule_name));
    if (!api) {
        if (PyErr_Occurred()) raise_current();
        return nullptr;
    }
    if (api->version != lumra::in_place::version || Py_TYPE(img.ptr()) != api->type) return nullptr;
    return api;
}

// An exact ndarray whose view is writable, C-contiguous, packed BGR: what
// compositing into the frame itself needs. `frame` then holds that view.
bool open_frame_in_place(const Ctx& c, handle img, BufferView& frame) {
    if (Py_TYPE(img.ptr()) != reinterpret_cast<PyTypeObject*>(c.bound(Bound::ndarray))) return false;
    if (!frame.try_open(img, PyBUF_RECORDS) || !frame_fits(frame.view)) return false;
    const Py_buffer& v = frame.view;
    return v.strides[2] == 1 && v.strides[1] == 3 && v.strides[0] == 3 * v.shape[1];
}

object run_pipeline(const Ctx& c, handle img, const Layer& layer) {
    if (libraries_untouched(c)) {
        BufferView frame;
        if (open_frame(c, img, frame)) return fast_pipeline(c, layer, frame);
        if (Py_TYPE(img.ptr()) != reinterpret_cast<PyTypeObject*>(c.bound(Bound::ndarray))) {
            if (const lumra::in_place::Api* api = in_place_api_of(img)) {
                object target = borrow(api->frame(img.ptr()));
                BufferView pixels;
                if (open_frame_in_place(c, target, pixels)) {
                    // Where the general path calls img.copy(): the shapes go under everything drawn next.
                    check(api->blend_shapes(img.ptr()));
                    return fast_pipeline(c, layer, pixels, target);
                }
            }
        }
    }
    return general_pipeline(c, img, layer);
}

// self.draw_objects(draw=draw, objs=..., ...), looked up on the renderer, with the keywords
// `keywords(args, surface, rect)` gives.
template <class Call, class Args, auto keywords, auto records, auto own_drawing> struct ObjectsLayer final : Layer {
    const Ctx& c;
    const Args& a;
    mutable object method, rect;
    ObjectsLayer(const Ctx& c, const Args& a) : c(c), a(a) {}
    void look_up() const override {
        if (method) return;
        method = c.attr(a.self, Name::draw_objects);
        rect = c.global_attr(Name::BorderType, Name::RECT);
    }
    void draw(handle surface) const override {
        note_handed_to(surface, method, c.s.function_type);
        call_site<Call>(c, method, keywords(a, surface, rect));
    }
    bool runs_only_module_code() const override { return own_drawing(c, a); }
    bool no_records() const override {
        // Only an exact list or tuple is known to yield nothing when empty.
        PyObject* objs = (a.*records).ptr();
        return (PyList_CheckExact(objs) || PyTuple_CheckExact(objs)) && Py_SIZE(objs) == 0;
    }
    bool draws_nothing() const override {
        PyObject* m = method.ptr();
        if (!PyMethod_Check(m) || PyMethod_GET_SELF(m) != a.self.ptr() ||
            PyMethod_GET_FUNCTION(m) != c.bound(Bound::draw_objects))
            return false;
        return no_records();
    }
};

// The keywords both entry points pass on as they were given.
template <class Values, class Args> Values shared_keywords(const Args& a, handle surface, handle objs, handle rect) {
    Values v{};
    v.draw = surface;
    v.objs = objs;
    v.show_border = a.show_bbox;
    v.random_color = a.random_color;
    v.border_type = rect;
    v.show_label = a.show_label;
    v.show_classname = a.show_classname;
    return v;
}

DetectionsLayerCall::Values detections_keywords(const DrawDetections::Args& a, handle surface, handle rect) {
    auto v = shared_keywords<DetectionsLayerCall::Values>(a, surface, a.detections, rect);
    v.show_confidence = a.show_confidence;
    v.show_class_id = a.show_class_id;
    v.show_tid = v.show_trace = handle(Py_False);
    return v;
}

TracksLayerCall::Values tracks_keywords(const DrawTracks::Args& a, handle surface, handle rect) {
    auto v = shared_keywords<TracksLayerCall::Values>(a, surface, a.tracks, rect);
    v.show_confidence = v.show_class_id = handle(Py_False);
    v.show_tid = a.show_track_id;
    v.show_trace = a.show_trace;
    v.trace_len_limit = a.trace_len_limit;
    v.ref_pos = a.ref_pos;
    return v;
}

// What each entry point hands its drawing, for drawing_is_the_modules_own.
bool detections_own_drawing(const Ctx& c, const DrawDetections::Args& a) {
    return drawing_is_the_modules_own(
        c, {a.self,
            a.detections,
            a.show_label,
            {a.show_bbox, a.random_color, a.show_label, a.show_confidence, a.show_classname, a.show_class_id},
            handle(),
            handle()});
}

bool tracks_own_drawing(const Ctx& c, const DrawTracks::Args& a) {
    return drawing_is_the_modules_own(
        c, {a.self,
            a.tracks,
            a.show_label,
            {a.show_bbox, a.random_color, a.show_label, a.show_classname, a.show_track_id, a.show_trace},
            a.trace_len_limit,
            a.ref_pos});
}

using DetectionsLayer = ObjectsLayer<DetectionsLayerCall, DrawDetections::Args, detections_keywords,
                                     &DrawDetections::Args::detections, detections_own_drawing>;
using TracksLayer =
    ObjectsLayer<TracksLayerCall, DrawTracks::Args, tracks_keywords, &DrawTracks::Args::tracks, tracks_own_drawing>;

} // namespace

object draw_detections(const Ctx& c, PyObject* const* args) {
    DrawDetections::Args a(args);
    return run_pipeline(c, a.img, DetectionsLayer(c, a));
}

object draw_tracks(const Ctx& c, PyObject* const* args) {
    DrawTracks::Args a(args);
    return run_pipeline(c, a.img, TracksLayer(c, a));
}

void capture_bindings(const Ctx& c) {
    State& s = c.s;
    auto set = [&s](Bound b, object value) {
        PyObject*& slot = s.bound[static_cast<size_t>(b)];
        Py_XSETREF(slot, value.release().ptr());
    };
    object cv2 = c.global(Name::cv2), np = c.global(Name::np), image = c.global(Name::Image);
    object image_draw = c.global(Name::ImageDraw);
    struct Attribute {
        Bound bound;
        const object& owner;
        Name name;
    };
    for (const Attribute& a : {Attribute{Bound::cvtColor, cv2, Name::cvtColor},
                               {Bound::bgr2rgba, cv2, Name::COLOR_BGR2RGBA},
                               {Bound::rgba2bgr, cv2, Name::COLOR_RGBA2BGR},
                               {Bound::array, np, Name::array},
                               {Bound::ndarray, np, Name::ndarray},
                               {Bound::empty, np, Name::empty},
                               {Bound::uint8, np, Name::uint8},
                               {Bound::fromarray, image, Name::fromarray},
                               {Bound::new_, image, Name::new_},
                               {Bound::alpha_composite, image, Name::alpha_composite},
                               {Bound::frombuffer, image, Name::frombuffer},
                               {Bound::draw, image_draw, Name::Draw}})
        set(a.bound, c.attr(a.owner, a.name));
    object surface_type = own(PyObject_GetAttrString(image_draw.ptr(), "ImageDraw"));
    for (auto [bound, name] : {std::pair{Bound::surface_rectangle, Name::rectangle},
                               {Bound::surface_ellipse, Name::ellipse},
                               {Bound::surface_line, Name::line},
                               {Bound::surface_bitmap, Name::bitmap}})
        set(bound, c.attr(surface_type, name));
    // Loading reads nothing of utils but its three default colours; its
    // put_text is recognised when a label is first drawn (markers.cpp).
    set(Bound::utils_module, c.global(Name::utils));
    set(Bound::surface_getink, c.attr(surface_type, Name::_getink));
    set(Bound::surface_init, c.attr(surface_type, Name::__init__));
    set(Bound::draw_objects, c.global_attr(Name::VizObjectDraw, Name::draw_objects));
    set(Bound::surface_type, surface_type);
    set(Bound::cv2, cv2);
    set(Bound::np, np);
    set(Bound::image, image);
    set(Bound::image_draw, image_draw);
    s.bindings_set = true;
    recognise_pillow_surface(c);
    capture_own_drawing(c);
}

} // namespace viz
