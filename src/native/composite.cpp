#include "composite.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace viz::pixels {

namespace {

uint32_t blank_word() {
    uint32_t w;
    std::memcpy(&w, kBlank, 4);
    return w;
}

// True when every one of the `n` overlay pixels is still blank.
bool is_blank(const uint8_t* overlay, size_t n) {
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi32(static_cast<int>(blank_word()));
    __m128i diff = _mm_setzero_si128();
    for (; x + 16 <= n; x += 16) {
        const uint8_t* p = overlay + 4 * x;
        __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), blank);
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), blank);
        __m128i c = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), blank);
        __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), blank);
        diff = _mm_or_si128(diff, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xffff) return false;
#endif
    const uint32_t blank32 = blank_word();
    uint32_t rest = 0;
    for (; x < n; ++x) {
        uint32_t w;
        std::memcpy(&w, overlay + 4 * x, 4);
        rest |= w ^ blank32;
    }
    return rest == 0;
}

// One overlay pixel (R, G, B, A) over one BGR pixel, in place. Opaque and
// clear overlay pixels need no arithmetic, and they are nearly all that
// boxes, text on its box and lines leave.
inline void blend_pixel(const uint8_t* o, uint8_t* q) {
    uint32_t alpha = o[3];
    if (alpha == 255) {
        q[0] = o[2];
        q[1] = o[1];
        q[2] = o[0];
    } else if (alpha != 0) {
        q[0] = blend_over_opaque(o[2], q[0], alpha);
        q[1] = blend_over_opaque(o[1], q[1], alpha);
        q[2] = blend_over_opaque(o[0], q[2], alpha);
    }
}

void blend_span(uint8_t* bgr, uint8_t* overlay, size_t x0, size_t n, bool reset) {
    for (size_t x = x0; x < x0 + n; ++x) blend_pixel(overlay + 4 * x, bgr + 3 * x);
    if (reset) fill_blank(overlay + 4 * x0, n);
}

// One row that was drawn on, 16 pixels at a time: only the pixels that are
// not blank are blended (a bit mask says which).
void composite_row(uint8_t* bgr, uint8_t* row, size_t width, bool reset) {
    size_t x0 = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi32(static_cast<int>(blank_word()));
    for (; x0 + 16 <= width; x0 += 16) {
        uint8_t* o = row + 4 * x0;
        unsigned same = 0;
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 16 * k));
            same |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, blank)))) << (4 * k);
        }
        unsigned drawn = ~same & 0xffffu;
        if (!drawn) continue;
        for (unsigned bits = drawn; bits; bits &= bits - 1) {
            size_t x = x0 + static_cast<size_t>(std::countr_zero(bits));
            blend_pixel(row + 4 * x, bgr + 3 * x);
        }
        if (reset)
            for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), blank);
    }
#endif
    constexpr size_t kGroup = 8;
    for (; x0 + kGroup <= width; x0 += kGroup)
        if (!is_blank(row + 4 * x0, kGroup)) blend_span(bgr, row, x0, kGroup, reset);
    if (x0 < width) blend_span(bgr, row, x0, width - x0, reset);
}

} // namespace

void copy_frame(const BgrFrame& f, uint8_t* out) {
    const size_t row_bytes = 3 * f.width;
    const bool packed = f.pixel_stride == 3 && f.channel_stride == 1;
    if (packed && f.row_stride == static_cast<ptrdiff_t>(row_bytes)) {
        std::memcpy(out, f.data, row_bytes * f.height);
        return;
    }
    for (size_t y = 0; y < f.height; ++y) {
        const uint8_t* src = f.data + static_cast<ptrdiff_t>(y) * f.row_stride;
        uint8_t* dst = out + row_bytes * y;
        if (packed) {
            std::memcpy(dst, src, row_bytes);
            continue;
        }
        for (size_t x = 0; x < f.width; ++x) {
            const uint8_t* p = src + static_cast<ptrdiff_t>(x) * f.pixel_stride;
            dst[3 * x + 0] = p[0];
            dst[3 * x + 1] = p[f.channel_stride];
            dst[3 * x + 2] = p[2 * f.channel_stride];
        }
    }
}

namespace {

void composite_rows(uint8_t* bgr, uint8_t* overlay, size_t width, size_t y0, size_t y1, bool reset_overlay) {
    for (size_t y = y0; y < y1; ++y) {
        uint8_t* row = overlay + 4 * width * y;
        if (!is_blank(row, width)) composite_row(bgr + 3 * width * y, row, width, reset_overlay);
    }
}

// Reading the whole overlay is memory-bound: large frames are shared out in
// bands of rows, one thread each, as long as a band is big enough to pay for
// starting its thread.
constexpr size_t kPixelsPerBand = size_t{1} << 18;
constexpr size_t kMaxBands = 4;

size_t usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

void composite_in_place(uint8_t* bgr, uint8_t* overlay, size_t width, size_t height, bool reset_overlay) {
    const size_t bands = std::min({kMaxBands, usable_cores(), width * height / kPixelsPerBand, height});
    if (bands < 2) {
        composite_rows(bgr, overlay, width, 0, height, reset_overlay);
        return;
    }
    // Bands cover disjoint rows, so the threads never touch the same bytes.
    const size_t rows = (height + bands - 1) / bands;
    std::vector<std::thread> helpers;
    size_t handed_out = rows; // rows [0, rows) stay with this thread
    try {
        helpers.reserve(bands - 1);
        for (; handed_out < height; handed_out += rows)
            helpers.emplace_back(composite_rows, bgr, overlay, width, handed_out, std::min(height, handed_out + rows),
                                 reset_overlay);
    } catch (const std::exception&) {
        // No thread (or no memory for one) to be had: the rows not handed out are done here.
    }
    composite_rows(bgr, overlay, width, 0, std::min(height, rows), reset_overlay);
    composite_rows(bgr, overlay, width, std::min(height, handed_out), height, reset_overlay);
    for (auto& t : helpers) t.join();
}

void fill_blank(uint8_t* overlay, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) std::memcpy(overlay + 4 * i, kBlank, 4);
}

} // namespace viz::pixels
