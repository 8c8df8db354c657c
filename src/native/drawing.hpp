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

// Captures, after a successful import, the library objects the fast paths
// may stand in for (overlay.cpp).
void capture_bindings(const Ctx& c);

} // namespace viz
