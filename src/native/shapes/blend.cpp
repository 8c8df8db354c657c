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
    const std::vector<uint32_t> row_start = start; // the row's first entry of `order`, and the end
    // Left uninitialised: every entry is written below (zeroing a frame's worth first cost a fifth of it).
    struct Entry {
        const Span* span;
        const Layer* layer;
    };
    const std::unique_ptr<Entry[]> order(new Entry[total]);
    size_t pixels = 0;
    for (const Layer& l : layers) {
        if (l.alpha <= 0) continue;
        for (const Span& s : *l.spans) {
            order[start[s.y]++] = {&s, &l};
            pixels += static_cast<size_t>(s.x1 - s.x0);
        }
    }
    auto blend_entries = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const auto& [s, l] = order[i];
            blend_run(px.data + s->y * px.stride + s->x0 * 3, s->x1 - s->x0, l->bgr, l->alpha);
        }
    };
    // A span costs a few pixels' worth besides its pixels (a row of the frame to reach). Bands of
    // rows never share a pixel, so they are blended on threads of their own when that pays.
    constexpr size_t span_cost = 16, work_per_thread = size_t{1} << 17;
    const size_t work = pixels + span_cost * total;
    const size_t threads = threads_for(work, work_per_thread);
    if (threads < 2) {
        blend_entries(0, total);
        return;
    }
    // Bands of about equal work, cut between rows.
    const size_t bands = threads * 2;
    std::vector<size_t> cuts{0};
    size_t done = 0;
    for (int32_t y = 0; y < H && cuts.size() < bands; ++y) {
        for (uint32_t i = row_start[y]; i < row_start[y + 1]; ++i)
            done += static_cast<size_t>(order[i].span->x1 - order[i].span->x0) + span_cost;
        if (done * bands >= work * cuts.size()) cuts.push_back(row_start[y + 1]);
    }
    if (cuts.back() != total) cuts.push_back(total);
    run_units(cuts.size() - 1, threads, [&](size_t band, size_t) { blend_entries(cuts[band], cuts[band + 1]); });
}

} // namespace shapes
