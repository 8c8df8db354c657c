// The bodies of the module's function and the renderer's methods. Each takes
// its module's context and its bound parameters in declaration order (`self`
// first for methods), read through its signature's Args (signatures.hpp).
#pragma once

#include "state.hpp"

namespace viz {

object renderer_init(const Ctx& c, PyObject* const* a);    // VizObjectDraw.__init__        (objects.cpp)
object represent_rect(const Ctx& c, PyObject* const* a);   // VizObjectDraw.represent_rect  (markers.cpp)
object represent_circle(const Ctx& c, PyObject* const* a); // VizObjectDraw.represent_circle
object represent_point(const Ctx& c, PyObject* const* a);  // VizObjectDraw.represent_point
object trace_to_pts(const Ctx& c, PyObject* const* a);     // module function               (trace.cpp)
object draw_trace_line(const Ctx& c, PyObject* const* a);  // VizObjectDraw.draw_trace_line
object draw_objects(const Ctx& c, PyObject* const* a);     // VizObjectDraw.draw_objects    (objects.cpp)
object draw_detections(const Ctx& c, PyObject* const* a);  // VizObjectDraw.draw_detections (overlay.cpp)
object draw_tracks(const Ctx& c, PyObject* const* a);      // VizObjectDraw.draw_tracks

// img_w, img_h = draw.im.size[:2]  (trace.cpp)
void surface_size(const Ctx& c, handle draw, object (&wh)[2]);

// True when `operation`, fetched from `draw`, is Pillow's own drawing
// operation `fn` (ImageDraw.ImageDraw.rectangle, ...) bound to `draw`: what
// it does with its arguments is then known (markers.cpp).
bool is_pillow_operation(const Ctx& c, handle operation, handle draw, Bound fn);

// Raises OverflowError for an integer coordinate of `xy` (a flat sequence
// of numbers or a sequence of points) that Pillow cannot take, instead of
// the SystemError or wrong drawing Pillow gives for it (markers.cpp).
void check_pillow_coordinates(handle xy);

// Captures, after a successful import, the library objects the fast paths
// may stand in for (overlay.cpp).
void capture_bindings(const Ctx& c);

} // namespace viz
