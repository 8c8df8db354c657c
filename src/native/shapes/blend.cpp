#include "blend.hpp"

#include "threads.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace shapes {

namespace {

// The colour's bytes repeated, so that the bytes from `phase` (0..2) on
// start on a pixel's first byte.
struct Pattern {
    uint8_t bytes[32];
    explicit Pattern(const uint8_t bgr[3]) {
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = bgr[i % 3];
    }
};

// Paints a span of one colour in stores of up to 16 bytes, the last of them
// overlapping the one before: a span's lines are seldom cached, and each
// store waiting for its line holds a place in the core's store queue, which
// byte stores fill three to a pixel.
inline void paint_run(uint8_t* p, int64_t pixels, const Pattern& colour) {
    const uint8_t* pat = colour.bytes;
    const int64_t n = pixels * 3;
    if (n >= 16) {
        int64_t o = 0;
        for (int64_t phase = 0; o + 16 <= n; o += 16, phase = phase == 2 ? 0 : phase + 1) // 16 = 1 mod 3
            std::memcpy(p + o, pat + phase, 16);
        if (o < n) std::memcpy(p + n - 16, pat + (n - 16) % 3, 16);
    } else if (n >= 8) {
        std::memcpy(p, pat, 8);
        std::memcpy(p + n - 8, pat + (n - 8) % 3, 8);
    } else if (n >= 4) {
        std::memcpy(p, pat, 4);
        std::memcpy(p + n - 4, pat + (n - 4) % 3, 4);
    } else if (n == 3) {
        std::memcpy(p, pat, 2);
        p[2] = pat[2];
    }
}

// One span of one translucent colour:
// out = (colour * a + dst * (255 - a)) / 255 rounded down.
inline void blend_run(uint8_t* p, int64_t pixels, const uint8_t bgr[3], int alpha) {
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

// The spans from s on that lie above row `stop`, of the layer's spans that end at `end`,
// painted when opaque, else blended.
void blend_range(Pixels px, const Span* s, const Span* end, int32_t stop, const uint8_t bgr[3], int alpha) {
    // A span's pixels are seldom cached (a new row each time), so ask for
    // those of a span a few ahead while this one waits for its own.
    constexpr std::ptrdiff_t prefetch_ahead = 16;
    auto prefetch = [&](const Span* at) {
        if (end - at > prefetch_ahead) {
            const Span& next = at[prefetch_ahead];
            __builtin_prefetch(px.data + next.y * px.stride + next.x0 * 3, 1);
        }
    };
    if (alpha >= 255) {
        const Pattern colour(bgr);
        for (; s != end && s->y < stop; ++s) {
            prefetch(s);
            paint_run(px.data + s->y * px.stride + s->x0 * 3, s->x1 - s->x0, colour);
        }
        return;
    }
    for (; s != end && s->y < stop; ++s) {
        prefetch(s);
        blend_run(px.data + s->y * px.stride + s->x0 * 3, s->x1 - s->x0, bgr, alpha);
    }
}

} // namespace

void blend_spans(Pixels px, const Spans& spans, const uint8_t bgr[3], int alpha) {
    if (alpha <= 0) return;
    blend_range(px, spans.data(), spans.data() + spans.size(), INT32_MAX, bgr, alpha);
}

void blend_layers(Pixels px, const std::vector<Layer>& layers) {
    // The frame is blended in bands of rows that fit a core's cache, each band
    // layer after layer: the same result as layer after layer over the whole
    // frame, but a band's pixels are fetched from memory once for all the
    // shapes on it, and bands never share a pixel, so threads take them apart.
    // A stroke is cut into spans band by band, by the thread that blends the band.
    struct Run {
        const Span* begin;
        const Span* end;
        const Layer* layer;
        int32_t top, bottom; // the rows the spans lie on, bottom included
    };
    std::vector<Run> runs;
    runs.reserve(layers.size());
    std::vector<Spans> sorted_copies; // for the layers whose spans are not in row order
    size_t work = 0;
    for (const Layer& l : layers) {
        if (l.alpha <= 0) continue;
        if (l.stroke) {
            if (l.stroke->top >= l.stroke->end) continue;
            runs.push_back({nullptr, nullptr, &l, l.stroke->top, l.stroke->end - 1});
            work += stroke_row_work * static_cast<size_t>(l.stroke->end - l.stroke->top);
            continue;
        }
        if (l.spans->empty()) continue;
        const Spans* in = l.spans;
        auto by_row = [](const Span& a, const Span& b) { return a.y < b.y; };
        if (!std::is_sorted(in->begin(), in->end(), by_row)) {
            sorted_copies.reserve(layers.size());
            sorted_copies.push_back(*in);
            std::stable_sort(sorted_copies.back().begin(), sorted_copies.back().end(), by_row);
            in = &sorted_copies.back();
        }
        runs.push_back({in->data(), in->data() + in->size(), &l, in->front().y, in->back().y});
        work += span_work * in->size();
        for (const Span& s : *in) work += static_cast<size_t>(s.x1 - s.x0);
    }
    if (runs.empty()) return;
    const int32_t H = px.frame.height;
    constexpr int64_t band_bytes = int64_t{1} << 18;
    const int32_t band_rows =
        static_cast<int32_t>(std::clamp<int64_t>(band_bytes / std::max<int64_t>(px.stride, 1), 4, H));
    const size_t bands = static_cast<size_t>((H + band_rows - 1) / band_rows);
    const size_t threads = std::min(bands, threads_for(work, blend_work_per_thread));
    // Each thread's room for a band of a stroke's rows, made before any thread
    // starts: a row holds a span per piece at most, so nothing grows there.
    struct Scratch {
        StrokeRows rows;
        Spans spans;
    };
    std::vector<Scratch> scratch(threads);
    if (std::any_of(runs.begin(), runs.end(), [](const Run& r) { return r.layer->stroke != nullptr; }))
        for (Scratch& sc : scratch) {
            sc.rows.rows.resize(static_cast<size_t>(band_rows));
            sc.spans.reserve(static_cast<size_t>(band_rows) * Stroke::max_pieces);
        }
    auto blend_band = [&](size_t band, size_t slot) {
        const int32_t y0 = static_cast<int32_t>(band) * band_rows, y1 = std::min(H, y0 + band_rows);
        for (const Run& r : runs) {
            if (r.bottom < y0 || r.top >= y1) continue;
            const Layer& l = *r.layer;
            if (l.stroke) {
                Spans& spans = scratch[slot].spans;
                spans.clear();
                stroke_rows(*l.stroke, y0, y1, px.frame, scratch[slot].rows, spans, px.data, px.stride);
                blend_range(px, spans.data(), spans.data() + spans.size(), y1, l.bgr, l.alpha);
                continue;
            }
            const Span* s =
                r.top >= y0 ? r.begin
                            : std::lower_bound(r.begin, r.end, y0, [](const Span& a, int32_t y) { return a.y < y; });
            blend_range(px, s, r.end, y1, l.bgr, l.alpha);
        }
    };
    if (threads < 2) {
        for (size_t b = 0; b < bands; ++b) blend_band(b, 0);
        return;
    }
    run_units(bands, threads, blend_band);
}

} // namespace shapes
