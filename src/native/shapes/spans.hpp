// Row spans: the one form every shape takes between rasterising and blending.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace shapes {

// Pixels x0 <= x < x1 of row y, already clipped to the frame.
struct Span {
    int32_t y, x0, x1;
};

using Spans = std::vector<Span>;

// Sorts spans by row and merges those that overlap or touch, so a pixel
// covered by two parts of one shape (a joint of a polyline, two edges of a
// skeleton) is blended once. Spans are bucketed by row (a shape's rows are
// few next to its spans) and each row's few spans sorted by their start.
inline void normalise(Spans& spans) {
    if (spans.size() < 2) return;
    auto before = [](const Span& a, const Span& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; };
    if (!std::is_sorted(spans.begin(), spans.end(), before)) {
        int32_t top = spans.front().y, bottom = top;
        for (const Span& s : spans) {
            top = std::min(top, s.y);
            bottom = std::max(bottom, s.y);
        }
        // Rows lie within the frame, so the buckets are at most a frame's height.
        std::vector<uint32_t> start(static_cast<size_t>(bottom - top) + 2, 0);
        for (const Span& s : spans) ++start[static_cast<size_t>(s.y - top) + 1];
        for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
        Spans sorted(spans.size());
        for (const Span& s : spans) sorted[start[static_cast<size_t>(s.y - top)]++] = s;
        // start[r] is now where row r + 1 begins.
        size_t row_begin = 0;
        for (size_t r = 0; r + 1 < start.size(); ++r) {
            const size_t row_end = start[r];
            std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(row_begin),
                      sorted.begin() + static_cast<std::ptrdiff_t>(row_end),
                      [](const Span& a, const Span& b) { return a.x0 < b.x0; });
            row_begin = row_end;
        }
        spans.swap(sorted);
    }
    size_t out = 0;
    for (size_t i = 1; i < spans.size(); ++i) {
        Span& last = spans[out];
        const Span& s = spans[i];
        if (s.y == last.y && s.x0 <= last.x1) {
            last.x1 = std::max(last.x1, s.x1);
        } else {
            spans[++out] = s;
        }
    }
    spans.resize(out + 1);
}

// The frame's size; rasterisers clip to it before they walk any pixel.
struct Frame {
    int32_t height, width;
};

} // namespace shapes
