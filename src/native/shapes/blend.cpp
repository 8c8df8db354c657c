#include "blend.hpp"

#include <algorithm>
#include <cstring>

namespace shapes {

namespace {

// One span of one colour: painted when opaque, else
// out = (colour * a + dst * (255 - a)) / 255 rounded down.
inline void blend_run(uint8_t* p, int64_t pixels, const uint8_t bgr[3], int alpha) {
    if (alpha >= 255) {
        for (int64_t x = 0; x < pixels; ++x, p += 3) {
            p[0] = bgr[0];
            p[1] = bgr[1];
            p[2] = bgr[2];
        }
        return;
    }
    const uint32_t keep = 255 - static_cast<uint32_t>(alpha);
    uint32_t add[3];
    for (int c = 0; c < 3; ++c) add[c] = bgr[c] * static_cast<uint32_t>(alpha);
    for (int64_t i = 0; i < pixels * 3; i += 3) {
        for (int c = 0; c < 3; ++c) {
            uint32_t v = p[i + c] * keep + add[c];
            p[i + c] = static_cast<uint8_t>((v + 1 + (v >> 8)) >> 8); // floor(v / 255) for v < 65535
        }
    }
}

} // namespace

void blend_spans(Pixels px, const Spans& spans, const uint8_t bgr[3], int alpha) {
    if (alpha <= 0) return;
    for (const Span& s : spans) blend_run(px.data + s.y * px.stride + s.x0 * 3, s.x1 - s.x0, bgr, alpha);
}

void blend_layers(Pixels px, const std::vector<Layer>& layers) {
    // The spans of every layer, sorted by row with a counting sort that keeps
    // the layers' order within a row: the same result as layer after layer,
    // but each row of the frame is visited once, for all the shapes on it.
    const int32_t H = px.frame.height;
    std::vector<uint32_t> start(static_cast<size_t>(H) + 1, 0);
    size_t total = 0;
    for (const Layer& l : layers) {
        if (l.alpha <= 0) continue;
        for (const Span& s : *l.spans) ++start[s.y + 1];
        total += l.spans->size();
    }
    if (total == 0) return;
    for (int32_t y = 0; y < H; ++y) start[y + 1] += start[y];
    std::vector<std::pair<const Span*, const Layer*>> order(total);
    for (const Layer& l : layers) {
        if (l.alpha <= 0) continue;
        for (const Span& s : *l.spans) order[start[s.y]++] = {&s, &l};
    }
    for (const auto& [s, l] : order) blend_run(px.data + s->y * px.stride + s->x0 * 3, s->x1 - s->x0, l->bgr, l->alpha);
}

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

} // namespace

void box_blur(Pixels px, const Spans& spans, int radius) {
    if (spans.empty() || radius <= 0) return;
    const Bounds b = bounds_of(spans);
    const int32_t W = px.frame.width, H = px.frame.height;
    // The source columns the windows of the region's pixels read.
    const int32_t sx0 = std::max(0, b.x0 - radius), sx1 = std::min(W, b.x1 + radius);
    const int64_t sw = sx1 - sx0, w = b.x1 - b.x0;
    // The last 2r+1 rows as they were before this blur wrote any, and their column sums.
    const int64_t ring_rows = 2 * radius + 1;
    std::vector<uint8_t> ring(static_cast<size_t>(ring_rows * sw * 3));
    std::vector<uint32_t> vsum(static_cast<size_t>(sw * 3), 0);
    std::vector<uint8_t> row_out(static_cast<size_t>(w * 3));
    std::vector<uint32_t> hsum(static_cast<size_t>(w * 3));
    std::vector<uint32_t> pre(static_cast<size_t>((sw + 1) * 3), 0);
    // 1 / (pixels in the window) along x, one entry per byte of a row.
    std::vector<float> inv_x(static_cast<size_t>(w * 3));
    for (int64_t i = 0; i < w; ++i) {
        int32_t x = b.x0 + static_cast<int32_t>(i);
        float inv = 1.0f / static_cast<float>(std::min(W - 1, x + radius) - std::max(0, x - radius) + 1);
        inv_x[i * 3] = inv_x[i * 3 + 1] = inv_x[i * 3 + 2] = inv;
    }
    int32_t top = std::max(0, b.y0 - radius), bottom = top; // rows [top, bottom) are in vsum
    size_t next = 0;                                        // spans are sorted by row
    for (int32_t y = b.y0; y < b.y1; ++y) {
        const int32_t want_top = std::max(0, y - radius), want_bottom = std::min(H, y + radius + 1);
        for (; top < want_top; ++top) {
            const uint8_t* old = ring.data() + (top % ring_rows) * sw * 3;
            for (int64_t i = 0; i < sw * 3; ++i) vsum[i] -= old[i];
        }
        for (; bottom < want_bottom; ++bottom) {
            uint8_t* kept = ring.data() + (bottom % ring_rows) * sw * 3;
            std::memcpy(kept, px.data + bottom * px.stride + sx0 * 3, static_cast<size_t>(sw * 3));
            for (int64_t i = 0; i < sw * 3; ++i) vsum[i] += kept[i];
        }
        if (next >= spans.size() || spans[next].y != y) continue; // a row the region skips
        // Horizontal window sums of the column sums, for the region's columns,
        // as differences of running totals (pre[k] sums the source's first k columns).
        {
            uint32_t a0 = 0, a1 = 0, a2 = 0; // in registers: a store and a load a step would wait on each other
            for (int64_t k = 0; k < sw; ++k) {
                a0 += vsum[k * 3];
                a1 += vsum[k * 3 + 1];
                a2 += vsum[k * 3 + 2];
                pre[k * 3 + 3] = a0;
                pre[k * 3 + 4] = a1;
                pre[k * 3 + 5] = a2;
            }
        }
        const int32_t full_from = std::min(b.x1, std::max(b.x0, sx0 + radius));
        const int32_t full_to = std::max(full_from, std::min(b.x1, sx1 - radius));
        auto window = [&](int32_t x0, int32_t x1) {
            for (int32_t x = x0; x < x1; ++x) {
                const int64_t hi = (std::min(sx1, x + radius + 1) - sx0) * 3,
                              lo = (std::max(sx0, x - radius) - sx0) * 3;
                for (int c = 0; c < 3; ++c) hsum[(x - b.x0) * 3 + c] = pre[hi + c] - pre[lo + c];
            }
        };
        window(b.x0, full_from);
        {
            const uint32_t* hi = pre.data() + (full_from + radius + 1 - sx0) * 3;
            const uint32_t* lo = pre.data() + (full_from - radius - sx0) * 3;
            uint32_t* out = hsum.data() + (full_from - b.x0) * 3;
            for (int64_t i = 0; i < static_cast<int64_t>(full_to - full_from) * 3; ++i) out[i] = hi[i] - lo[i];
        }
        window(full_to, b.x1);
        const float inv_y = 1.0f / static_cast<float>(bottom - top);
        for (int64_t i = 0; i < w * 3; ++i)
            row_out[i] = static_cast<uint8_t>(
                static_cast<int32_t>(static_cast<float>(static_cast<int32_t>(hsum[i])) * (inv_x[i] * inv_y) +
                                     0.5f)); // signed: SSE2 converts those
        for (; next < spans.size() && spans[next].y == y; ++next) {
            const Span& s = spans[next];
            std::memcpy(px.data + y * px.stride + s.x0 * 3, row_out.data() + (s.x0 - b.x0) * 3,
                        static_cast<size_t>(s.x1 - s.x0) * 3);
        }
    }
}

void pixelate(Pixels px, const Spans& spans, int block) {
    if (spans.empty() || block <= 1) return;
    const Bounds b = bounds_of(spans);
    const int32_t W = px.frame.width, H = px.frame.height;
    const int32_t bx0 = b.x0 / block, bx1 = (b.x1 - 1) / block + 1;
    const int64_t cells = bx1 - bx0;
    std::vector<uint32_t> sums(static_cast<size_t>(cells * 3));
    std::vector<uint8_t> means(static_cast<size_t>(cells * 3));
    const int32_t cx0 = bx0 * block, cx1 = std::min(W, bx1 * block);
    std::vector<uint32_t> columns(static_cast<size_t>((cx1 - cx0) * 3));
    std::vector<uint8_t> pattern(static_cast<size_t>((cx1 - cx0) * 3));
    size_t next = 0; // spans are sorted by row
    for (int32_t by = b.y0 / block; by * block < b.y1; ++by) {
        const int32_t y0 = by * block, y1 = std::min(H, y0 + block);
        // Column sums over the block row's rows (one vectorisable pass a row),
        // then each cell's sum from its columns.
        std::fill(columns.begin(), columns.end(), 0);
        for (int32_t y = y0; y < y1; ++y) {
            const uint8_t* row = px.data + y * px.stride + cx0 * 3;
            for (int64_t i = 0; i < (cx1 - cx0) * 3; ++i) columns[i] += row[i];
        }
        for (int64_t cell = 0; cell < cells; ++cell) {
            const int32_t x0 = static_cast<int32_t>((bx0 + cell) * block), x1 = std::min(W, x0 + block);
            uint32_t acc[3] = {0, 0, 0};
            for (int32_t x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c) acc[c] += columns[(x - cx0) * 3 + c];
            for (int c = 0; c < 3; ++c) sums[cell * 3 + c] = acc[c];
        }
        for (int64_t cell = 0; cell < cells; ++cell) {
            const int32_t x0 = static_cast<int32_t>((bx0 + cell) * block), x1 = std::min(W, x0 + block);
            const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 3; ++c) means[cell * 3 + c] = static_cast<uint8_t>((sums[cell * 3 + c] + n / 2) / n);
        }
        // One row of this block row's cells, copied into each span.
        for (int32_t x = cx0; x < cx1; ++x) {
            const uint8_t* m = means.data() + (x / block - bx0) * 3;
            uint8_t* p = pattern.data() + (x - cx0) * 3;
            p[0] = m[0];
            p[1] = m[1];
            p[2] = m[2];
        }
        for (; next < spans.size() && spans[next].y < y1; ++next) {
            const Span& s = spans[next];
            std::memcpy(px.data + s.y * px.stride + s.x0 * 3, pattern.data() + (s.x0 - cx0) * 3,
                        static_cast<size_t>(s.x1 - s.x0) * 3);
        }
    }
}

} // namespace shapes
