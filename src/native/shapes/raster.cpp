#include "raster.hpp"

#include <cmath>

namespace shapes {

namespace {

struct Edge {
    double x_top, slope;      // x at the first sampled row, and its change per row
    int32_t row_top, row_end; // rows [row_top, row_end) whose centres the edge crosses
    int winding;
};

// Pixel (x, y) is centred on the point (x, y), as in OpenCV and Pillow, and
// a pixel is covered when its centre is: rows start <= y < end, columns alike.

// First row whose centre is at or below y, clamped to the frame.
int32_t first_row_at(double y, int32_t height) {
    double r = std::ceil(y);
    if (r < 0) return 0;
    if (r > height) return height;
    return static_cast<int32_t>(r);
}

int32_t clamp_x(double x, int32_t width) {
    // First pixel whose centre lies at or right of x.
    double c = std::ceil(x);
    if (c < 0) return 0;
    if (c > width) return width;
    return static_cast<int32_t>(c);
}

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

void fill_convex(const Point* pts, size_t n, Frame frame, Spans& out) {
    if (n < 3 || frame.height <= 0 || frame.width <= 0) return;
    double ymin = pts[0].y, ymax = pts[0].y;
    for (size_t i = 1; i < n; ++i) {
        ymin = std::min(ymin, pts[i].y);
        ymax = std::max(ymax, pts[i].y);
    }
    const int32_t top = first_row_at(ymin, frame.height), end = first_row_at(ymax, frame.height);
    if (top >= end) return;
    // Each row's centre line crosses a convex polygon's edges at its two ends.
    std::vector<std::pair<double, double>> ends(static_cast<size_t>(end - top), {HUGE_VAL, -HUGE_VAL});
    for (size_t i = 0; i < n; ++i) {
        Point a = pts[i], b = pts[(i + 1) % n];
        if (a.y == b.y) continue;
        if (a.y > b.y) std::swap(a, b);
        const int32_t r0 = first_row_at(a.y, frame.height), r1 = first_row_at(b.y, frame.height);
        const double slope = (b.x - a.x) / (b.y - a.y);
        for (int32_t row = r0; row < r1; ++row) {
            const double x = a.x + (row - a.y) * slope;
            auto& [lo, hi] = ends[row - top];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
    for (int32_t row = top; row < end; ++row) {
        const auto [lo, hi] = ends[row - top];
        if (!(lo < hi)) continue;
        const int32_t x0 = clamp_x(lo, frame.width), x1 = clamp_x(hi, frame.width);
        if (x0 < x1) out.push_back({row, x0, x1});
    }
}

void fill_disc(double cx, double cy, double r, Frame frame, Spans& out) {
    if (!(r > 0)) return;
    int32_t top = first_row_at(cy - r, frame.height), end = first_row_at(cy + r, frame.height);
    for (int32_t row = top; row < end; ++row) {
        double dy = row - cy;
        double half = std::sqrt(std::max(0.0, r * r - dy * dy));
        int32_t x0 = clamp_x(cx - half, frame.width), x1 = clamp_x(cx + half, frame.width);
        if (x0 < x1) out.push_back({row, x0, x1});
    }
}

void stroke_polyline(const Point* pts, size_t n, bool closed, double thickness, Frame frame, Spans& out) {
    if (n == 0) return;
    double half = std::max(thickness, 1.0) / 2.0;
    size_t segments = closed && n > 2 ? n : n - 1;
    for (size_t i = 0; i < segments; ++i) {
        Point a = pts[i], b = pts[(i + 1) % n];
        double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
        if (len > 0) {
            double nx = -dy / len * half, ny = dx / len * half;
            Point quad[4] = {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
            fill_convex(quad, 4, frame, out);
        }
    }
    // Round joins and caps; a line of one pixel needs none.
    if (half > 1.0 || n == 1)
        for (size_t i = 0; i < n; ++i) fill_disc(pts[i].x, pts[i].y, std::max(half, 1.0), frame, out);
}

} // namespace shapes
