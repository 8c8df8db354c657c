#include "composite.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "pixel_pool.hpp"
#include "pixel_threads.hpp"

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
    // Read the overlay pixel whole first: written bytes might alias it for
    // all the compiler knows, and it would read it back after every store.
    const uint32_t r = o[0], g = o[1], b = o[2], alpha = o[3];
    if (alpha == 255) {
        q[0] = static_cast<uint8_t>(b);
        q[1] = static_cast<uint8_t>(g);
        q[2] = static_cast<uint8_t>(r);
    } else if (alpha != 0) {
        q[0] = blend_over_opaque(b, q[0], alpha);
        q[1] = blend_over_opaque(g, q[1], alpha);
        q[2] = blend_over_opaque(r, q[2], alpha);
    }
}

void blend_span(uint8_t* bgr, uint8_t* overlay, size_t x0, size_t n, bool reset) {
    for (size_t x = x0; x < x0 + n; ++x) blend_pixel(overlay + 4 * x, bgr + 3 * x);
    if (reset) fill_blank(overlay + 4 * x0, n);
}

// 16 opaque overlay pixels (R, G, B, 255) written over 16 BGR pixels: each
// pixel's word byte-swapped is (A, B, G, R), shifted down it is B, G, R, 0,
// stored four bytes at a time, each store's last byte overwritten by the next
// pixel's store; the last pixel is stored in three bytes, so no byte past
// the 16 pixels is touched. The same bytes as blend_pixel, without a branch
// per pixel (text on its box and filled boxes are mostly such groups).
inline void store_opaque16(const uint8_t* o, uint8_t* q) {
    for (int i = 0; i < 15; ++i) {
        uint32_t w;
        std::memcpy(&w, o + 4 * i, 4);
        const uint32_t bgr = __builtin_bswap32(w) >> 8;
        std::memcpy(q + 3 * i, &bgr, 4);
    }
    q[45] = o[62];
    q[46] = o[61];
    q[47] = o[60];
}

// One row that was drawn on, 16 pixels at a time: only the pixels that are
// not blank are blended (a bit mask says which).
void composite_row(uint8_t* bgr, uint8_t* row, size_t width, bool reset) {
    size_t x0 = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi32(static_cast<int>(blank_word()));
    const __m128i ones = _mm_set1_epi8(-1);
    for (; x0 + 16 <= width; x0 += 16) {
        uint8_t* o = row + 4 * x0;
        unsigned same = 0;
        __m128i alpha_255 = ones;
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 16 * k));
            same |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, blank)))) << (4 * k);
            alpha_255 = _mm_and_si128(alpha_255, _mm_cmpeq_epi8(v, ones));
        }
        unsigned drawn = ~same & 0xffffu;
        if (!drawn) continue;
        // Every alpha byte (the fourth of each pixel) 255: all 16 pixels opaque.
        if ((_mm_movemask_epi8(alpha_255) & 0x8888) == 0x8888) {
            store_opaque16(o, bgr + 3 * x0);
            if (reset)
                for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), blank);
            continue;
        }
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

// Rows [y0, y1) of `f` into `out`, packed.
void copy_rows(const BgrFrame& f, uint8_t* out, size_t y0, size_t y1) {
    const size_t row_bytes = 3 * f.width;
    const bool packed = f.pixel_stride == 3 && f.channel_stride == 1;
    if (packed && f.row_stride == static_cast<ptrdiff_t>(row_bytes)) {
        // In pieces small enough that memcpy keeps them in the cache (it
        // streams a large copy past it): compositing writes into these rows
        // soon, and a row it finds in the cache costs no trip to memory.
        constexpr size_t kPiece = size_t{64} << 10;
        const uint8_t* src = f.data + static_cast<ptrdiff_t>(y0) * f.row_stride;
        uint8_t* dst = out + row_bytes * y0;
        for (size_t left = row_bytes * (y1 - y0); left > 0;) {
            const size_t n = std::min(left, kPiece);
            std::memcpy(dst, src, n);
            dst += n, src += n, left -= n;
        }
        return;
    }
    for (size_t y = y0; y < y1; ++y) {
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

// Runs work(u0, u1) over the units [0, units), shared out in bands of
// consecutive units over up to kMaxBands threads when `pixels` (the work in
// all) pays for it. Bands never share a unit.
template <class Work> void in_bands(size_t units, size_t pixels, Work work, size_t pixels_per_band = kPixelsPerBand) {
    const size_t bands = std::min({kMaxBands, pixel_threads::usable_cores(), pixels / pixels_per_band, units});
    if (bands < 2) {
        work(size_t{0}, units);
        return;
    }
    // Threads of the call's own, each with a band fixed beforehand: a thread
    // just started runs at once, where a sleeping helper of the pool may be
    // woken too late to take a share of a pass this short.
    const size_t per_band = (units + bands - 1) / bands;
    std::vector<std::thread> helpers;
    size_t handed_out = per_band; // units [0, per_band) stay with this thread
    try {
        helpers.reserve(bands - 1);
        for (; handed_out < units; handed_out += per_band) {
            helpers.emplace_back(work, handed_out, std::min(units, handed_out + per_band));
            pixel_threads::name_thread(helpers.back());
        }
    } catch (const std::exception&) {
        // No thread (or no memory for one) to be had: the units not handed out are done here.
    }
    work(size_t{0}, std::min(units, per_band));
    work(std::min(units, handed_out), units);
    for (auto& t : helpers) t.join();
}

} // namespace

// Large copies are memory-bound as well and shared out like compositing,
// in bigger bands: a pixel copies faster than it composites, so a thread
// pays for itself only on more of them (from about 1080p on).
constexpr size_t kCopyPixelsPerBand = size_t{1} << 19;

void copy_frame(const BgrFrame& f, uint8_t* out) {
    in_bands(
        f.height, f.width * f.height, [&f, out](size_t y0, size_t y1) { copy_rows(f, out, y0, y1); },
        kCopyPixelsPerBand);
}

namespace {

// The copy's units: a few per thread, so that one slowed down holds no others up.
size_t copy_helpers(const BgrFrame& f) { return pixel_threads::helpers_for(f.width * f.height / kCopyPixelsPerBand); }
size_t copy_rows_per_unit(const BgrFrame& f) {
    const size_t units = 4 * (copy_helpers(f) + 1);
    return std::max<size_t>(1, (f.height + units - 1) / units);
}

} // namespace

FrameCopy::FrameCopy(const BgrFrame& frame, uint8_t* out)
    : frame_(frame), out_(out), rows_per_unit_(copy_rows_per_unit(frame)),
      batch_((frame.height + rows_per_unit_ - 1) / rows_per_unit_, copy_helpers(frame), &FrameCopy::copy_unit, this) {}

void FrameCopy::copy_unit(void* self, size_t unit) {
    auto* c = static_cast<FrameCopy*>(self);
    const size_t y0 = unit * c->rows_per_unit_;
    copy_rows(c->frame_, c->out_, y0, std::min(c->frame_.height, y0 + c->rows_per_unit_));
}

void composite_in_place(uint8_t* bgr, uint8_t* overlay, size_t width, size_t height, bool reset_overlay) {
    in_bands(height, width * height,
             [=](size_t y0, size_t y1) { composite_rows(bgr, overlay, width, y0, y1, reset_overlay); });
}

namespace {

// The runs of marked tiles in a band of tile rows, left to right and top to bottom.
class TileRuns {
public:
    TileRuns(const TileMarks& marks, size_t ty0, size_t ty1) : m_(marks), ty_(ty0), ty_end_(ty1) { find(); }
    bool done() const { return ty_ >= ty_end_; }
    size_t tile_row() const { return ty_; }
    size_t first() const { return tx_; } // tiles [first, end) of the tile row
    size_t end() const { return run_end_; }
    void next() {
        tx_ = run_end_;
        find();
    }

private:
    const TileMarks& m_;
    size_t ty_, ty_end_, tx_ = 0, run_end_ = 0;

    void find() {
        for (; ty_ < ty_end_; ++ty_, tx_ = 0) {
            const uint8_t* row_marks = m_.marks + ty_ * m_.across;
            // Most of a row of marks is clear: find the next mark a word at a time.
            const void* next = tx_ < m_.across ? std::memchr(row_marks + tx_, 1, m_.across - tx_) : nullptr;
            if (!next) continue;
            tx_ = static_cast<size_t>(static_cast<const uint8_t*>(next) - row_marks);
            run_end_ = tx_ + 1;
            while (run_end_ < m_.across && row_marks[run_end_]) ++run_end_;
            return;
        }
    }
};

// How many runs ahead the overlay and frame lines are asked for: the runs lie far apart in
// memory, each a few lines a row, and waiting for them one at a time is most of the work.
constexpr size_t kRunsAhead = 4;
constexpr size_t kPrefetchBytes = 256; // of each row of a run; longer runs stream on their own

inline void prefetch_lines([[maybe_unused]] const uint8_t* p, [[maybe_unused]] size_t bytes) {
#if defined(__SSE2__)
    for (size_t off = 0; off < std::min(bytes, kPrefetchBytes); off += 64)
        _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
#endif
}

} // namespace

void composite_tiles(uint8_t* bgr, uint8_t* overlay, size_t width, size_t height, const TileMarks& marks) {
    const size_t tile_w = marks.width, tile_h = marks.height;
    in_bands(
        marks.down, marks.marked * tile_w * tile_h,
        [=, &marks](size_t ty0, size_t ty1) {
            TileRuns runs(marks, ty0, ty1), ahead(marks, ty0, ty1);
            auto rows = [&](const TileRuns& r, auto&& per_row) {
                const size_t x0 = r.first() * tile_w, n = std::min(width, r.end() * tile_w) - x0;
                const size_t y_end = std::min(height, (r.tile_row() + 1) * tile_h);
                for (size_t y = r.tile_row() * tile_h; y < y_end; ++y) per_row(width * y + x0, n);
            };
            auto prefetch = [&](const TileRuns& r) {
                rows(r, [&](size_t at, size_t n) {
                    prefetch_lines(overlay + 4 * at, 4 * n);
                    prefetch_lines(bgr + 3 * at, 3 * n);
                });
            };
            for (size_t k = 0; k < kRunsAhead && !ahead.done(); ++k, ahead.next()) prefetch(ahead);
            for (; !runs.done(); runs.next()) {
                if (!ahead.done()) {
                    prefetch(ahead);
                    ahead.next();
                }
                // composite_row skips blank pixels 16 at a time itself.
                rows(runs, [&](size_t at, size_t n) { composite_row(bgr + 3 * at, overlay + 4 * at, n, true); });
            }
        },
        kPixelsPerBand);
}

bool all_blank(const uint8_t* overlay, size_t pixels) { return is_blank(overlay, pixels); }

void fill_blank(uint8_t* overlay, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) std::memcpy(overlay + 4 * i, kBlank, 4);
}

} // namespace viz::pixels
