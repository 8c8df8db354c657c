#include "raster.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace shapes {

namespace {

struct Edge {
    double x_top, slope;      // x at the first sampled row, and its change per row
    int32_t row_top, row_end; // rows [row_top, row_end) whose centres the edge crosses
    int winding;
};

// Pixel (x, y) is centred on the point (x, y), as in OpenCV and Pillow, and
// a pixel is covered when its centre is: rows start <= y < end, columns alike.

// The smallest integer at or above x, for x already clamped well inside
// int32's range (std::ceil is a library call on the baseline x86-64 target,
// and these run once per row of every shape).
inline int32_t ceil_clamped(double x, int32_t limit) {
    // Without branches: a shape's edges cross 0 and the frame's side unpredictably.
    x = x > 0 ? x : 0.0; // NaN too
    x = x < limit ? x : static_cast<double>(limit);
    const auto i = static_cast<int32_t>(x);
    return i + (static_cast<double>(i) < x);
}

// First row whose centre is at or below y, clamped to the frame.
int32_t first_row_at(double y, int32_t height) { return ceil_clamped(y, height); }

// First pixel whose centre lies at or right of x, clamped to the frame.
int32_t clamp_x(double x, int32_t width) { return ceil_clamped(x, width); }

} // namespace

void fill_polygon(const Point* pts, size_t n, Frame frame, Spans& out) {
    if (n < 3 || frame.height <= 0 || frame.width <= 0) return;
    std::vector<Edge> edges;
    edges.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Point a = pts[i], b = pts[(i + 1) % n];
        if (a.y == b.y) continue;
        int winding = 1;
        if (a.y > b.y) {
            std::swap(a, b);
            winding = -1;
        }
        int32_t top = first_row_at(a.y, frame.height), end = first_row_at(b.y, frame.height);
        if (top >= end) continue;
        double slope = (b.x - a.x) / (b.y - a.y);
        edges.push_back({a.x + (top - a.y) * slope, slope, top, end, winding});
    }
    if (edges.empty()) return;
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.row_top < b.row_top; });
    std::vector<size_t> active;
    std::vector<std::pair<double, int>> crossings;
    size_t next = 0;
    int32_t row = edges.front().row_top;
    int32_t last_row = 0;
    for (const Edge& e : edges) last_row = std::max(last_row, e.row_end);
    for (; row < last_row; ++row) {
        while (next < edges.size() && edges[next].row_top <= row) active.push_back(next++);
        crossings.clear();
        size_t kept = 0;
        for (size_t idx : active) {
            const Edge& e = edges[idx];
            if (e.row_end <= row) continue;
            active[kept++] = idx;
            crossings.emplace_back(e.x_top + (row - e.row_top) * e.slope, e.winding);
        }
        active.resize(kept);
        if (crossings.empty()) {
            if (next == edges.size()) break;
            row = edges[next].row_top - 1;
            continue;
        }
        std::sort(crossings.begin(), crossings.end());
        int winding = 0;
        double start = 0;
        for (const auto& [x, w] : crossings) {
            int before = winding;
            winding += w;
            if (before == 0 && winding != 0) {
                start = x;
            } else if (before != 0 && winding == 0) {
                int32_t x0 = clamp_x(start, frame.width), x1 = clamp_x(x, frame.width);
                if (x0 < x1) out.push_back({row, x0, x1});
            }
        }
    }
}

namespace {

// Each row of a convex polygon as [x0, x1) clipped to the frame, in row order: emit(row, x0, x1),
// for the rows in [y0, y1) only.
// The rows' centre lines cross the chain of edges down its left and the chain
// down its right once each, so a row costs two edges, whatever the polygon.
template <class Emit> void convex_rows(const Point* pts, size_t n, Frame frame, int32_t y0, int32_t y1, Emit&& emit) {
    if (n < 3 || frame.height <= 0 || frame.width <= 0) return;
    size_t first = 0, last = 0;
    for (size_t i = 1; i < n; ++i) {
        if (pts[i].y < pts[first].y) first = i;
        if (pts[i].y > pts[last].y) last = i;
    }
    const int32_t top = std::max(y0, first_row_at(pts[first].y, frame.height));
    const int32_t end = std::min(y1, first_row_at(pts[last].y, frame.height));
    if (top >= end) return;
    // One chain walks forward from the top corner, the other backward.
    struct Chain {
        size_t at, step;
        Point a{}, b{};
        double slope = 0;
        int32_t until = 0; // the first row past the current edge
    };
    Chain chains[2] = {{first, 1}, {first, n - 1}};
    auto advance = [&](Chain& c, int32_t row) {
        while (c.until <= row && c.at != last) {
            const size_t next = (c.at + c.step) % n;
            c.a = pts[c.at];
            c.b = pts[next];
            c.at = next;
            c.until = first_row_at(c.b.y, frame.height);
            if (c.b.y != c.a.y) c.slope = (c.b.x - c.a.x) / (c.b.y - c.a.y);
        }
    };
    for (int32_t row = top; row < end;) {
        advance(chains[0], row);
        advance(chains[1], row);
        // Each row takes the same two edges until a chain turns a corner.
        int32_t stop = end;
        for (const Chain& c : chains)
            if (c.at != last) stop = std::min(stop, c.until);
        const double ax = chains[0].a.x, ay = chains[0].a.y, as = chains[0].slope;
        const double bx = chains[1].a.x, by = chains[1].a.y, bs = chains[1].slope;
        for (; row < stop; ++row) {
            const double xa = ax + (row - ay) * as, xb = bx + (row - by) * bs;
            const double lo = std::min(xa, xb), hi = std::max(xa, xb);
            if (!(lo < hi)) continue;
            const int32_t x0 = clamp_x(lo, frame.width), x1 = clamp_x(hi, frame.width);
            if (x0 < x1) emit(row, x0, x1);
        }
    }
}

template <class Emit> void disc_rows(double cx, double cy, double r, Frame frame, int32_t y0, int32_t y1, Emit&& emit) {
    if (!(r > 0)) return;
    const int32_t top = std::max(y0, first_row_at(cy - r, frame.height));
    const int32_t end = std::min(y1, first_row_at(cy + r, frame.height));
    for (int32_t row = top; row < end; ++row) {
        double dy = row - cy;
        double half = std::sqrt(std::max(0.0, r * r - dy * dy));
        int32_t x0 = clamp_x(cx - half, frame.width), x1 = clamp_x(cx + half, frame.width);
        if (x0 < x1) emit(row, x0, x1);
    }
}

// The pieces of a stroke: a quad along each segment, and a disc on each point
// for round joins and caps where the line is thicker than a pixel.
template <class Quad, class Disc>
void stroke_pieces(const Point* pts, size_t n, bool closed, double half, Quad&& quad, Disc&& disc) {
    const size_t segments = closed && n > 2 ? n : n - 1;
    for (size_t i = 0; i < segments; ++i) {
        Point a = pts[i], b = pts[(i + 1) % n];
        double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
        if (len > 0) {
            double nx = -dy / len * half, ny = dx / len * half;
            const Point q[4] = {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
            quad(q);
        }
    }
    // A line of one pixel needs no joins.
    if (half > 1.0 || n == 1)
        for (size_t i = 0; i < n; ++i) disc(pts[i]);
}

size_t piece_count(size_t n, bool closed, double half) {
    return (closed && n > 2 ? n : n - 1) + (half > 1.0 || n == 1 ? n : 0);
}

} // namespace

void fill_convex(const Point* pts, size_t n, Frame frame, Spans& out) {
    convex_rows(pts, n, frame, 0, frame.height,
                [&](int32_t row, int32_t x0, int32_t x1) { out.push_back({row, x0, x1}); });
}

void fill_disc(double cx, double cy, double r, Frame frame, Spans& out) {
    disc_rows(cx, cy, r, frame, 0, frame.height,
              [&](int32_t row, int32_t x0, int32_t x1) { out.push_back({row, x0, x1}); });
}

bool make_stroke(const Point* pts, size_t n, bool closed, double thickness, Frame frame, Stroke& out) {
    out = Stroke{};
    const double half = std::max(thickness, 1.0) / 2.0;
    if (n == 0) return true; // a line of no points covers nothing
    if (piece_count(n, closed, half) > Stroke::max_pieces) return false;
    out.radius = std::max(half, 1.0);
    stroke_pieces(
        pts, n, closed, half,
        [&](const Point* q) {
            std::copy(q, q + 4, out.quads[out.quad_count]);
            auto [lo, hi] = std::minmax({q[0].y, q[1].y, q[2].y, q[3].y});
            out.quad_rows[out.quad_count][0] = first_row_at(lo, frame.height);
            out.quad_rows[out.quad_count++][1] = first_row_at(hi, frame.height);
        },
        [&](Point p) {
            out.discs[out.disc_count] = p;
            out.disc_rows[out.disc_count][0] = first_row_at(p.y - out.radius, frame.height);
            out.disc_rows[out.disc_count++][1] = first_row_at(p.y + out.radius, frame.height);
        });
    double ymin = pts[0].y, ymax = pts[0].y;
    for (size_t i = 1; i < n; ++i) {
        ymin = std::min(ymin, pts[i].y);
        ymax = std::max(ymax, pts[i].y);
    }
    if (frame.height > 0 && frame.width > 0) {
        out.top = first_row_at(ymin - out.radius, frame.height);
        out.end = first_row_at(ymax + out.radius, frame.height);
    }
    return true;
}

void stroke_rows(const Stroke& stroke, int32_t y0, int32_t y1, Frame frame, StrokeRows& scratch, Spans& out,
                 const uint8_t* pixels, int64_t stride) {
    // Every piece's part of a row goes to that row's slots, and each row is
    // then sorted and merged on its own.
    const int32_t top = std::max(y0, stroke.top), end = std::min(y1, stroke.end);
    if (top >= end) return;
    auto& rows = scratch.rows;
    rows.resize(std::max(rows.size(), static_cast<size_t>(end - top)));
    for (int32_t y = top; y < end; ++y) rows[static_cast<size_t>(y - top)].count = 0;
    auto slot = [&](int32_t row, int32_t x0, int32_t x1) {
        StrokeRows::Row& r = rows[static_cast<size_t>(row - top)];
        r.parts[r.count++] = {x0, x1};
        if (pixels) { // both ends: a span of a few pixels often crosses into the next line
            const uint8_t* at = pixels + row * stride;
            __builtin_prefetch(at + x0 * 3, 1);
            __builtin_prefetch(at + x1 * 3 - 1, 1);
        }
    };
    auto meets = [&](const int32_t rows[2]) { return rows[0] < end && rows[1] > top; };
    for (size_t i = 0; i < stroke.quad_count; ++i)
        if (meets(stroke.quad_rows[i])) convex_rows(stroke.quads[i], 4, frame, top, end, slot);
    for (size_t i = 0; i < stroke.disc_count; ++i)
        if (meets(stroke.disc_rows[i]))
            disc_rows(stroke.discs[i].x, stroke.discs[i].y, stroke.radius, frame, top, end, slot);
    for (int32_t y = top; y < end; ++y) {
        StrokeRows::Row& r = rows[static_cast<size_t>(y - top)];
        if (r.count == 0) continue;
        if (r.count == 2) { // most rows of an outline: its two sides, apart
            auto a = r.parts[0], b = r.parts[1];
            if (b.first < a.first) std::swap(a, b);
            if (b.first <= a.second) {
                out.push_back({y, a.first, std::max(a.second, b.second)});
            } else {
                out.push_back({y, a.first, a.second});
                out.push_back({y, b.first, b.second});
            }
            continue;
        }
        for (uint32_t i = 1; i < r.count; ++i) // a row holds a few parts: insertion sort
            for (uint32_t j = i; j > 0 && r.parts[j] < r.parts[j - 1]; --j) std::swap(r.parts[j], r.parts[j - 1]);
        auto [x0, x1] = r.parts[0];
        for (uint32_t i = 1; i < r.count; ++i) {
            if (r.parts[i].first <= x1) {
                x1 = std::max(x1, r.parts[i].second);
            } else {
                out.push_back({y, x0, x1});
                std::tie(x0, x1) = r.parts[i];
            }
        }
        out.push_back({y, x0, x1});
    }
}

void stroke_polyline(const Point* pts, size_t n, bool closed, double thickness, Frame frame, Spans& out) {
    if (n == 0 || frame.height <= 0 || frame.width <= 0) return;
    // Few pieces (an oriented box, one edge of a skeleton) come out in row
    // order with no pixel twice.
    Stroke stroke;
    if (make_stroke(pts, n, closed, thickness, frame, stroke)) {
        StrokeRows scratch;
        // A closed outline's two sides, most rows.
        out.reserve(out.size() + 2 * static_cast<size_t>(std::max(0, stroke.end - stroke.top)));
        stroke_rows(stroke, stroke.top, stroke.end, frame, scratch, out);
        return;
    }
    const double half = std::max(thickness, 1.0) / 2.0;
    const double radius = std::max(half, 1.0);
    stroke_pieces(
        pts, n, closed, half, [&](const Point* q) { fill_convex(q, 4, frame, out); },
        [&](Point p) { fill_disc(p.x, p.y, radius, frame, out); });
}

} // namespace shapes
