// Pillow's core line and rectangle fills, written straight into an RGBA
// image that Pillow would draw on in RGBA (no blending: every pixel a fill
// touches is set to the ink's four bytes).
//
// Each function writes exactly the pixels the named function of Pillow's
// libImaging/Draw.c writes for a 32-bit image (releases 12.3 to 13.x alike),
// with the same int and float arithmetic in the same order, clipped at the
// image's edges as Pillow clips them. Because every write sets the same
// ink, only which pixels are written matters, not how often or in what
// order. Work is bounded by the image (rows and columns inside it), never
// by how far a coordinate lies outside it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viz::fills {

// An RGBA image in memory: rows of width * 4 bytes, the top row first.
struct RgbaImage {
    uint8_t* pixels = nullptr;
    long long width = 0, height = 0;
};

// Coordinates and widths within these magnitudes keep every sum and product
// below, Pillow's and ours, inside C's int (and its floats' conversions to
// int defined); anything larger is left to Pillow.
constexpr long long kCoordinateLimit = 1LL << 28;
constexpr long long kWidthLimit = 1LL << 20;

constexpr bool coordinate_within_limits(long long v) { return v > -kCoordinateLimit && v < kCoordinateLimit; }

// ImagingDrawPoint.
void point(const RgbaImage& im, int x, int y, uint32_t ink);

// ImagingDrawLine: the one-pixel line from (x0, y0) towards (x1, y1), its
// end pixel left out (a zero-length line writes nothing).
void thin_line(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink);

// ImagingDrawWideLine (any width but 1, which the core draws thin): a
// zero-length line is its start pixel, any other the quadrilateral Pillow's
// polygon fill paints.
void wide_line(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink, int width);

// ImagingDrawRectangle's outline, `width` >= 1 (Pillow's nested frames),
// for an ordered box (x0 <= x1, y0 <= y1).
void rectangle_outline(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink, int width);

// ImagingDrawRectangle filled, for an ordered box.
void rectangle_fill(const RgbaImage& im, int x0, int y0, int x1, int y1, uint32_t ink);

} // namespace viz::fills
