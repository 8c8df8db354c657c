// Blending spans of one colour into a BGR frame, and the privacy filters.
#pragma once

#include "spans.hpp"

#include <vector>

namespace shapes {

// A BGR uint8 frame: row y starts at data + y * stride.
struct Pixels {
    uint8_t* data;
    int64_t stride;
    Frame frame;
};

// out = (color * a + dst * (255 - a)) / 255, rounded down, on every pixel of
// the spans; `alpha` is 0..255 and `bgr` the colour in the frame's order.
void blend_spans(Pixels px, const Spans& spans, const uint8_t bgr[3], int alpha);

// One shape's spans and colour.
struct Layer {
    const Spans* spans;
    const uint8_t* bgr;
    int alpha;
};

// Blends the layers in their order, as blend_spans one after the other would.
void blend_layers(Pixels px, const std::vector<Layer>& layers);

// Replaces the pixels of `spans` by the mean of the (2r+1)-square around
// them (pixels outside the frame left out of the mean).
void box_blur(Pixels px, const Spans& spans, int radius);

// Replaces the pixels of `spans` by the mean of their cell of a grid of
// `block`-pixel squares laid from the frame's top-left corner.
void pixelate(Pixels px, const Spans& spans, int block);

} // namespace shapes
