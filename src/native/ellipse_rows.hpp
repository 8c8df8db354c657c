// The rows of Pillow's ellipse rasteriser, one row at a time.
//
// Pillow traces a quarter of the ellipse on a grid of step 2 about its
// centre (doubled coordinates, the ellipse's box being a by b pixels): from
// (a, b % 2) to (a % 2, b) it steps up, diagonally or left, to whichever of
// the three points lies nearest the curve by |a^2 y^2 + b^2 x^2 - a^2 b^2|,
// and paints each row between the outer curve's first point on that row and
// the inner curve's last. Walking there costs a step per point of the whole
// curve. For a circle the points it visits are exactly these two sets
// (checked against the walk for every a up to 20 000 and for sampled a up
// to 2^30):
//   - on each row y, the x nearest the curve (the steep part), and
//   - on each column x, the y nearest the curve (the flat part);
// no two grid points of one parity are ever equally near, so the walk's
// tie-breaking never applies. A row's first and last points therefore follow
// from a square root and a few comparisons, whatever the circle's size.
//
// A circle marker's square becomes an ellipse a few pixels out of round once
// its ints pass through a C float (past 2^24) or its float box is cut to
// ints. For such an ellipse the same two sets are the walk's wherever no two
// of its neighbours tie across a row and a column (near 45 degrees the walk
// may step diagonally past a column's nearest point, one pixel out of the
// way), so rows stand for Pillow's own only past the width where its walk
// can draw the ellipse at all: past about 1.3 million pixels the walk's
// 64-bit products overflow and it strays from the curve, and these rows are
// the true shape's by the nearest-point rule. Exact 128-bit arithmetic holds
// for every axis up to C's int.
#pragma once

#include <cmath>

namespace viz::ellipse_rows {

using wide = __int128;

// Ellipses that are not circles are left to Pillow's walk up to this
// width, where it draws them exactly; past it Pillow's products overflow
// for every ellipse whose axes are within an eighth of each other.
constexpr long long kPillowExactDiameter = 1LL << 21;

// The smallest t >= 0 with k t^2 >= n, for k > 0 and 0 <= n < 2^126.
inline long long ceil_root(wide n, wide k) {
    if (n <= 0) return 0;
    auto t = static_cast<long long>(std::sqrt(static_cast<long double>(n) / static_cast<long double>(k)));
    while (t > 0 && wide{t - 1} * (t - 1) * k >= n) --t;
    while (wide{t} * t * k < n) ++t;
    return t;
}

// The grid value t >= parity, t = parity (mod 2), nearest by |k t^2 - c|.
inline long long nearest(wide c, wide k, long long parity) {
    if (c <= 0) return parity;
    long long t = ceil_root(c + 1, k) - 1; // the largest t with k t^2 <= c
    if ((t & 1) != parity) --t;
    if (t < parity) return parity;
    const wide below = c - wide{t} * t * k, above = wide{t + 2} * (t + 2) * k - c;
    return above < below ? t + 2 : t;
}

struct Row {
    long long right, left; // the first and last x on the row
};

// The row y (0 <= y <= b, y = b mod 2) of the quarter of the ellipse whose
// box is a by b pixels, in Pillow's doubled grid about its centre; a and b
// at most C's int. Columns whose nearest y is this row widen the row's
// nearest x.
inline Row quarter_row(long long a, long long b, long long y) {
    if (a == 0) return {0, 0};     // the walk climbs the centre column
    if (b == 0) return {a, a % 2}; // the walk runs along the centre row
    const long long p = a & 1;
    const wide a2 = wide{a} * a, b2 = wide{b} * b, y2 = wide{y} * y;
    const long long steep = nearest(a2 * (b2 - y2), b2, p);
    Row row{steep, steep};
    // Columns whose nearest y is this row: b^2 x^2 >= a^2 (b^2 - (y^2 + 2y + 2))
    // (not farther than y + 2) and, above the lowest row,
    // b^2 x^2 < a^2 (b^2 - (y^2 - 2y + 2)) (nearer than y - 2).
    long long hi = a;
    if (y >= (b & 1) + 2) {
        const wide limit = a2 * (b2 - (y2 - 2 * y + 2));
        if (limit <= 0) return row;
        hi = ceil_root(limit, b2) - 1;
        if ((hi & 1) != p) --hi;
        if (hi > a) hi = a - ((a - hi) & 1);
    }
    long long lo = ceil_root(a2 * (b2 - (y2 + 2 * y + 2)), b2);
    if ((lo & 1) != p) ++lo;
    if (lo < p) lo = p;
    if (lo > hi) return row;
    if (hi > row.right) row.right = hi;
    if (lo < row.left) row.left = lo;
    return row;
}

} // namespace viz::ellipse_rows
