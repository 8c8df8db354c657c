// The state of one import of the module: its interned names, constants,
// keyword tuples, function type, the library objects the fast paths stand in
// for, and its pool of overlay buffers. Each import owns one (multi-phase
// initialisation, module.cpp); a function finds it through its type and
// reads module-level names from its own `__globals__`.
#pragma once

#include "names.hpp"
#include "py.hpp"
#include "signatures.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace viz {

// Library objects bound at import that the fast paths compare against, to
// be sure that what they skip is what a caller would have reached.
enum class Bound : size_t {
    cv2,
    cvtColor,
    bgr2rgba,
    rgba2bgr,
    np,
    array,
    ndarray,
    empty,
    uint8,
    image,
    fromarray,
    new_,
    alpha_composite,
    frombuffer,
    image_draw,
    draw,
    surface_type,      // ImageDraw.ImageDraw
    surface_rectangle, // ImageDraw.ImageDraw.rectangle
    surface_ellipse,   // ImageDraw.ImageDraw.ellipse
    surface_line,      // ImageDraw.ImageDraw.line
    surface_bitmap,    // ImageDraw.ImageDraw.bitmap
    // The module bound as `utils` at import (its namespace, not read)
    utils_module,
    // utils' own put_text, recognised at the first label drawn through it
    put_text,
    // ImageDraw.ImageDraw._getink
    surface_getink,
    // ImageDraw.ImageDraw.__init__
    surface_init,
    // VizObjectDraw.draw_objects as the import made it
    draw_objects,
    count
};

// Blank frame-sized overlay buffers kept between calls (frame_buffers.cpp).
struct OverlayPool {
    std::mutex lock;
    std::vector<PyObject*> idle; // owned references to bytearrays
    size_t idle_bytes = 0;
    void clear();
};

struct OwnDrawingSnapshot; // own_drawing.hpp

struct State {
    PyObject* names[static_cast<size_t>(Name::count)] = {};
    PyObject* consts[static_cast<size_t>(Const::count)] = {};
    PyObject* kwnames[static_cast<size_t>(Site::count)] = {};
    PyObject* bound[static_cast<size_t>(Bound::count)] = {}; // set once the import succeeded
    PyObject* function_type = nullptr;
    bool ready = false;        // names, constants and keyword tuples made, not yet cleared
    bool bindings_set = false; // `bound` holds the import's library objects
    // Pillow's ImageDraw is a release whose methods pillow_surface.cpp mirrors.
    bool pillow_surface_known = false;
    std::atomic<bool> fast_path_enabled{true};
    OverlayPool pool;
    // What the drawing reads, as the import left it (own_drawing.cpp).
    OwnDrawingSnapshot* own_drawing = nullptr;
    // The label engine's way to write labels straight into an overlay
    // (overlay_pixels_api.hpp), once looked for.
    const struct OverlayPixelsApi* overlay_pixels = nullptr;
    bool overlay_pixels_sought = false;

    int traverse(visitproc visit, void* arg);
    void clear();
};

// What a body works with: its module's state and its function's globals.
struct Ctx {
    State& s;
    PyObject* globals;

    PyObject* name(Name n) const { return s.names[static_cast<size_t>(n)]; }
    handle k(Const c) const { return s.consts[static_cast<size_t>(c)]; }
    PyObject* kwnames(Site site) const { return s.kwnames[static_cast<size_t>(site)]; }
    PyObject* bound(Bound b) const { return s.bound[static_cast<size_t>(b)]; }

    // A module-level name as a statement of the module reads it: the
    // function's globals, then the builtins, else NameError.
    object global(Name n) const;
    object attr(handle o, Name n) const { return get_attr(o, name(n)); }
    object global_attr(Name n, Name attribute) const { return attr(global(n), attribute); }
};

// Makes the interned names, constants and keyword tuples of a new state.
void init_state(State& s);

namespace detail {
[[noreturn]] void missing_keyword_value();
template <class S> PyObject** checked_args(PyObject** all) {
    PyObject** args = all + S::first;
    for (size_t i = 0; i < S::count; ++i)
        if (!args[i]) missing_keyword_value();
    return args;
}
} // namespace detail

// f(<the call site's positionals>, <its keywords>=...), values from its table.
template <class S> object call_site(const Ctx& c, handle f, const typename S::Values& values) {
    PyObject* all[kMaxCallArgs + 1] = {};
    static_assert(S::first + S::count <= kMaxCallArgs + 1);
    values.store(all);
    PyObject** args = detail::checked_args<S>(all);
    return own(PyObject_Vectorcall(f.ptr(), args, S::positional, c.kwnames(S::site)));
}

// receiver.method(...) with Python's method lookup on the receiver (no bound
// method is made for plain functions), then the call site's arguments.
template <class S>
object call_method_site(const Ctx& c, Name method, handle receiver, const typename S::Values& values) {
    static_assert(S::first <= 1, "the receiver takes the place of self");
    PyObject* all[kMaxCallArgs + 2] = {};
    values.store(all + 1 - S::first);
    all[0] = receiver.ptr();
    for (size_t i = 1; i <= S::count; ++i)
        if (!all[i]) detail::missing_keyword_value();
    return own(PyObject_VectorcallMethod(c.name(method), all, 1 + S::positional, c.kwnames(S::site)));
}

} // namespace viz
