// Blending spans of one colour into a BGR frame.
#pragma once

#include "raster.hpp"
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

// One shape's spans and colour; or, with `stroke` set, a line whose spans
// are cut band by band as they are blended (and `spans` is not read).
struct Layer {
    const Spans* spans;
    const uint8_t* bgr;
    int alpha;
    const Stroke* stroke = nullptr;
};

// Blends the layers in their order, as blend_spans one after the other would.
void blend_layers(Pixels px, const std::vector<Layer>& layers);

// The blend's work, in about a pixel's worth: a span costs a few pixels'
// worth besides its pixels (a row of the frame to reach), a stroke's row its
// cutting and the lines of its spans; a helper thread pays for
// `blend_work_per_thread` of it. A stroke's row is weighed at what sharing
// it out gains: cutting a band is cheap next to the frame's lines it waits
// for, which a few threads fetch barely faster than one, while starting a
// helper (or waking one) costs 50-100 us. So 10 oriented boxes at 1080p
// (about 5000 rows) take one thread, as fast as four with the helpers
// awake and twice as fast when they must be started; 30 take three.
constexpr size_t span_work = 16, stroke_row_work = 32, blend_work_per_thread = size_t{1} << 17;

} // namespace shapes
