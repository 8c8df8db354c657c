#include "composite.hpp"

#include <cstring>

namespace viz::pixels {

namespace {

// Pixels examined together: a span whose overlay pixels are all blank is a
// plain copy of the frame, so only spans that were drawn on are blended.
constexpr size_t kSpan = 32;

uint32_t blank_word() {
    uint32_t w;
    std::memcpy(&w, kBlank, 4);
    return w;
}

// True when every one of the `n` overlay pixels is still blank. Written as a
// branch-free reduction so that the compiler vectorises it.
bool is_blank(const uint8_t* overlay, size_t n) {
    const uint32_t blank = blank_word();
    uint32_t diff = 0;
    for (size_t x = 0; x < n; ++x) {
        uint32_t w;
        std::memcpy(&w, overlay + 4 * x, 4);
        diff |= w ^ blank;
    }
    return diff == 0;
}

// Frame pixels [x0, x0 + n) of one row to the packed BGR output row.
void copy_pixels(const BgrFrame& f, const uint8_t* src, uint8_t* out, size_t x0, size_t n) {
    if (f.pixel_stride == 3 && f.channel_stride == 1) {
        std::memcpy(out + 3 * x0, src + 3 * x0, 3 * n);
        return;
    }
    for (size_t x = x0; x < x0 + n; ++x) {
        const uint8_t* p = src + static_cast<ptrdiff_t>(x) * f.pixel_stride;
        out[3 * x + 0] = p[0];
        out[3 * x + 1] = p[f.channel_stride];
        out[3 * x + 2] = p[2 * f.channel_stride];
    }
}

void blend_pixels(const BgrFrame& f, const uint8_t* src, uint8_t* overlay, uint8_t* out, size_t x0, size_t n,
                  bool reset) {
    const uint32_t blank = blank_word();
    for (size_t x = x0; x < x0 + n; ++x) {
        uint8_t* o = overlay + 4 * x;  // R, G, B, A
        const uint8_t* p = src + static_cast<ptrdiff_t>(x) * f.pixel_stride;
        uint8_t b = p[0], g = p[f.channel_stride], r = p[2 * f.channel_stride];
        uint32_t alpha = o[3];
        if (alpha == 0) {
            out[3 * x + 0] = b;
            out[3 * x + 1] = g;
            out[3 * x + 2] = r;
        } else {
            out[3 * x + 0] = blend_over_opaque(o[2], b, alpha);
            out[3 * x + 1] = blend_over_opaque(o[1], g, alpha);
            out[3 * x + 2] = blend_over_opaque(o[0], r, alpha);
        }
        if (reset) std::memcpy(o, &blank, 4);
    }
}

}  // namespace

void composite_over_bgr(const BgrFrame& f, uint8_t* overlay, uint8_t* out, bool reset_overlay) {
    for (size_t y = 0; y < f.height; ++y) {
        const uint8_t* src = f.data + static_cast<ptrdiff_t>(y) * f.row_stride;
        uint8_t* row = overlay + 4 * f.width * y;
        uint8_t* dst = out + 3 * f.width * y;
        if (is_blank(row, f.width)) {
            copy_pixels(f, src, dst, 0, f.width);
            continue;
        }
        for (size_t x0 = 0; x0 < f.width; x0 += kSpan) {
            size_t n = f.width - x0 < kSpan ? f.width - x0 : kSpan;
            if (is_blank(row + 4 * x0, n))
                copy_pixels(f, src, dst, x0, n);
            else
                blend_pixels(f, src, row, dst, x0, n, reset_overlay);
        }
    }
}

void fill_blank(uint8_t* overlay, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) std::memcpy(overlay + 4 * i, kBlank, 4);
}

}  // namespace viz::pixels
