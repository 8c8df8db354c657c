// Pixel kernels of the overlay pipeline: plain pointers, strides and sizes,
// no Python objects, safe to run without the GIL.
#pragma once

#include "pixel_pool.hpp"

#include <cstddef>
#include <cstdint>

namespace viz::pixels {

// The value of every pixel of a fresh overlay: white, fully transparent,
// as (R, G, B, A) bytes in memory.
inline constexpr uint8_t kBlank[4] = {255, 255, 255, 0};

// A BGR frame of 8-bit samples: sample (y, x, c) lies at
// data + y * row_stride + x * pixel_stride + c * channel_stride.
struct BgrFrame {
    const uint8_t* data;
    ptrdiff_t row_stride;
    ptrdiff_t pixel_stride;
    ptrdiff_t channel_stride;
    size_t width;
    size_t height;
};

// One channel of an overlay pixel over an opaque base pixel, with the
// integer arithmetic of Pillow's Image.alpha_composite: overlay value `src`
// with alpha `alpha` over base value `dst`.
inline uint8_t blend_over_opaque(uint32_t src, uint32_t dst, uint32_t alpha) {
    // Over an opaque base the general formula's coefficients reduce to
    // alpha * 128 and (255 - alpha) * 128 (7 bits of extra precision), with
    // the division by 255 done as a rounded shift.
    uint32_t tmp = (src * alpha + dst * (255 - alpha)) * 128 + (0x80u << 7);
    return static_cast<uint8_t>((((tmp >> 8) + tmp) >> 8) >> 7);
}

// Copies `frame` into `out`, packed BGR (width * 3 bytes a row, contiguous).
void copy_frame(const BgrFrame& frame, uint8_t* out);

// copy_frame begun on the pool's helpers at start() and finished by wait(),
// which does what no helper took: the thread that starts it may do other
// work meanwhile, as long as nothing writes the frame or reads `out`. A frame
// too small to pay for helpers is copied whole in wait(), just before its
// result is used.
class FrameCopy {
public:
    FrameCopy(const BgrFrame& frame, uint8_t* out);
    void start() { batch_.start(); }
    void wait() { batch_.wait(); }

private:
    BgrFrame frame_;
    uint8_t* out_;
    size_t rows_per_unit_;
    pixel_threads::Batch batch_;
    static void copy_unit(void* self, size_t unit);
};

// Composites the RGBA overlay (height rows of width * 4 bytes, contiguous)
// over the packed BGR image `bgr` in place; rows and pixels left blank are
// not touched. With `reset_overlay`, every overlay pixel that differs from
// kBlank is reset to it, so that the overlay can serve the next frame. A large
// overlay is shared out by bands of rows over a few threads of its own.
void composite_in_place(uint8_t* bgr, uint8_t* overlay, size_t width, size_t height, bool reset_overlay);

// Tiles of an overlay marked where drawing may have landed: `marks` holds
// `across` x `down` bytes, row by row, each for `width` x `height` pixels
// (the last ones clipped to the overlay); `marked` of them are 1, the rest 0.
struct TileMarks {
    const uint8_t* marks;
    size_t width, height, across, down, marked;
};

// composite_in_place with reset_overlay, reading only the marked tiles:
// every overlay pixel outside them must be blank.
void composite_tiles(uint8_t* bgr, uint8_t* overlay, size_t width, size_t height, const TileMarks& marks);

// True when all `pixels` overlay pixels are kBlank.
bool all_blank(const uint8_t* overlay, size_t pixels);

// Sets `pixels` overlay pixels to kBlank.
void fill_blank(uint8_t* overlay, size_t pixels);

} // namespace viz::pixels
