// Interned names, shared constants, keyword-name tuples and the module
// namespace, all made once at import (see module.cpp) and kept for the life of
// the process.
#pragma once

#include "py.hpp"

namespace viz {

// Every identifier the module looks up: module-level names, attributes and
// keyword names. VIZ_NAME(x) interns "x" as names::x.
// clang-format off
#define VIZ_NAMES(VIZ_NAME)                                                                  \
    /* module namespace */                                                                   \
    VIZ_NAME(cv2) VIZ_NAME(np) VIZ_NAME(ImageDraw) VIZ_NAME(Image) VIZ_NAME(KEY)             \
    VIZ_NAME(get_rgba_color_with_palette_id) VIZ_NAME(get_rgba_color) VIZ_NAME(utils)        \
    VIZ_NAME(trace_to_pts) VIZ_NAME(BorderType) VIZ_NAME(VizObjectDraw)                      \
    /* sibling services */                                                                   \
    VIZ_NAME(TLWH) VIZ_NAME(TID) VIZ_NAME(CLASS_ID) VIZ_NAME(LABEL) VIZ_NAME(SCORE)          \
    VIZ_NAME(TRACE) VIZ_NAME(DEFAULT_TXT_COLOR) VIZ_NAME(DEFAULT_LABEL_COLOR)                \
    VIZ_NAME(DEFAULT_ROI_OUTLINE_COLOR) VIZ_NAME(init_font) VIZ_NAME(put_text)               \
    VIZ_NAME(CIRCLE) VIZ_NAME(RECT) VIZ_NAME(BBOX) VIZ_NAME(POINT)                           \
    /* renderer attributes and methods */                                                    \
    VIZ_NAME(border_color) VIZ_NAME(border_thickness) VIZ_NAME(default_font)                 \
    VIZ_NAME(text_color) VIZ_NAME(represent_rect) VIZ_NAME(represent_circle)                 \
    VIZ_NAME(represent_point) VIZ_NAME(draw_trace_line) VIZ_NAME(draw_objects)               \
    VIZ_NAME(draw_detections) VIZ_NAME(draw_tracks)                                          \
    /* drawing surface, records, libraries */                                                \
    VIZ_NAME(rectangle) VIZ_NAME(ellipse) VIZ_NAME(line) VIZ_NAME(im) VIZ_NAME(size)         \
    VIZ_NAME(keys) VIZ_NAME(get) VIZ_NAME(array) VIZ_NAME(astype) VIZ_NAME(tolist)           \
    VIZ_NAME(copy) VIZ_NAME(cvtColor) VIZ_NAME(COLOR_BGR2RGBA) VIZ_NAME(COLOR_RGBA2BGR)      \
    VIZ_NAME(fromarray) VIZ_NAME(frombuffer) VIZ_NAME(Draw)                                 \
    VIZ_NAME(alpha_composite) VIZ_NAME(readonly) VIZ_NAME(ndarray) VIZ_NAME(uint8)           \
    VIZ_NAME(empty)
// clang-format on

namespace names {
#define VIZ_DECLARE(x) inline PyObject* x = nullptr;
VIZ_NAMES(VIZ_DECLARE)
#undef VIZ_DECLARE
inline PyObject* new_ = nullptr; // "new" (Image.new)
} // namespace names

// Constants the module's statements use, made once.
namespace consts {
inline PyObject* zero = nullptr;              // 0
inline PyObject* one = nullptr;               // 1
inline PyObject* two = nullptr;               // 2
inline PyObject* three = nullptr;             // 3
inline PyObject* minus_one = nullptr;         // -1
inline PyObject* ten = nullptr;               // 10
inline PyObject* fifteen = nullptr;           // 15
inline PyObject* five = nullptr;              // 5
inline PyObject* float_one = nullptr;         // 1.0
inline PyObject* empty_str = nullptr;         // ""
inline PyObject* space = nullptr;             // " "
inline PyObject* tid_prefix = nullptr;        // "tid "
inline PyObject* fmt_2f = nullptr;            // ".2f"
inline PyObject* rgba = nullptr;              // "RGBA"
inline PyObject* raw = nullptr;               // "raw"
inline PyObject* head2 = nullptr;             // slice(None, 2)
inline PyObject* transparent_white = nullptr; // (255, 255, 255, 0)
inline PyObject* ref_pos = nullptr;           // (0.5, 0.5): the one default reference position
} // namespace consts

// Keyword-name tuples of the calls the module makes, in the order it passes them.
namespace kw {
inline PyObject* font_size = nullptr;    // utils.init_font
inline PyObject* palette_id = nullptr;   // get_rgba_color_with_palette_id
inline PyObject* put_text = nullptr;     // utils.put_text
inline PyObject* shape = nullptr;        // draw.rectangle / draw.ellipse
inline PyObject* line = nullptr;         // draw.line
inline PyObject* marker = nullptr;       // represent_rect / represent_circle (and from represent_point)
inline PyObject* point_marker = nullptr; // represent_point
inline PyObject* trace_to_pts = nullptr; // trace_to_pts from draw_trace_line
inline PyObject* trace_line = nullptr;   // draw_trace_line from draw_objects
inline PyObject* detections = nullptr;   // draw_objects from draw_detections
inline PyObject* tracks = nullptr;       // draw_objects from draw_tracks
} // namespace kw

// Creates everything above; safe to call again after a failed import.
void init_names();

// The module's namespace, set while the module loads.
inline PyObject* module_dict = nullptr;

// A module-level name as a statement of the module reads it: the module's
// namespace, then the builtins, else NameError.
object global(PyObject* name);

} // namespace viz
