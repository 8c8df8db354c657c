#include "privacy.hpp"

#include "threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

namespace shapes {

namespace {

struct Bounds {
    int32_t x0, x1, y0, y1;
};

Bounds bounds_of(const Spans& spans) {
    Bounds b{spans.front().x0, spans.front().x1, spans.front().y, spans.front().y + 1};
    for (const Span& s : spans) {
        b.x0 = std::min(b.x0, s.x0);
        b.x1 = std::max(b.x1, s.x1);
        b.y0 = std::min(b.y0, s.y);
        b.y1 = std::max(b.y1, s.y + 1);
    }
    return b;
}

// One region, prepared before any pixel changes.
struct Plan {
    const Spans* spans = nullptr;
    bool pixelate = false;
    int size = 0;
    Bounds b{};
    std::vector<uint32_t> first; // the spans of row y are first[y - b.y0] up to first[y - b.y0 + 1]
    // Blur: radius and the source columns the windows read.
    int r = 0;
    int32_t sx0 = 0, sx1 = 0;

    int64_t w() const { return b.x1 - b.x0; }
    int64_t sw() const { return sx1 - sx0; }
};

Plan plan_of(const PrivacyRegion& region, Frame frame) {
    Plan p;
    p.spans = region.spans;
    p.pixelate = region.pixelate;
    p.size = region.size;
    p.b = bounds_of(*region.spans);
    const Bounds& b = p.b;
    p.first.assign(static_cast<size_t>(b.y1 - b.y0 + 1), 0);
    for (const Span& s : *region.spans) ++p.first[s.y - b.y0 + 1];
    for (size_t i = 1; i < p.first.size(); ++i) p.first[i] += p.first[i - 1];
    if (p.pixelate) return p;
    const int32_t W = frame.width;
    p.r = region.size / 2;
    p.sx0 = std::max(0, b.x0 - p.r);
    p.sx1 = std::min(W, b.x1 + p.r);
    return p;
}

// Working rows, as wide as the frame.
struct Scratch {
    std::vector<uint8_t> row, means, ring;
    // sums[0]: the blur's column sums (the pixelation's too); then the blur's sums of 2, 4, 8, ...
    // neighbouring column sums, a row for adding up more than four of those, and (last) a row of zeros.
    std::vector<std::vector<uint16_t>> sums16;
    std::vector<std::vector<uint32_t>> sums32;
    Scratch(int32_t width, int64_t ring_bytes, size_t rows16, size_t rows32)
        : row(static_cast<size_t>(width) * 3), means(static_cast<size_t>(width) * 3),
          ring(static_cast<size_t>(ring_bytes)),
          sums16(rows16, std::vector<uint16_t>(static_cast<size_t>(width + 1) * 3)),
          sums32(rows32, std::vector<uint32_t>(static_cast<size_t>(width + 1) * 3)) {}
    template <class Sum> std::vector<std::vector<Sum>>& sums() {
        if constexpr (sizeof(Sum) == 2)
            return sums16;
        else
            return sums32;
    }
};

// Windows of radius r or less sum to 65535 at most, and so do columns of a block this high or less.
constexpr int narrow_radius = 7;
constexpr int narrow_block = 257;

// The sums of 2, 4, 8, ... columns a blur of this radius adds up.
int doublings(int r) {
    int levels = 0;
    while ((2 << levels) <= 2 * r + 1) ++levels;
    return levels;
}

// The scratch rows of sums a blur of this radius uses.
size_t blur_rows(int r) { return static_cast<size_t>(doublings(r)) + 3; }

// The blur's loops over whole rows, built for AVX2 too where the processor has it (picked at load time).
// Their pointers never alias (restrict), so that the compiler may use vectors.
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ROW_LOOP __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef ROW_LOOP
#define ROW_LOOP
#endif

// The window moves down a row: `slot` held the row leaving it and takes the row entering it.
template <class Sum>
ROW_LOOP void slide_down(Sum* __restrict vsum, uint8_t* __restrict slot, const uint8_t* __restrict entering,
                         int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t in = entering[i], out = slot[i];
        slot[i] = in;
        vsum[i] = static_cast<Sum>(vsum[i] + in - out);
    }
}

template <class Sum> ROW_LOOP void add_row(Sum* __restrict vsum, const uint8_t* __restrict row, int64_t n) {
    for (int64_t i = 0; i < n; ++i) vsum[i] = static_cast<Sum>(vsum[i] + row[i]);
}

template <class Sum> ROW_LOOP void sub_row(Sum* __restrict vsum, const uint8_t* __restrict row, int64_t n) {
    for (int64_t i = 0; i < n; ++i) vsum[i] = static_cast<Sum>(vsum[i] - row[i]);
}

template <class Sum> ROW_LOOP void add_to(Sum* __restrict sum, const Sum* __restrict a, int64_t n) {
    for (int64_t i = 0; i < n; ++i) sum[i] = static_cast<Sum>(sum[i] + a[i]);
}

template <class Sum>
ROW_LOOP void add_up(Sum* __restrict out, const Sum* __restrict a, const Sum* __restrict b, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<Sum>(a[i] + b[i]);
}

// The rounded means of windows whose sums are a + b + c + d, all of `pixels` pixels:
// (sum + pixels / 2) / pixels in integers, which (sum + pixels / 2 + 0.5) / pixels truncated gives exactly
// as long as the error of the product stays below 0.5 / pixels (float: sums of 16 bits; double: 32).
template <class Sum>
ROW_LOOP void means_of(uint8_t* __restrict out, const Sum* __restrict a, const Sum* __restrict b,
                       const Sum* __restrict c, const Sum* __restrict d, int64_t pixels, int64_t n) {
    using Real = std::conditional_t<sizeof(Sum) == 2, float, double>;
    const Real bias = static_cast<Real>(pixels / 2) + Real(0.5), inv = Real(1) / static_cast<Real>(pixels);
    for (int64_t i = 0; i < n; ++i) {
        const Sum sum = static_cast<Sum>(a[i] + b[i] + c[i] + d[i]);
        // Through signed 32 bits, which the vector units convert.
        out[i] =
            static_cast<uint8_t>(static_cast<int32_t>((static_cast<Real>(static_cast<int32_t>(sum)) + bias) * inv));
    }
}

// x / n rounded down, for every x up to x_max, as the high half of x * m shifted right by `shift`.
struct Divisor {
    uint16_t m = 0;
    int shift = -1; // -1: no 16-bit m does
};

// With m = 2^(16 + s) / n rounded up, x * m / 2^(16 + s) exceeds x / n by x * e / (n 2^(16 + s)),
// e = m n - 2^(16 + s), which never carries it past the next integer while x_max * e < 2^(16 + s).
Divisor divisor_of(uint32_t n, uint32_t x_max) {
    for (int s = 0; s < 8; ++s) {
        const uint64_t p = uint64_t{1} << (16 + s), m = (p + n - 1) / n;
        if (m > 0xFFFF) break;
        if (uint64_t{x_max} * (m * n - p) < p) return {static_cast<uint16_t>(m), s};
    }
    return {};
}

// means_of for 16-bit sums, by multiplication: a third of the instructions of the float's.
template <int Shift>
ROW_LOOP void divided_means(uint8_t* __restrict out, const uint16_t* __restrict a, const uint16_t* __restrict b,
                            const uint16_t* __restrict c, const uint16_t* __restrict d, uint16_t bias, uint16_t m,
                            int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const uint16_t x = static_cast<uint16_t>(a[i] + b[i] + c[i] + d[i] + bias);
        const uint16_t high = static_cast<uint16_t>((uint32_t{x} * m) >> 16);
        out[i] = static_cast<uint8_t>(high >> Shift); // a constant shift keeps the lanes 16 bits wide
    }
}

template <class Sum>
void window_means(uint8_t* out, const Sum* a, const Sum* b, const Sum* c, const Sum* d, int64_t pixels, int64_t n) {
    if constexpr (sizeof(Sum) == 2) {
        const uint32_t half = static_cast<uint32_t>(pixels / 2);
        const Divisor div = divisor_of(static_cast<uint32_t>(pixels), 255 * static_cast<uint32_t>(pixels) + half);
        const uint16_t bias = static_cast<uint16_t>(half);
        switch (div.shift) {
        case 0: return divided_means<0>(out, a, b, c, d, bias, div.m, n);
        case 1: return divided_means<1>(out, a, b, c, d, bias, div.m, n);
        case 2: return divided_means<2>(out, a, b, c, d, bias, div.m, n);
        case 3: return divided_means<3>(out, a, b, c, d, bias, div.m, n);
        case 4: return divided_means<4>(out, a, b, c, d, bias, div.m, n);
        case 5: return divided_means<5>(out, a, b, c, d, bias, div.m, n);
        case 6: return divided_means<6>(out, a, b, c, d, bias, div.m, n);
        case 7: return divided_means<7>(out, a, b, c, d, bias, div.m, n);
        default: break;
        }
    }
    means_of(out, a, b, c, d, pixels, n);
}

// A band of a blurred region, row by row from the top, with a ring of the last 2r + 1 source rows as they
// were before this blur wrote any and their column sums (vsum); the sums across are built by doubling
// (sums of 2 columns, of 4, ...) and added up by the bits of the window's width.
// The source rows a band of a blurred region reads that its neighbours write: the r rows above and
// below the band inside the region, copied before either side of their boundary writes any.
struct Halo {
    int32_t above = 0, from = 0, to = 0, below = 0; // rows [above, from) and [to, below)
    int64_t row_bytes = 0;
    std::vector<uint8_t> rows;

    // Room for the rows, taken before any thread starts (so that no band fails for want of memory).
    Halo(const Plan& p, int32_t y_from, int32_t y_to)
        : above(std::max(p.b.y0, y_from - p.r)), from(y_from), to(y_to), below(std::min(p.b.y1, y_to + p.r)),
          row_bytes(p.sw() * 3) {
        rows.resize(static_cast<size_t>((from - above) + (below - to)) * static_cast<size_t>(row_bytes));
    }
    // Copies rows [above, from) or [to, below), as the regions before left them.
    void capture_above(Pixels px, const Plan& p) { copy(px, p, above, from, rows.data()); }
    void capture_below(Pixels px, const Plan& p) { copy(px, p, to, below, rows.data() + (from - above) * row_bytes); }
    void copy(Pixels px, const Plan& p, int32_t y0, int32_t y1, uint8_t* q) const {
        for (int32_t y = y0; y < y1; ++y, q += row_bytes)
            std::memcpy(q, px.data + y * px.stride + p.sx0 * 3, static_cast<size_t>(row_bytes));
    }
    // Row y's copy, or null when the band reads it from the frame.
    const uint8_t* row(int32_t y) const {
        if (y >= above && y < from) return rows.data() + (y - above) * row_bytes;
        if (y >= to && y < below) return rows.data() + ((from - above) + (y - to)) * row_bytes;
        return nullptr;
    }
};

// Columns [x0, x1) of a row whose windows the frame's left or right edge cuts (r at most on each side):
// the sums across as running totals of the column sums, the means rounded as window_means rounds them.
template <class Sum>
void edge_means(uint8_t* out, const Sum* vsum, const Plan& p, int32_t W, int32_t x0, int32_t x1, int64_t rows) {
    if (x0 >= x1) return;
    using Real = std::conditional_t<sizeof(Sum) == 2, float, double>;
    const int32_t r = p.r;
    int32_t lo = std::max(0, x0 - r), hi = std::min(W, x0 + r + 1);
    uint32_t sum[3] = {0, 0, 0}; // 255 (2 * 500 + 1)^2 at most
    for (int32_t x = lo; x < hi; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += vsum[(x - p.sx0) * 3 + c];
    for (int32_t x = x0;;) {
        const int64_t pixels = (hi - lo) * rows;
        const Real bias = static_cast<Real>(pixels / 2) + Real(0.5), inv = Real(1) / static_cast<Real>(pixels);
        for (int c = 0; c < 3; ++c)
            out[(x - p.b.x0) * 3 + c] = static_cast<uint8_t>((static_cast<Real>(sum[c]) + bias) * inv);
        if (++x == x1) break;
        if (x + r < W) // column x + r enters
            for (int c = 0; c < 3; ++c) sum[c] += vsum[(hi - p.sx0) * 3 + c];
        if (x - r > 0) // column x - r - 1 leaves
            for (int c = 0; c < 3; ++c) sum[c] -= vsum[(lo - p.sx0) * 3 + c];
        lo = std::max(0, x - r);
        hi = std::min(W, x + r + 1);
    }
}

// Rows [halo.from, halo.to) of a blurred region.
template <class Sum> void blur_band(Pixels px, const Plan& p, const Halo& halo, Scratch& s) {
    const int32_t W = px.frame.width, H = px.frame.height, r = p.r, k = 2 * r + 1;
    const int64_t sw = p.sx1 - p.sx0;
    const Bounds& b = p.b;
    const int64_t ring_rows = k;
    uint8_t* ring = s.ring.data();
    std::vector<std::vector<Sum>>& sums = s.sums<Sum>();
    const int levels = doublings(r);
    Sum* vsum = sums[0].data();
    Sum* more = sums[static_cast<size_t>(levels) + 1].data(); // more than four terms, added up
    const Sum* zeros = sums.back().data(); // the kernels with more doublings write the rows before it
    uint8_t* row_out = s.row.data();
    auto source = [&](int32_t y) {
        const uint8_t* copy = halo.row(y);
        return copy ? copy : px.data + y * px.stride + p.sx0 * 3;
    };
    // Columns [full_from, full_to) have their whole window inside the frame; the few others, at its
    // left and right edges, average fewer pixels.
    const int32_t full_from = std::min(b.x1, std::max(b.x0, p.sx0 + r));
    const int32_t full_to = std::max(full_from, std::min(b.x1, p.sx1 - r));
    const int64_t full = static_cast<int64_t>(full_to - full_from) * 3;
    const Sum* first = vsum + (full_from - r - p.sx0) * 3; // the window of column full_from starts here
    // sums[l][i] adds up the 2^l column sums from i on (a column's 3 bytes apart), for the i the
    // window's terms reach: sums[0] is vsum from `first`. The window of width k takes one term a bit of k,
    // each starting where the one before ends; past four terms, the first ones are added up into `more`.
    const Sum* level[16] = {first};
    for (int l = 1; l <= levels; ++l) level[l] = sums[static_cast<size_t>(l)].data();
    const Sum* terms[16]; // k < 2^10; no allocation on a pixel thread
    size_t count = 0;
    for (int l = levels, offset = 0; l >= 0; --l)
        if (k >> l & 1) {
            terms[count++] = level[l] + offset;
            offset += 3 << l;
        }
    const size_t added_up = count > 4 ? count - 3 : 0; // terms that go into `more`
    const Sum* last[4] = {zeros, zeros, zeros, zeros};
    for (size_t t = added_up; t < count; ++t) last[t - added_up + (added_up ? 1 : 0)] = terms[t];
    if (added_up) last[0] = more;
    std::fill(vsum, vsum + sw * 3, Sum(0));
    int32_t top = std::max(0, halo.from - r), bottom = top; // rows [top, bottom) are in vsum
    const Spans& spans = *p.spans;
    for (int32_t y = halo.from; y < halo.to; ++y) {
        const int32_t want_top = std::max(0, y - r), want_bottom = std::min(H, y + r + 1);
        if (want_top == top + 1 && want_bottom == bottom + 1) {
            // Row top leaves, row bottom enters; they share a slot of the ring.
            slide_down(vsum, ring + (bottom % ring_rows) * sw * 3, source(bottom), sw * 3);
            ++top;
            ++bottom;
        }
        for (; top < want_top; ++top) sub_row(vsum, ring + (top % ring_rows) * sw * 3, sw * 3);
        for (; bottom < want_bottom; ++bottom) {
            uint8_t* row = ring + (bottom % ring_rows) * sw * 3;
            std::memcpy(row, source(bottom), static_cast<size_t>(sw * 3));
            add_row(vsum, row, sw * 3);
        }
        const uint32_t from = p.first[y - b.y0], to = p.first[y - b.y0 + 1];
        if (from == to) continue; // a row the region skips
        const int64_t rows = bottom - top;
        // A row the region covers from side to side (every row of a box) takes its means in place: the
        // ring already holds it as it was.
        const bool whole = to - from == 1 && spans[from].x0 == b.x0 && spans[from].x1 == b.x1;
        uint8_t* out = whole ? px.data + y * px.stride + b.x0 * 3 : row_out;
        if (full > 0) {
            int64_t reach = full + 3 * (k - 1);
            for (int l = 1; l <= levels; ++l) {
                const int64_t half = int64_t{3} << (l - 1);
                reach -= half;
                add_up(sums[static_cast<size_t>(l)].data(), level[l - 1], level[l - 1] + half, reach);
            }
            if (added_up) {
                add_up(more, terms[0], terms[1], full);
                for (size_t t = 2; t < added_up; ++t) add_to(more, terms[t], full);
            }
            window_means(out + (full_from - b.x0) * 3, last[0], last[1], last[2], last[3], k * rows, full);
        }
        edge_means(out, vsum, p, W, b.x0, full_from, rows);
        edge_means(out, vsum, p, W, full_to, b.x1, rows);
        if (whole) continue;
        for (uint32_t i = from; i < to; ++i) {
            const Span& sp = spans[i];
            std::memcpy(px.data + y * px.stride + sp.x0 * 3, row_out + (sp.x0 - b.x0) * 3,
                        static_cast<size_t>(sp.x1 - sp.x0) * 3);
        }
    }
}

// Block row `by` of a pixelated region: each cell's mean, copied into the spans of its rows.
template <class Sum> void pixelate_row(Pixels px, const Plan& p, int32_t by, Scratch& s) {
    const int32_t W = px.frame.width, H = px.frame.height, block = p.size;
    const Bounds& b = p.b;
    const int32_t bx0 = b.x0 / block, bx1 = (b.x1 - 1) / block + 1;
    const int64_t cells = bx1 - bx0;
    const int32_t cx0 = bx0 * block, cx1 = std::min(W, bx1 * block);
    const int32_t y0 = by * block, y1 = std::min(H, y0 + block);
    Sum* columns = s.sums<Sum>()[0].data();
    // Column sums over the block row's rows (one vectorisable pass a row), then each cell's sum from its columns.
    std::fill(columns, columns + (cx1 - cx0) * 3, Sum(0));
    for (int32_t y = y0; y < y1; ++y) add_row(columns, px.data + y * px.stride + cx0 * 3, (cx1 - cx0) * 3);
    for (int64_t cell = 0; cell < cells; ++cell) {
        const int32_t x0 = static_cast<int32_t>((bx0 + cell) * block), x1 = std::min(W, x0 + block);
        uint32_t acc[3] = {0, 0, 0};
        for (int32_t x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) acc[c] += columns[(x - cx0) * 3 + c];
        const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
        for (int c = 0; c < 3; ++c) s.means[cell * 3 + c] = static_cast<uint8_t>((acc[c] + n / 2) / n);
    }
    // One row of this block row's cells, copied into each span.
    uint8_t* pattern = s.row.data();
    for (int32_t x = cx0; x < cx1; ++x) {
        const uint8_t* m = s.means.data() + (x / block - bx0) * 3;
        uint8_t* q = pattern + (x - cx0) * 3;
        q[0] = m[0];
        q[1] = m[1];
        q[2] = m[2];
    }
    const int32_t ya = std::max(y0, b.y0), yb = std::min(y1, b.y1);
    const Spans& spans = *p.spans;
    for (uint32_t k = p.first[ya - b.y0]; k < p.first[yb - b.y0]; ++k) {
        const Span& sp = spans[k];
        std::memcpy(px.data + sp.y * px.stride + sp.x0 * 3, pattern + (sp.x0 - cx0) * 3,
                    static_cast<size_t>(sp.x1 - sp.x0) * 3);
    }
}

// The rows of the frame a plan reads and writes.
Bounds read_bounds(const Plan& p, Frame frame) {
    if (p.pixelate) {
        const int32_t block = p.size;
        return {p.b.x0 / block * block, std::min(frame.width, ((p.b.x1 - 1) / block + 1) * block),
                p.b.y0 / block * block, std::min(frame.height, ((p.b.y1 - 1) / block + 1) * block)};
    }
    return {p.sx0, p.sx1, std::max(0, p.b.y0 - p.r), std::min(frame.height, p.b.y1 + p.r)};
}

bool overlap(const Bounds& a, const Bounds& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// One band of one region: rows [y0, y1) of a blur, block rows [y0, y1) of a pixelation; the pixels
// it reads and writes.
struct Unit {
    size_t plan;
    int32_t y0, y1;
    std::unique_ptr<Halo> halo;
    Bounds reads{}, writes{};
};

// A pixel costs about this much less than starting a thread, or than a band's turn on one.
constexpr int64_t pixels_per_thread = int64_t{1} << 16;
constexpr int64_t pixels_per_band = int64_t{1} << 14;

// Blurring and pixelating are bound by arithmetic more than blending is: they gain from more threads.
constexpr size_t most_threads = 8;

// A band sums the 2r rows around its first row before it writes one: a blur's band is some times that high.
int32_t least_band_rows(const Plan& p) { return std::max(16, 2 * (2 * p.r + 1)); }

// Cuts the plan into bands for up to `threads` threads: every region is shared out among all of them,
// since a region that overlaps the one before waits for all of its bands.
void cut(const Plan& p, size_t index, int64_t threads, Frame frame, std::vector<Unit>& units) {
    const int64_t area = p.w() * (p.b.y1 - p.b.y0);
    if (p.pixelate) {
        const int32_t by0 = p.b.y0 / p.size, by1 = (p.b.y1 - 1) / p.size + 1;
        const int64_t bands = std::clamp<int64_t>(std::min<int64_t>(area / pixels_per_band, by1 - by0), 1, threads);
        const int32_t per = static_cast<int32_t>((by1 - by0 + bands - 1) / bands);
        for (int32_t by = by0; by < by1; by += per) {
            const int32_t by_end = std::min(by1, by + per);
            const Bounds cells = read_bounds(p, frame);
            const Bounds reads{cells.x0, cells.x1, by * p.size, std::min(frame.height, by_end * p.size)};
            const Bounds writes{p.b.x0, p.b.x1, std::max(p.b.y0, reads.y0), std::min(p.b.y1, reads.y1)};
            units.push_back({index, by, by_end, nullptr, reads, writes});
        }
        return;
    }
    const int32_t height = p.b.y1 - p.b.y0;
    const int64_t bands =
        std::clamp<int64_t>(std::min<int64_t>(area / pixels_per_band, height / least_band_rows(p)), 1, threads);
    const int32_t per = static_cast<int32_t>((height + bands - 1) / bands);
    for (int32_t y = p.b.y0; y < p.b.y1; y += per) {
        const int32_t y1 = std::min(p.b.y1, y + per);
        const Bounds reads{p.sx0, p.sx1, std::max(0, y - p.r), std::min(frame.height, y1 + p.r)};
        units.push_back({index, y, y1, std::make_unique<Halo>(p, y, y1), reads, {p.b.x0, p.b.x1, y, y1}});
    }
}

void run_unit(Pixels px, const Plan& p, const Unit& u, Scratch& s) {
    if (p.pixelate) {
        for (int32_t by = u.y0; by < u.y1; ++by)
            if (p.size <= narrow_block)
                pixelate_row<uint16_t>(px, p, by, s);
            else
                pixelate_row<uint32_t>(px, p, by, s);
    } else if (p.r <= narrow_radius) {
        blur_band<uint16_t>(px, p, *u.halo, s);
    } else {
        blur_band<uint32_t>(px, p, *u.halo, s);
    }
}

} // namespace

void apply_privacy(Pixels px, const std::vector<PrivacyRegion>& regions) {
    size_t rows16 = 0, rows32 = 0; // rows of sums the scratch needs
    int64_t ring = 0;
    std::vector<Plan> plans;
    for (const PrivacyRegion& region : regions) {
        if (region.spans->empty() || region.size <= 1) continue; // a 1-pixel blur or block changes nothing
        plans.push_back(plan_of(region, px.frame));
        const Plan& p = plans.back();
        if (!p.pixelate) {
            ring = std::max(ring, (2 * p.r + 1) * p.sw() * 3);
            size_t& rows = p.r <= narrow_radius ? rows16 : rows32;
            rows = std::max(rows, blur_rows(p.r));
        } else {
            size_t& rows = p.size <= narrow_block ? rows16 : rows32;
            rows = std::max<size_t>(rows, 1);
        }
    }
    if (plans.empty()) return;
    const size_t n = plans.size();
    int64_t area = 0;
    for (const Plan& p : plans) area += p.w() * (p.b.y1 - p.b.y0);
    const size_t threads = std::max<size_t>(
        1, std::min({most_threads, pixel_threads::usable_cores(), static_cast<size_t>(area / pixels_per_thread)}));
    std::vector<Unit> units;
    std::vector<size_t> first_unit(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        first_unit[i] = units.size();
        cut(plans[i], i, static_cast<int64_t>(threads), px.frame, units);
    }
    first_unit[n] = units.size();
    // A band waits for the bands of the regions before its own that read what it writes or write what
    // it reads, looked for among the regions whose bounds meet; each band finished tells the bands
    // waiting for it.
    std::vector<std::vector<uint32_t>> dependents(units.size());
    std::vector<uint32_t> waits(units.size(), 0); // bands not yet finished that this one waits for
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < j; ++i) {
            if (!overlap(read_bounds(plans[i], px.frame), plans[j].b) &&
                !overlap(read_bounds(plans[j], px.frame), plans[i].b))
                continue;
            for (size_t u = first_unit[j]; u < first_unit[j + 1]; ++u)
                for (size_t v = first_unit[i]; v < first_unit[i + 1]; ++v)
                    if (overlap(units[u].reads, units[v].writes) || overlap(units[u].writes, units[v].reads)) {
                        dependents[v].push_back(static_cast<uint32_t>(u));
                        ++waits[u];
                    }
        }
    const size_t workers = std::min(threads, units.size());
    std::vector<Scratch> scratch;
    scratch.reserve(workers);
    while (scratch.size() < workers) scratch.emplace_back(px.frame.width, ring, rows16, rows32);

    // Units are taken in order, so whatever a band waits for was taken before it: by a thread that is
    // drawing it or waiting for bands earlier still. The rows on either side of a boundary between two
    // bands of a blur are copied by the first of the two to start: then all that the regions before
    // write there is in the frame (each band waits for what writes the rows it reads), and neither
    // band has written yet.
    std::mutex lock;
    std::vector<std::condition_variable> wake(workers); // a thread's, while it waits
    std::vector<int> waiting(units.size(), -1);         // the thread waiting for a band's turn
    std::vector<char> boundary_copied(units.size(), 0); // the boundary below band u
    run_units(units.size(), workers, [&](size_t u, size_t slot) {
        Unit& unit = units[u];
        const Plan& plan = plans[unit.plan];
        {
            std::unique_lock<std::mutex> held(lock);
            if (waits[u] > 0) {
                waiting[u] = static_cast<int>(slot);
                wake[slot].wait(held, [&] { return waits[u] == 0; });
            }
            auto copy_boundary = [&](size_t upper) {
                if (boundary_copied[upper]) return;
                units[upper].halo->capture_below(px, plan);
                units[upper + 1].halo->capture_above(px, plan);
                boundary_copied[upper] = 1;
            };
            if (unit.halo) {
                if (u > first_unit[unit.plan]) copy_boundary(u - 1);
                if (u + 1 < first_unit[unit.plan + 1]) copy_boundary(u);
            }
        }
        run_unit(px, plan, unit, scratch[slot]);
        std::lock_guard<std::mutex> held(lock);
        for (uint32_t w : dependents[u])
            if (--waits[w] == 0 && waiting[w] >= 0) wake[static_cast<size_t>(waiting[w])].notify_one();
    });
}

} // namespace shapes
