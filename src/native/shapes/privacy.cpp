#include "privacy.hpp"

#include <algorithm>
#include <cstring>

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
    // Blur: radius, the source columns the windows read, and
    // 1 / (pixels in the window along x) per byte of a row.
    int r = 0;
    int32_t sx0 = 0, sx1 = 0;
    std::vector<float> inv_x;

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
    p.inv_x.resize(static_cast<size_t>(p.w() * 3));
    for (int64_t i = 0; i < p.w(); ++i) {
        const int32_t x = b.x0 + static_cast<int32_t>(i);
        const float inv = 1.0f / static_cast<float>(std::min(W - 1, x + p.r) - std::max(0, x - p.r) + 1);
        p.inv_x[i * 3] = p.inv_x[i * 3 + 1] = p.inv_x[i * 3 + 2] = inv;
    }
    return p;
}

// Working rows, as wide as the frame.
struct Scratch {
    std::vector<uint8_t> row, means, ring;
    std::vector<uint16_t> sums16[3]; // the blur's column sums, running totals and window sums
    std::vector<uint32_t> sums32[3];
    Scratch(int32_t width, int64_t ring_bytes, bool narrow)
        : row(static_cast<size_t>(width) * 3), means(static_cast<size_t>(width) * 3),
          ring(static_cast<size_t>(ring_bytes)) {
        for (auto& v : sums16) v.resize(narrow ? static_cast<size_t>(width + 1) * 3 : 0);
        for (auto& v : sums32) v.resize(static_cast<size_t>(width + 1) * 3);
    }
    template <class Sum> std::vector<Sum>& sums(int k) {
        if constexpr (sizeof(Sum) == 2)
            return sums16[k];
        else
            return sums32[k];
    }
};

// Windows of radius r or less sum to 65535 at most, and so do columns of a block this high or less.
constexpr int narrow_radius = 7;
constexpr int narrow_block = 257;

// The blur's loops over whole rows, built for AVX2 too where the processor has it (picked at load time).
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ROW_LOOP __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef ROW_LOOP
#define ROW_LOOP
#endif

// The window moves down a row: `slot` held the row leaving it and takes the row entering it.
template <class Sum> ROW_LOOP void slide_down(Sum* vsum, uint8_t* slot, const uint8_t* entering, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t in = entering[i], out = slot[i];
        slot[i] = in;
        vsum[i] = static_cast<Sum>(vsum[i] + in - out);
    }
}

template <class Sum> ROW_LOOP void add_row(Sum* vsum, const uint8_t* row, int64_t n) {
    for (int64_t i = 0; i < n; ++i) vsum[i] = static_cast<Sum>(vsum[i] + row[i]);
}

template <class Sum> ROW_LOOP void sub_row(Sum* vsum, const uint8_t* row, int64_t n) {
    for (int64_t i = 0; i < n; ++i) vsum[i] = static_cast<Sum>(vsum[i] - row[i]);
}

template <class Sum> ROW_LOOP void differences(Sum* out, const Sum* hi, const Sum* lo, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<Sum>(hi[i] - lo[i]);
}

// The means, rounded: sum / (pixels in the window) + 0.5, truncated.
template <class Sum> ROW_LOOP void means_of(uint8_t* out, const Sum* sums, const float* inv_x, float inv_y, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(
            static_cast<int32_t>(static_cast<float>(static_cast<int32_t>(sums[i])) * (inv_x[i] * inv_y) +
                                 0.5f)); // signed: SSE2 converts those
}

// A blurred region, row by row from the top, with a ring of the last 2r + 1 source rows as they
// were before this blur wrote any and their column sums. Sums are 16-bit where no window's can
// pass 65535 (running totals wrap, their differences stay exact), for twice the lanes a vector.
template <class Sum> void blur_region(Pixels px, const Plan& p, Scratch& s) {
    const int32_t H = px.frame.height, r = p.r;
    const int64_t sw = p.sx1 - p.sx0, w = p.w();
    const Bounds& b = p.b;
    const int64_t ring_rows = 2 * r + 1;
    uint8_t* ring = s.ring.data();
    std::vector<Sum>& vsum_buffer = s.sums<Sum>(0);
    Sum* vsum = vsum_buffer.data();
    Sum* pre = s.sums<Sum>(1).data(); // pre[k] sums the first k source columns of vsum
    Sum* hsum = s.sums<Sum>(2).data();
    uint8_t* row_out = s.row.data();
    auto source = [&](int32_t y) { return px.data + y * px.stride + p.sx0 * 3; };
    std::fill(vsum, vsum + sw * 3, Sum(0));
    int32_t top = std::max(0, b.y0 - r), bottom = top; // rows [top, bottom) are in vsum
    const Spans& spans = *p.spans;
    for (int32_t y = b.y0; y < b.y1; ++y) {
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
        // Horizontal window sums of the column sums, for the region's columns, as differences of running totals.
        {
            Sum a0 = 0, a1 = 0, a2 = 0; // in registers: a store and a load a step would wait on each other
            pre[0] = pre[1] = pre[2] = 0;
            for (int64_t k = 0; k < sw; ++k) {
                a0 = static_cast<Sum>(a0 + vsum[k * 3]);
                a1 = static_cast<Sum>(a1 + vsum[k * 3 + 1]);
                a2 = static_cast<Sum>(a2 + vsum[k * 3 + 2]);
                pre[k * 3 + 3] = a0;
                pre[k * 3 + 4] = a1;
                pre[k * 3 + 5] = a2;
            }
        }
        const int32_t full_from = std::min(b.x1, std::max(b.x0, p.sx0 + r));
        const int32_t full_to = std::max(full_from, std::min(b.x1, p.sx1 - r));
        auto window = [&](int32_t from_x, int32_t to_x) {
            for (int32_t x = from_x; x < to_x; ++x) {
                const int64_t hi = (std::min(p.sx1, x + r + 1) - p.sx0) * 3, lo = (std::max(p.sx0, x - r) - p.sx0) * 3;
                for (int c = 0; c < 3; ++c) hsum[(x - b.x0) * 3 + c] = static_cast<Sum>(pre[hi + c] - pre[lo + c]);
            }
        };
        window(b.x0, full_from);
        differences(hsum + (full_from - b.x0) * 3, pre + (full_from + r + 1 - p.sx0) * 3,
                    pre + (full_from - r - p.sx0) * 3, static_cast<int64_t>(full_to - full_from) * 3);
        window(full_to, b.x1);
        means_of(row_out, hsum, p.inv_x.data(), 1.0f / static_cast<float>(bottom - top), w * 3);
        for (uint32_t k = from; k < to; ++k) {
            const Span& sp = spans[k];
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
    Sum* columns = s.sums<Sum>(0).data();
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

} // namespace

void apply_privacy(Pixels px, const std::vector<PrivacyRegion>& regions) {
    bool narrow = false;
    int64_t ring = 0;
    std::vector<Plan> plans;
    for (const PrivacyRegion& region : regions) {
        if (region.spans->empty() || region.size <= 1) continue; // a 1-pixel blur or block changes nothing
        plans.push_back(plan_of(region, px.frame));
        const Plan& p = plans.back();
        if (!p.pixelate) {
            ring = std::max(ring, (2 * p.r + 1) * p.sw() * 3);
            narrow = narrow || p.r <= narrow_radius;
        } else {
            narrow = narrow || p.size <= narrow_block;
        }
    }
    if (plans.empty()) return;
    Scratch scratch(px.frame.width, ring, narrow);
    for (const Plan& p : plans) {
        if (p.pixelate) {
            for (int32_t by = p.b.y0 / p.size; by * p.size < p.b.y1; ++by)
                if (p.size <= narrow_block)
                    pixelate_row<uint16_t>(px, p, by, scratch);
                else
                    pixelate_row<uint32_t>(px, p, by, scratch);
        } else if (p.r <= narrow_radius) {
            blur_region<uint16_t>(px, p, scratch);
        } else {
            blur_region<uint32_t>(px, p, scratch);
        }
    }
}

} // namespace shapes
