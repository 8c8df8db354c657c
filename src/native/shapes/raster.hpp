// Rasterisers: polygons, thick polylines and discs into row spans.
#pragma once

#include "spans.hpp"

#include <utility>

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

// A line of few pieces (an oriented box's outline, one edge of a skeleton),
// made ready to be cut into spans a window of rows at a time: each row's
// spans depend on that row alone, so windows cut apart come out as the whole.
struct Stroke {
    static constexpr size_t max_pieces = 8;
    Point quads[max_pieces][4];       // one along each segment
    Point discs[max_pieces];          // a round join or cap on each point
    int32_t quad_rows[max_pieces][2]; // the rows [top, end) each piece may cover, to pass
    int32_t disc_rows[max_pieces][2]; // over those that miss a window at once
    size_t quad_count = 0, disc_count = 0;
    double radius = 0;
    int32_t top = 0, end = 0; // the rows it may cover, clipped to the frame
};

// Makes `out` the line of stroke_polyline(pts, n, closed, thickness); false
// when it has more pieces than a Stroke holds.
bool make_stroke(const Point* pts, size_t n, bool closed, double thickness, Frame frame, Stroke& out);

// Room for the parts of a window's rows, kept from window to window.
struct StrokeRows {
    struct Row {
        uint32_t count;
        std::pair<int32_t, int32_t> parts[Stroke::max_pieces];
    };
    std::vector<Row> rows;
};

// Appends the stroke's spans on rows [y0, y1) to `out`, in row order, a
// pixel once; `scratch` grows to the window's rows. With `pixels` (row y at
// pixels + y * stride, 3 bytes a pixel), the spans' first pixels are asked of
// memory as they are found, so that they arrive while the rest is cut.
void stroke_rows(const Stroke& stroke, int32_t y0, int32_t y1, Frame frame, StrokeRows& scratch, Spans& out,
                 const uint8_t* pixels = nullptr, int64_t stride = 0);

} // namespace shapes
