// The privacy filters: blur and pixelate inside regions of a BGR frame.
#pragma once

#include "blend.hpp"

#include <vector>

namespace shapes {

// One region to blur or pixelate; its spans sorted by row and not overlapping.
struct PrivacyRegion {
    const Spans* spans;
    bool pixelate;
    // Blur: the pixels of the spans become the mean of the (2 * size / 2 + 1)-square around them
    // (pixels outside the frame left out of the mean). Pixelate: the mean of their cell of a grid
    // of `size`-pixel squares laid from the frame's top-left corner.
    int size;
};

// Applies the regions one after the other, each reading the frame as the ones before left it.
void apply_privacy(Pixels px, const std::vector<PrivacyRegion>& regions);

} // namespace shapes
