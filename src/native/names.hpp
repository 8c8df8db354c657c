// The vocabulary of the module: every identifier it looks up and every
// constant its statements use, as lists from which the module state
// (state.hpp) makes its interned strings and objects, once per import.
#pragma once

#include <cstddef>

namespace viz {

// Every identifier the module looks up: module-level names, attributes and
// keyword names. VIZ_NAME(x) becomes Name::x, interned as "x".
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
    VIZ_NAME(draw_detections) VIZ_NAME(draw_tracks) VIZ_NAME(__init__)                       \
    /* drawing surface, records, libraries */                                                \
    VIZ_NAME(rectangle) VIZ_NAME(ellipse) VIZ_NAME(line) VIZ_NAME(bitmap) VIZ_NAME(im)      \
    VIZ_NAME(size)                                                                           \
    VIZ_NAME(keys) VIZ_NAME(get) VIZ_NAME(array) VIZ_NAME(astype) VIZ_NAME(tolist)           \
    VIZ_NAME(copy) VIZ_NAME(cvtColor) VIZ_NAME(COLOR_BGR2RGBA) VIZ_NAME(COLOR_RGBA2BGR)      \
    VIZ_NAME(fromarray) VIZ_NAME(frombuffer) VIZ_NAME(Draw)                                  \
    VIZ_NAME(alpha_composite) VIZ_NAME(readonly) VIZ_NAME(ndarray) VIZ_NAME(uint8)           \
    VIZ_NAME(empty) VIZ_NAME(__name__) VIZ_NAME(__module__) VIZ_NAME(__qualname__)      \
    /* Pillow's drawing surface and its core object */                                      \
    VIZ_NAME(_getink) VIZ_NAME(_image) VIZ_NAME(fill) VIZ_NAME(ink) VIZ_NAME(mode)           \
    VIZ_NAME(palette) VIZ_NAME(getcolor) VIZ_NAME(ImageColor) VIZ_NAME(draw)                 \
    VIZ_NAME(draw_ink) VIZ_NAME(draw_lines) VIZ_NAME(draw_rectangle) VIZ_NAME(draw_ellipse)    \
    VIZ_NAME(draw_points) VIZ_NAME(__version__)
// clang-format on

enum class Name : size_t {
#define VIZ_ENUMERATE(x) x,
    VIZ_NAMES(VIZ_ENUMERATE)
#undef VIZ_ENUMERATE
        new_, // "new" (Image.new), a keyword in C++
    count
};

// Constants the module's statements use.
enum class Const : size_t {
    zero,              // 0
    one,               // 1
    two,               // 2
    three,             // 3
    minus_one,         // -1
    five,              // 5
    ten,               // 10
    fifteen,           // 15
    float_one,         // 1.0
    empty_str,         // ""
    space,             // " "
    tid_prefix,        // "tid "
    fmt_2f,            // ".2f"
    rgba,              // "RGBA"
    raw,               // "raw"
    head2,             // slice(None, 2)
    transparent_white, // (255, 255, 255, 0)
    ref_pos,           // (0.5, 0.5): the one default reference position
    count
};

} // namespace viz
