// The overlays being drawn right now, by image core: while viz_object's
// pipeline draws on an overlay of its own, a label bound for that overlay is
// written straight into its pixels (see overlay_pixels_api.hpp).
#pragma once

#include "../overlay_pixels_api.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace viz::text {

struct OverlayPixels {
    uint8_t* rgba; // width x height RGBA pixels, rows packed
    int64_t width, height;
};

// The pixels that image core `core` maps while it is drawn on, or null.
// Called with the GIL held; the result is valid while the GIL stays held.
const OverlayPixels* overlay_pixels_of(PyObject* core);

// The capsule that publishes begin/end to viz_object.
nanobind::object overlay_pixels_capsule();

} // namespace viz::text
