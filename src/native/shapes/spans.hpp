// Row spans: the one form every shape takes between rasterising and blending.
#pragma once

#include <algorithm>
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
// skeleton) is blended once.
inline void normalise(Spans& spans) {
    if (spans.size() < 2) return;
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });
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
