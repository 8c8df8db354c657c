// Rasterisers: polygons, thick polylines and discs into row spans.
#pragma once

#include "spans.hpp"

namespace shapes {

struct Point {
    double x, y;
};

// Fills a polygon (non-zero winding, sampled at pixel centres) into `out`.
void fill_polygon(const Point* pts, size_t n, Frame frame, Spans& out);

// Fills a convex polygon: the same pixels as fill_polygon, in one pass over its rows.
void fill_convex(const Point* pts, size_t n, Frame frame, Spans& out);

// A line `thickness` pixels wide through the points, with round joins and
// caps; `closed` joins the last point to the first.
void stroke_polyline(const Point* pts, size_t n, bool closed, double thickness, Frame frame, Spans& out);

// A filled disc of radius `r` around (cx, cy).
void fill_disc(double cx, double cy, double r, Frame frame, Spans& out);

} // namespace shapes
