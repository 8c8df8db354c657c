// Every signature of the module, each written once, and the keyword calls
// the module makes.
//
// A signature table lists a function's parameters in order with their
// defaults. From it come the parameter list and defaults of the function
// object (module.cpp), the named view a body reads its arguments through
// (`Sig::Args`, so no body indexes arguments by number) and the keyword
// tuples of the calls the module makes to its own functions (`Sig::Call`).
// Calls to other code (the drawing surface, utils, the palette) and the
// entry points' calls to draw_objects, whose keyword order is their own, are
// keyword tables: a struct of named values filled with designated
// initialisers (which C++ checks against the table's order) and the keyword
// tuple made from the same table.
#pragma once

#include "names.hpp"
#include "py.hpp"

namespace viz {

// A parameter's default, as the signature table writes it.
struct Default {
    enum Kind { required, true_, false_, none, integer, empty_str, ref_pos, utils_attr, border_type_attr } kind;
    long number = 0;
    Name attr = Name::count;
};

namespace dflt {
inline constexpr Default required{Default::required};
inline constexpr Default yes{Default::true_};
inline constexpr Default no{Default::false_};
inline constexpr Default none{Default::none};
inline constexpr Default empty{Default::empty_str};
inline constexpr Default ref_pos{Default::ref_pos};
constexpr Default integer(long n) { return {Default::integer, n}; }
// Import-time defaults: utils.NAME and BorderType.NAME, read once as the
// function is made.
constexpr Default utils(Name attr) { return {Default::utils_attr, 0, attr}; }
constexpr Default border_type(Name attr) { return {Default::border_type_attr, 0, attr}; }
} // namespace dflt

struct Param {
    const char* name;
    Default value;
};

// clang-format off
#define VIZ_TRACE_TO_PTS(P) P(trace, required) P(img_sz, required) P(ref_pos, ref_pos)

#define VIZ_RENDERER_INIT(P)                                                              \
    P(bbox_color, required) P(bbox_thickness, integer(1))                                 \
    P(text_size, integer(15)) P(text_color, utils(Name::DEFAULT_TXT_COLOR))

// Methods' tables start after `self`, which VIZ_METHOD puts first.

// represent_rect and represent_circle; represent_point adds ref_pos and does
// not show its label by default.
#define VIZ_MARKER_PARAMS(P, SHOW_LABEL)                                                  \
    P(draw, required) P(tlwh, required) P(show_border, yes)                               \
    P(outline_color, utils(Name::DEFAULT_ROI_OUTLINE_COLOR)) P(thickness, integer(1))     \
    P(fill_color, none) P(show_label, SHOW_LABEL) P(label, empty)                         \
    P(label_color, utils(Name::DEFAULT_LABEL_COLOR))                                      \
    P(label_bg_color, utils(Name::DEFAULT_ROI_OUTLINE_COLOR))
#define VIZ_MARKER(P) VIZ_MARKER_PARAMS(P, yes)
#define VIZ_POINT_MARKER(P) VIZ_MARKER_PARAMS(P, no) P(ref_pos, ref_pos)

#define VIZ_DRAW_TRACE_LINE(P)                                                            \
    P(draw, required) P(trace, required) P(line_color, required)                          \
    P(thickness, required) P(ref_pos, ref_pos) P(limit, integer(10))

#define VIZ_DRAW_OBJECTS(P)                                                               \
    P(draw, required) P(objs, required) P(show_border, yes)                               \
    P(border_type, border_type(Name::RECT)) P(random_color, no) P(random_color_key, none) \
    P(show_label, yes) P(show_confidence, yes) P(show_classname, yes) P(show_class_id, no) \
    P(show_tid, no) P(show_trace, no) P(trace_len_limit, integer(10)) P(ref_pos, ref_pos)

#define VIZ_DRAW_DETECTIONS(P)                                                            \
    P(img, required) P(detections, required) P(show_bbox, yes)                            \
    P(random_color, no) P(show_label, yes) P(show_confidence, yes) P(show_classname, yes) \
    P(show_class_id, yes)

#define VIZ_DRAW_TRACKS(P)                                                                \
    P(img, required) P(tracks, required) P(show_bbox, yes)                                \
    P(random_color, no) P(show_label, yes) P(show_classname, yes) P(show_track_id, no)    \
    P(show_trace, yes) P(trace_len_limit, integer(5)) P(ref_pos, ref_pos)
// clang-format on

#define VIZ_SIG_INDEX(n, d) n,
#define VIZ_SIG_PARAM(n, d) Param{#n, dflt::d},
#define VIZ_SIG_FIELD(n, d) handle n;
#define VIZ_SIG_LOAD(n, d) n = handle(a[I::n]);
#define VIZ_SIG_STORE(n, d) out[I::n] = n.ptr();
#define VIZ_SIG_COUNT(n, d) +1

// Sig::I::x is the index of parameter x; Sig::Args names the bound
// arguments a body receives; Sig::Call holds the values of a call of the
// function through an instance (every parameter after `self`), which C++
// requires to be given in order and warns about when one is left out.
#define VIZ_SIGNATURE(Type, NAME, QUALNAME, SELF, PARAMS)                                                              \
    struct Type {                                                                                                      \
        static constexpr const char* name = NAME;                                                                      \
        static constexpr const char* qualname = QUALNAME;                                                              \
        struct I {                                                                                                     \
            enum : size_t { SELF(VIZ_SIG_INDEX) PARAMS(VIZ_SIG_INDEX) count };                                         \
        };                                                                                                             \
        static constexpr size_t receivers = 0 SELF(VIZ_SIG_COUNT);                                                     \
        static constexpr Param params[] = {SELF(VIZ_SIG_PARAM) PARAMS(VIZ_SIG_PARAM)};                                 \
        struct Args {                                                                                                  \
            SELF(VIZ_SIG_FIELD)                                                                                        \
            PARAMS(VIZ_SIG_FIELD)                                                                                      \
            explicit Args(PyObject* const* a) { SELF(VIZ_SIG_LOAD) PARAMS(VIZ_SIG_LOAD) }                              \
        };                                                                                                             \
        struct Call {                                                                                                  \
            PARAMS(VIZ_SIG_FIELD)                                                                                      \
            void store(PyObject** out) const { PARAMS(VIZ_SIG_STORE) }                                                 \
        };                                                                                                             \
    };
#define VIZ_SELF(P) P(self, required)
#define VIZ_NO_SELF(P)
#define VIZ_FUNCTION(Type, NAME, PARAMS) VIZ_SIGNATURE(Type, NAME, NAME, VIZ_NO_SELF, PARAMS)
#define VIZ_METHOD(Type, NAME, PARAMS) VIZ_SIGNATURE(Type, NAME, "VizObjectDraw." NAME, VIZ_SELF, PARAMS)

VIZ_FUNCTION(TraceToPts, "trace_to_pts", VIZ_TRACE_TO_PTS)
VIZ_METHOD(RendererInit, "__init__", VIZ_RENDERER_INIT)
VIZ_METHOD(RepresentRect, "represent_rect", VIZ_MARKER)
VIZ_METHOD(RepresentCircle, "represent_circle", VIZ_MARKER)
VIZ_METHOD(RepresentPoint, "represent_point", VIZ_POINT_MARKER)
VIZ_METHOD(DrawTraceLine, "draw_trace_line", VIZ_DRAW_TRACE_LINE)
VIZ_METHOD(DrawObjects, "draw_objects", VIZ_DRAW_OBJECTS)
VIZ_METHOD(DrawDetections, "draw_detections", VIZ_DRAW_DETECTIONS)
VIZ_METHOD(DrawTracks, "draw_tracks", VIZ_DRAW_TRACKS)

// --- keyword calls -----------------------------------------------------------

// Every keyword call site; each has its keyword tuple in the module state.
enum class Site : size_t {
    font_size,        // utils.init_font
    palette_id,       // get_rgba_color_with_palette_id
    put_text,         // utils.put_text
    shape,            // draw.rectangle / draw.ellipse
    line,             // draw.line
    marker,           // represent_rect / represent_circle, from draw_objects and represent_point
    point_marker,     // represent_point, from draw_objects
    trace_line,       // draw_trace_line, from draw_objects (draw positional)
    trace_to_pts,     // trace_to_pts, from draw_trace_line
    detections_layer, // draw_objects, from draw_detections
    tracks_layer,     // draw_objects, from draw_tracks
    count
};

// A call of one of the module's own functions through an instance (so
// without `self`): the first `Positional` parameters by position, the rest
// by keyword in parameter order.
template <class Sig, Site S, size_t Positional> struct OwnCall {
    using Values = typename Sig::Call;
    static constexpr size_t Skip = Sig::receivers;
    static constexpr Site site = S;
    static constexpr size_t first = Skip;
    static constexpr size_t positional = Positional;
    static constexpr size_t count = Sig::I::count - Skip;
    static const char* keyword(size_t i) { return Sig::params[Skip + Positional + i].name; }
    static constexpr size_t keywords = count - Positional;
};

using MarkerCall = OwnCall<RepresentCircle, Site::marker, 0>;
using PointMarkerCall = OwnCall<RepresentPoint, Site::point_marker, 0>;
using TraceLineCall = OwnCall<DrawTraceLine, Site::trace_line, 1>;
using TraceToPtsCall = OwnCall<TraceToPts, Site::trace_to_pts, 0>;
static_assert(sizeof(RepresentRect::params) == sizeof(RepresentCircle::params), "one marker call serves both");

#define VIZ_KW_FIELD(n) handle n;
#define VIZ_KW_NAME(n) #n,
#define VIZ_KW_STORE(n) out[i++] = n.ptr();

// A keyword table: all its values are passed by keyword, in table order.
#define VIZ_KEYWORDS(Type, SITE, KEYS)                                                                                 \
    struct Type {                                                                                                      \
        struct Values {                                                                                                \
            KEYS(VIZ_KW_FIELD)                                                                                         \
            void store(PyObject** out) const {                                                                         \
                size_t i = 0;                                                                                          \
                KEYS(VIZ_KW_STORE)                                                                                     \
            }                                                                                                          \
        };                                                                                                             \
        static constexpr Site site = SITE;                                                                             \
        static constexpr const char* names[] = {KEYS(VIZ_KW_NAME)};                                                    \
        static constexpr size_t first = 0;                                                                             \
        static constexpr size_t positional = 0;                                                                        \
        static constexpr size_t count = sizeof(names) / sizeof(names[0]);                                              \
        static constexpr size_t keywords = count;                                                                      \
        static const char* keyword(size_t i) { return names[i]; }                                                      \
    };

// clang-format off
#define VIZ_FONT_SIZE_KEYS(K) K(font_size)
#define VIZ_PALETTE_ID_KEYS(K) K(palette_id)
#define VIZ_PUT_TEXT_KEYS(K)                                                              \
    K(font) K(draw) K(pos) K(text) K(text_color) K(show_bg) K(bg_thickness) K(bg_color)
#define VIZ_SHAPE_KEYS(K) K(xy) K(fill) K(outline) K(width)
#define VIZ_LINE_KEYS(K) K(xy) K(fill) K(width)
// The entry points' calls of draw_objects, in their own keyword order.
#define VIZ_DETECTIONS_LAYER_KEYS(K)                                                      \
    K(draw) K(objs) K(show_border) K(random_color) K(border_type) K(show_label)           \
    K(show_classname) K(show_confidence) K(show_class_id) K(show_tid) K(show_trace)
#define VIZ_TRACKS_LAYER_KEYS(K)                                                          \
    K(draw) K(objs) K(show_border) K(random_color) K(border_type) K(show_label)           \
    K(show_confidence) K(show_class_id) K(show_classname) K(show_tid) K(show_trace)       \
    K(trace_len_limit) K(ref_pos)
// clang-format on

VIZ_KEYWORDS(FontSizeCall, Site::font_size, VIZ_FONT_SIZE_KEYS)
VIZ_KEYWORDS(PaletteIdCall, Site::palette_id, VIZ_PALETTE_ID_KEYS)
VIZ_KEYWORDS(PutTextCall, Site::put_text, VIZ_PUT_TEXT_KEYS)
VIZ_KEYWORDS(ShapeCall, Site::shape, VIZ_SHAPE_KEYS)
VIZ_KEYWORDS(LineCall, Site::line, VIZ_LINE_KEYS)
VIZ_KEYWORDS(DetectionsLayerCall, Site::detections_layer, VIZ_DETECTIONS_LAYER_KEYS)
VIZ_KEYWORDS(TracksLayerCall, Site::tracks_layer, VIZ_TRACKS_LAYER_KEYS)

// The entry points' keywords are parameters of draw_objects.
#define VIZ_CHECK_DRAW_OBJECTS_KEY(n) static_assert(DrawObjects::I::n < DrawObjects::I::count);
VIZ_DETECTIONS_LAYER_KEYS(VIZ_CHECK_DRAW_OBJECTS_KEY)
VIZ_TRACKS_LAYER_KEYS(VIZ_CHECK_DRAW_OBJECTS_KEY)
#undef VIZ_CHECK_DRAW_OBJECTS_KEY

} // namespace viz
