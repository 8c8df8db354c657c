// The bodies of the module's function and the renderer's methods. Each takes
// its bound parameters in declaration order (`self` first for methods).
#pragma once

#include "py.hpp"

namespace viz {

object renderer_init(PyObject* const* a);    // VizObjectDraw.__init__        (objects.cpp)
object represent_rect(PyObject* const* a);   // VizObjectDraw.represent_rect  (markers.cpp)
object represent_circle(PyObject* const* a); // VizObjectDraw.represent_circle
object represent_point(PyObject* const* a);  // VizObjectDraw.represent_point
object trace_to_pts(PyObject* const* a);     // module function               (trace.cpp)
object draw_trace_line(PyObject* const* a);  // VizObjectDraw.draw_trace_line
object draw_objects(PyObject* const* a);     // VizObjectDraw.draw_objects    (objects.cpp)
object draw_detections(PyObject* const* a);  // VizObjectDraw.draw_detections (overlay.cpp)
object draw_tracks(PyObject* const* a);      // VizObjectDraw.draw_tracks

// img_w, img_h = draw.im.size[:2]  (trace.cpp)
void surface_size(handle draw, object (&wh)[2]);

// Captures, after a successful import, the library objects the overlay's
// fast path may stand in for (overlay.cpp).
void capture_overlay_bindings();

} // namespace viz
