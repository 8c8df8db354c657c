// The rows of Pillow's ellipse rasteriser for a circle, one row at a time.
//
// Pillow traces a quarter of the ellipse on a grid of step 2 about its
// centre (doubled coordinates, the circle's box being a pixels wide): from
// (a, a % 2) to (a % 2, a) it steps up, diagonally or left, to whichever of
// the three points lies nearest the curve by |x^2 + y^2 - a^2| (times a^2,
// which changes no comparison), and paints each row between the outer
// curve's first point on that row and the inner curve's last. Walking there
// costs a step per point of the whole curve. For a circle the points it
// visits are exactly these two sets (checked against the walk for every a up
// to 20 000 and for sampled a up to 2^30):
//   - on each row y, the x nearest the curve (the steep part), and
//   - on each column x, the y nearest the curve (the flat part);
// no two grid points of one parity are ever equally near, so the walk's
// tie-breaking never applies. A row's first and last points therefore follow
// from a square root and a few comparisons, whatever the circle's size.
#pragma once

#include <cmath>

namespace viz::circle_rows {

// Doubled radii up to this keep every square below (and sums below twice)
// 2^60.
constexpr long long kMaxDiameter = 1LL << 30;

// The largest s with s * s <= v, for 0 <= v < 2^62.
inline long long floor_sqrt(long long v) {
    if (v <= 0) return 0;
    long long s = static_cast<long long>(std::sqrt(static_cast<long double>(v)));
    while (s > 0 && s * s > v) --s;
    while ((s + 1) * (s + 1) <= v) ++s;
    return s;
}

// The grid value t >= parity, t = parity (mod 2), nearest c by |t^2 - c|.
inline long long nearest(long long c, long long parity) {
    long long t = floor_sqrt(c);
    if ((t & 1) != parity) --t;
    if (t < parity) return parity; // t + 2 = parity lies above the root
    const long long below = c - t * t, above = (t + 2) * (t + 2) - c;
    return above < below ? t + 2 : t;
}

struct Row {
    long long right, left; // the walk's first and last x on the row
};

// The row y (0 <= y <= a, y = a mod 2) of the quarter walk of diameter a.
inline Row quarter_row(long long a, long long y) {
    const long long p = a & 1, a2 = a * a;
    const long long steep = nearest(a2 - y * y, p);
    Row row{steep, steep};
    // Columns whose nearest y is this row: those with y nearer than y - 2
    // (x^2 < a^2 - (y^2 - 2y + 2); every x for the lowest row) and not
    // farther than y + 2 (x^2 >= a^2 - (y^2 + 2y + 2)). Y(x) falls as x
    // grows, so they are one run of columns.
    long long hi = a;
    if (y >= p + 2) {
        const long long limit = a2 - (y * y - 2 * y + 2); // x^2 < limit
        if (limit <= 0) return row;
        hi = floor_sqrt(limit - 1);
        if ((hi & 1) != p) --hi;
        if (hi > a) hi = a - ((a - hi) & 1);
    }
    const long long floor_limit = a2 - (y * y + 2 * y + 2); // x^2 >= floor_limit
    long long lo = floor_limit <= 0 ? 0 : floor_sqrt(floor_limit - 1) + 1;
    if ((lo & 1) != p) ++lo;
    if (lo < p) lo = p;
    if (lo > hi) return row;
    if (hi > row.right) row.right = hi;
    if (lo < row.left) row.left = lo;
    return row;
}

} // namespace viz::circle_rows
