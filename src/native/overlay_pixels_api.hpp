// How the overlay pipeline (viz_object) tells the label engine (_text) where
// an overlay's pixels are, so that a label is written into them directly
// rather than finished as a tile and pasted by Pillow: the same bytes, in one
// pass and without a Python object per label.
//
// _text publishes one of these in a capsule; viz_object fetches it from the
// already imported module (no import runs for it) and, while a layer draws on
// an overlay it owns, names the overlay's image core and its pixels. Both
// calls are made with the GIL held.
#pragma once

#include <Python.h>

#include <cstdint>

namespace viz {

inline constexpr const char* kTextModuleName = "lumra_sdk.visualize._text";
inline constexpr const char* kOverlayPixelsAttr = "_overlay_pixels_api";
inline constexpr const char* kOverlayPixelsCapsule = "lumra_sdk.visualize._text._overlay_pixels_api";

struct OverlayPixelsApi {
    unsigned version; // kOverlayPixelsVersion
    // From now until end(core): `core`, a Pillow image core that maps
    // `rgba` (width x height RGBA pixels, rows packed), is drawn on. The
    // caller holds `core` alive until then. False when it could not be noted.
    bool (*begin)(PyObject* core, uint8_t* rgba, int64_t width, int64_t height);
    void (*end)(PyObject* core);
};

inline constexpr unsigned kOverlayPixelsVersion = 1;

} // namespace viz
