// Built without contracting a product and a sum into one rounding, as
// Pillow's own build computes these floats (see CMakeLists.txt).
#include "overlay_fills.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace viz::fills {

namespace {

void put(const RgbaImage& im, long long x, long long y, uint32_t ink) {
    std::memcpy(im.pixels + (static_cast<size_t>(y) * static_cast<size_t>(im.width) + static_cast<size_t>(x)) * 4, &ink,
                4);
}

// Pixels x0..x1 of row y, clipped to the image (hline32).
void span(const RgbaImage& im, long long x0, long long y, long long x1, uint32_t ink) {
    if (y < 0 || y >= im.height) return;
    x0 = std::max(x0, 0LL);
    x1 = std::min(x1, im.width - 1);
    if (x0 > x1) return;
    auto* row = reinterpret_cast<uint32_t*>(im.pixels + static_cast<size_t>(y) * static_cast<size_t>(im.width) * 4);
    std::fill(row + x0, row + x1 + 1, ink);
}

// Columns x0..x1 of rows y0..y1, clipped.
void block(const RgbaImage& im, long long x0, long long y0, long long x1, long long y1, uint32_t ink) {
    y0 = std::max(y0, 0LL);
    y1 = std::min(y1, im.height - 1);
    for (long long y = y0; y <= y1; ++y) span(im, x0, y, x1, ink);
}

// Draw.c's ROUND_UP and ROUND_DOWN, for the float and the double they are
// applied to. For a float the positive branch adds 0.5F in float, the
// negative one goes through fabs, a double.
int round_up(float f) {
    return static_cast<int>(f >= 0.0 ? static_cast<double>(std::floor(f + 0.5F))
                                     : -std::floor(std::fabs(static_cast<double>(f)) + 0.5F));
}
int round_down(float f) {
    return static_cast<int>(f >= 0.0 ? static_cast<double>(std::ceil(f - 0.5F))
                                     : -std::ceil(std::fabs(static_cast<double>(f)) - 0.5F));
}
int round_up(double f) { return static_cast<int>(f >= 0.0 ? std::floor(f + 0.5F) : -std::floor(std::fabs(f) + 0.5F)); }
int round_down(double f) { return static_cast<int>(f >= 0.0 ? std::ceil(f - 0.5F) : -std::ceil(std::fabs(f) - 0.5F)); }

struct Edge {
    int xmin, ymin, xmax, ymax;
    int x0, y0;
    float dx;
};

// add_edge
Edge make_edge(int x0, int y0, int x1, int y1) {
    Edge e{};
    e.xmin = std::min(x0, x1);
    e.xmax = std::max(x0, x1);
    e.ymin = std::min(y0, y1);
    e.ymax = std::max(y0, y1);
    e.dx = y0 == y1 ? 0.0F : static_cast<float>(x1 - x0) / static_cast<float>(y1 - y0);
    e.x0 = x0;
    e.y0 = y0;
    return e;
}

// Where an edge crosses row y, in Pillow's float arithmetic.
float x_at(const Edge& e, int y) { return static_cast<float>(y - e.y0) * e.dx + static_cast<float>(e.x0); }

// polygon_generic with hline32 (which Pillow uses for 32-bit images drawn
// without blending), for the four edges of a wide line.
void fill_polygon(const RgbaImage& im, const Edge (&e)[4], uint32_t ink) {
    const Edge* table[4];
    int edge_count = 0;
    long long ymin = im.height - 1, ymax = 0;
    for (const Edge& edge : e) {
        ymin = std::min<long long>(ymin, edge.ymin);
        ymax = std::max<long long>(ymax, edge.ymax);
        if (edge.ymin == edge.ymax) {
            span(im, edge.xmin, edge.ymin, edge.xmax, ink);
            continue;
        }
        table[edge_count++] = &edge;
    }
    ymin = std::max(ymin, 0LL);
    ymax = std::min(ymax, im.height);

    float xx[8];
    for (long long row = ymin; row <= ymax; ++row) {
        const int y = static_cast<int>(row);
        int j = 0;
        for (int i = 0; i < edge_count; ++i) {
            const Edge& current = *table[i];
            if (y < current.ymin || y > current.ymax) continue;
            xx[j++] = x_at(current, y);
            if (y == current.ymax && y < ymax) {
                // Needed to draw consistent polygons
                xx[j] = xx[j - 1];
                j++;
            } else if ((y == current.ymin || y == current.ymax) && current.dx != 0) {
                // Connect discontiguous corners
                for (int k = 0; k < i; ++k) {
                    const Edge& other = *table[k];
                    if ((y != other.ymin && y != other.ymax) || other.dx == 0) continue;
                    if (std::roundf(xx[j - 1]) != std::roundf(x_at(other, y))) continue;
                    const int offset = y == current.ymax ? -1 : 1;
                    const float adjacent = x_at(current, y + offset);
                    if (y + offset < other.ymin || y + offset > other.ymax) continue;
                    const float adjacent_other = x_at(other, y + offset);
                    if (xx[j - 1] > adjacent + 1 && xx[j - 1] > adjacent_other + 1)
                        xx[j - 1] = std::roundf(static_cast<float>(std::fmax(adjacent, adjacent_other))) + 1;
                    else if (xx[j - 1] < adjacent - 1 && xx[j - 1] < adjacent_other - 1)
                        xx[j - 1] = std::roundf(static_cast<float>(std::fmin(adjacent, adjacent_other))) - 1;
                    break;
                }
            }
        }
        // At most eight crossings: an insertion sort (the order qsort gives
        // equal values in cannot matter, they are equal).
        for (int a = 1; a < j; ++a)
            for (int b = a; b > 0 && xx[b] < xx[b - 1]; --b) std::swap(xx[b], xx[b - 1]);
        for (int i = 1; i < j; i += 2) span(im, round_up(xx[i - 1]), y, round_down(xx[i]), ink);
    }
}

} // namespace

void point(const RgbaImage& im, int x, int y, uint32_t ink) {
    if (x >= 0 && x < im.width && y >= 0 && y < im.height) put(im, x, y, ink);
}

// Pillow steps n = max(|dx|, |dy|) times along the major axis (x where
// |dx| > |dy|, else y) and moves the minor one where its Bresenham error
// term says; after i steps it has moved floor((2 * dminor * i + dmajor) /
// (2 * dmajor)). Only the steps inside the image along the major axis are
// taken here. (13.x draws a level line as one span: the same pixels.)
void thin_line(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink) {
    long long dx = static_cast<long long>(x1) - x0, dy = static_cast<long long>(y1) - y0;
    const long long xs = dx < 0 ? -1 : 1, ys = dy < 0 ? -1 : 1;
    dx = dx < 0 ? -dx : dx;
    dy = dy < 0 ? -dy : dy;
    const bool x_major = dx > dy;
    const long long n = x_major ? dx : dy;
    if (n == 0) return;
    const long long d_minor = x_major ? dy : dx;
    const long long major0 = x_major ? x0 : y0, major_step = x_major ? xs : ys;
    const long long major_size = x_major ? im.width : im.height;
    const long long minor0 = x_major ? y0 : x0, minor_step = x_major ? ys : xs;
    const long long minor_size = x_major ? im.height : im.width;
    const long long first = std::max(major_step > 0 ? -major0 : major0 - (major_size - 1), 0LL);
    const long long last = std::min(major_step > 0 ? major_size - 1 - major0 : major0, n - 1);
    for (long long i = first; i <= last; ++i) {
        const long long minor = minor0 + minor_step * ((2 * d_minor * i + n) / (2 * n));
        if (minor < 0 || minor >= minor_size) continue;
        const long long major = major0 + major_step * i;
        if (x_major)
            put(im, major, minor, ink);
        else
            put(im, minor, major, ink);
    }
}

void wide_line(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink, int width) {
    const int dx = x1 - x0, dy = y1 - y0;
    if (dx == 0 && dy == 0) {
        point(im, x0, y0, ink);
        return;
    }
    const double big_hypotenuse = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
    const double small_hypotenuse = (width - 1) / 2.0;
    const double ratio_max = round_up(small_hypotenuse) / big_hypotenuse;
    const double ratio_min = round_down(small_hypotenuse) / big_hypotenuse;
    const int dxmin = round_down(ratio_min * dy), dxmax = round_down(ratio_max * dy);
    const int dymin = round_down(ratio_min * dx), dymax = round_down(ratio_max * dx);
    const int v[4][2] = {
        {x0 - dxmin, y0 + dymax}, {x1 - dxmin, y1 + dymax}, {x1 + dxmax, y1 - dymin}, {x0 + dxmax, y0 - dymin}};
    const Edge edges[4] = {make_edge(v[0][0], v[0][1], v[1][0], v[1][1]), make_edge(v[1][0], v[1][1], v[2][0], v[2][1]),
                           make_edge(v[2][0], v[2][1], v[3][0], v[3][1]),
                           make_edge(v[3][0], v[3][1], v[0][0], v[0][1])};
    fill_polygon(im, edges, ink);
}

// Pillow's frames i < width: rows y0 + i and y1 - i across [x0, x1]; columns
// x0 + i and x1 - i as thin lines from row y0 + width towards y1 - width + 1
// (that row left out). Past half the box they spread beyond it; as blocks
// they cost the pixels inside the image.
void rectangle_outline(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink, int width) {
    const long long w = width;
    block(im, x0, y0, x1, y0 + w - 1, ink);
    block(im, x0, y1 - w + 1, x1, y1, ink);
    const long long from = y0 + w, to = y1 - w + 1;
    if (from == to) return;
    const long long top = from < to ? from : to + 1, bottom = from < to ? to - 1 : from;
    block(im, x0, top, x0 + w - 1, bottom, ink);
    block(im, x1 - w + 1, top, x1, bottom, ink);
}

void rectangle_fill(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink) {
    block(im, x0, y0, x1, y1, ink);
}

} // namespace viz::fills
