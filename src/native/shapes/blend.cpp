#include "blend.hpp"

#include "threads.hpp"

#include <algorithm>
#include <memory>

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
    // The frame is blended in bands of rows that fit a core's cache, each band
    // layer after layer: the same result as layer after layer over the whole
    // frame, but a band's pixels are fetched from memory once for all the
    // shapes on it, and bands never share a pixel, so threads take them apart.
    struct Run {
        const Span* begin;
        const Span* end;
        const Layer* layer;
        int32_t top, bottom; // the rows the spans lie on, bottom included
    };
    std::vector<Run> runs;
    runs.reserve(layers.size());
    std::vector<Spans> sorted_copies; // for the layers whose spans are not in row order
    size_t spans = 0, pixels = 0;
    for (const Layer& l : layers) {
        if (l.alpha <= 0 || l.spans->empty()) continue;
        const Spans* in = l.spans;
        auto by_row = [](const Span& a, const Span& b) { return a.y < b.y; };
        if (!std::is_sorted(in->begin(), in->end(), by_row)) {
            sorted_copies.reserve(layers.size());
            sorted_copies.push_back(*in);
            std::stable_sort(sorted_copies.back().begin(), sorted_copies.back().end(), by_row);
            in = &sorted_copies.back();
        }
        runs.push_back({in->data(), in->data() + in->size(), &l, in->front().y, in->back().y});
        spans += in->size();
        for (const Span& s : *in) pixels += static_cast<size_t>(s.x1 - s.x0);
    }
    if (runs.empty()) return;
    const int32_t H = px.frame.height;
    constexpr int64_t band_bytes = int64_t{1} << 18;
    const int32_t band_rows =
        static_cast<int32_t>(std::clamp<int64_t>(band_bytes / std::max<int64_t>(px.stride, 1), 4, H));
    const size_t bands = static_cast<size_t>((H + band_rows - 1) / band_rows);
    constexpr std::ptrdiff_t prefetch_ahead = 16;
    auto blend_band = [&](size_t band, size_t) {
        const int32_t y0 = static_cast<int32_t>(band) * band_rows, y1 = std::min(H, y0 + band_rows);
        for (const Run& r : runs) {
            if (r.bottom < y0 || r.top >= y1) continue;
            const Span* s =
                r.top >= y0 ? r.begin
                            : std::lower_bound(r.begin, r.end, y0, [](const Span& a, int32_t y) { return a.y < y; });
            for (; s != r.end && s->y < y1; ++s) {
                // A span's pixels are seldom cached (a new row each time), so ask for
                // those of a span a few ahead while this one waits for its own.
                if (r.end - s > prefetch_ahead) {
                    const Span& next = s[prefetch_ahead];
                    __builtin_prefetch(px.data + next.y * px.stride + next.x0 * 3, 1);
                }
                blend_run(px.data + s->y * px.stride + s->x0 * 3, s->x1 - s->x0, r.layer->bgr, r.layer->alpha);
            }
        }
    };
    // A span costs a few pixels' worth besides its pixels (a row of the frame to reach).
    constexpr size_t span_cost = 16, work_per_thread = size_t{1} << 17;
    const size_t threads = threads_for(pixels + span_cost * spans, work_per_thread);
    if (threads < 2) {
        for (size_t b = 0; b < bands; ++b) blend_band(b, 0);
        return;
    }
    run_units(bands, threads, blend_band);
}

} // namespace shapes
