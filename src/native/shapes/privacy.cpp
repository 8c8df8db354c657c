#include "privacy.hpp"

#include "threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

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

// A band of a blurred region, row by row from the top, with a ring of the last 2r + 1 source rows as they
// were before this blur wrote any and their column sums. Sums are 16-bit where no window's can
// pass 65535 (running totals wrap, their differences stay exact), for twice the lanes a vector.
// The source rows a band of a blurred region reads that other bands of it may write first: the r
// rows above and below the band inside the region, copied before any band starts.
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
    // Copies the rows, once what the regions before wrote is in the frame and before the region's bands write.
    void capture(Pixels px, const Plan& p) {
        uint8_t* q = rows.data();
        for (int32_t y = above; y < below; ++y) {
            if (y == from) y = to;
            if (y >= below) break;
            std::memcpy(q, px.data + y * px.stride + p.sx0 * 3, static_cast<size_t>(row_bytes));
            q += row_bytes;
        }
    }
    // Row y's copy, or null when the band reads it from the frame.
    const uint8_t* row(int32_t y) const {
        if (y >= above && y < from) return rows.data() + (y - above) * row_bytes;
        if (y >= to && y < below) return rows.data() + ((from - above) + (y - to)) * row_bytes;
        return nullptr;
    }
};

// Rows [halo.from, halo.to) of a blurred region.
template <class Sum> void blur_band(Pixels px, const Plan& p, const Halo& halo, Scratch& s) {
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
    auto source = [&](int32_t y) {
        const uint8_t* copy = halo.row(y);
        return copy ? copy : px.data + y * px.stride + p.sx0 * 3;
    };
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

// One band of one region: rows [y0, y1) of a blur, block rows [y0, y1) of a pixelation.
struct Unit {
    size_t plan;
    int32_t y0, y1;
    std::unique_ptr<Halo> halo;
};

// A pixel costs about this much less than starting a thread.
constexpr int64_t pixels_per_thread = int64_t{1} << 16;

// Cuts the plan into bands of about `pixels_per_thread` pixels, at most max_threads of them.
void cut(const Plan& p, size_t index, std::vector<Unit>& units) {
    const int64_t area = p.w() * (p.b.y1 - p.b.y0);
    const int64_t bands = std::clamp<int64_t>(area / pixels_per_thread, 1, static_cast<int64_t>(max_threads));
    if (p.pixelate) {
        const int32_t by0 = p.b.y0 / p.size, by1 = (p.b.y1 - 1) / p.size + 1;
        const int32_t per = static_cast<int32_t>((by1 - by0 + bands - 1) / bands);
        for (int32_t by = by0; by < by1; by += per) units.push_back({index, by, std::min(by1, by + per), nullptr});
        return;
    }
    const int32_t per = static_cast<int32_t>((p.b.y1 - p.b.y0 + bands - 1) / bands);
    for (int32_t y = p.b.y0; y < p.b.y1; y += per) {
        const int32_t y1 = std::min(p.b.y1, y + per);
        units.push_back({index, y, y1, std::make_unique<Halo>(p, y, y1)});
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
    // A region waits for the regions before it that read what it writes or write what it reads;
    // the bands of regions that wait for none of each other are shared out among the threads alike.
    const size_t n = plans.size();
    std::vector<std::vector<size_t>> waits_for(n);
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < j; ++i)
            if (overlap(read_bounds(plans[i], px.frame), plans[j].b) ||
                overlap(read_bounds(plans[j], px.frame), plans[i].b))
                waits_for[j].push_back(i);
    std::vector<Unit> units;
    std::vector<int> bands_left(n, 0);
    std::vector<size_t> first_unit(n, 0);
    int64_t area = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t before = units.size();
        first_unit[i] = before;
        cut(plans[i], i, units);
        bands_left[i] = static_cast<int>(units.size() - before);
        area += plans[i].w() * (plans[i].b.y1 - plans[i].b.y0);
    }
    const size_t threads = std::min(units.size(), threads_for(static_cast<size_t>(area), pixels_per_thread));
    std::vector<Scratch> scratch;
    scratch.reserve(threads);
    while (scratch.size() < threads) scratch.emplace_back(px.frame.width, ring, narrow);

    // Units are taken in order, so whatever a region waits for was taken before it: by a thread
    // that is drawing it or waiting for regions earlier still.
    std::mutex lock;
    std::condition_variable finished;
    std::vector<char> started(n, 0);
    run_units(units.size(), threads, [&](size_t u, size_t slot) {
        const Unit& unit = units[u];
        const size_t i = unit.plan;
        {
            std::unique_lock<std::mutex> held(lock);
            finished.wait(held, [&] {
                for (size_t k : waits_for[i])
                    if (bands_left[k] > 0) return false;
                return true;
            });
            if (!started[i]) {
                // The rows each band reads that the region's other bands write, as the regions before left them.
                for (size_t k = first_unit[i]; k < units.size() && units[k].plan == i; ++k)
                    if (units[k].halo) units[k].halo->capture(px, plans[i]);
                started[i] = 1;
            }
        }
        run_unit(px, plans[i], unit, scratch[slot]);
        std::lock_guard<std::mutex> held(lock);
        if (--bands_left[i] == 0) finished.notify_all();
    });
}

} // namespace shapes
