#include "masks.hpp"

#include <algorithm>
#include <cstring>

namespace shapes {

namespace {

// Index of the first byte at or after `i` whose zero-ness differs from `want_zero`.
int64_t next_change(const uint8_t* row, int64_t i, int64_t n, bool want_zero) {
    if (want_zero) {
        // Skip eight empty bytes at a time: masks are mostly empty.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, row + i, 8);
            if (word) break;
            i += 8;
        }
        while (i < n && row[i] == 0) ++i;
    } else {
        while (i < n && row[i] != 0) ++i;
    }
    return i;
}

} // namespace

void bitmap_spans(const uint8_t* data, int64_t rows, int64_t cols, int64_t stride, int64_t x, int64_t y, Frame frame,
                  Spans& out) {
    // Only the part of the bitmap inside the frame is read.
    int64_t r0 = std::max<int64_t>(0, -y), r1 = std::min<int64_t>(rows, frame.height - y);
    int64_t c0 = std::max<int64_t>(0, -x), c1 = std::min<int64_t>(cols, frame.width - x);
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* row = data + r * stride;
        int64_t c = c0;
        while (c < c1) {
            int64_t start = next_change(row, c, c1, true);
            if (start >= c1) break;
            int64_t end = next_change(row, start, c1, false);
            out.push_back(
                {static_cast<int32_t>(y + r), static_cast<int32_t>(x + start), static_cast<int32_t>(x + end)});
            c = end;
        }
    }
}

std::vector<uint64_t> rle_counts_from_string(const char* text, size_t length) {
    // Each count is written in 5-bit groups, lowest first, as characters from
    // '0' (48) on; bit 0x20 says another group follows, and bit 0x10 of the
    // last group is the sign. From the third count on, a count is written as
    // its difference from the count two places before it.
    std::vector<uint64_t> counts;
    size_t p = 0;
    while (p < length) {
        int64_t value = 0;
        int k = 0;
        bool more = true;
        while (more) {
            if (p >= length) throw BadShape("RLE counts end in the middle of a number");
            int c = static_cast<unsigned char>(text[p]) - 48;
            if (c < 0 || c > 63) throw BadShape("RLE counts hold a character that is not part of the encoding");
            if (k >= 8) throw BadShape("RLE counts hold a number too long for any mask");
            value |= static_cast<int64_t>(c & 0x1f) << (5 * k);
            more = c & 0x20;
            ++p;
            ++k;
            if (!more && (c & 0x10)) value -= int64_t{1} << (5 * k); // sign-extend
        }
        if (counts.size() > 2) value += static_cast<int64_t>(counts[counts.size() - 2]);
        if (value < 0) throw BadShape("RLE counts hold a negative run length");
        counts.push_back(static_cast<uint64_t>(value));
    }
    return counts;
}

void rle_spans(const std::vector<uint64_t>& counts, int64_t height, int64_t width, Frame frame, Spans& out) {
    uint64_t total = static_cast<uint64_t>(height) * static_cast<uint64_t>(width), sum = 0;
    for (uint64_t c : counts) {
        if (c > total - sum)
            throw BadShape("RLE counts add up to more than the " + std::to_string(height) + "x" +
                           std::to_string(width) + " pixels of its mask");
        sum += c;
    }
    if (height <= 0 || width <= 0) return;
    // The runs are column-major: find the box of the ones, paint them into a
    // bitmap of that box, then read its rows.
    int64_t x0 = width, x1 = 0, y0 = height, y1 = 0;
    uint64_t at = 0;
    for (size_t i = 0; i < counts.size(); at += counts[i], ++i) {
        if (i % 2 == 0 || counts[i] == 0) continue;
        int64_t s = static_cast<int64_t>(at), e = static_cast<int64_t>(at + counts[i]) - 1;
        int64_t cs = s / height, ce = e / height;
        x0 = std::min(x0, cs);
        x1 = std::max(x1, ce + 1);
        if (cs == ce) {
            y0 = std::min(y0, s % height);
            y1 = std::max(y1, e % height + 1);
        } else { // a run down one column into the next: call it every row
            y0 = 0;
            y1 = height;
        }
    }
    if (x0 >= x1 || y0 >= y1) return;
    int64_t bw = x1 - x0, bh = y1 - y0;
    std::vector<uint8_t> bitmap(static_cast<size_t>(bw * bh), 0);
    at = 0;
    for (size_t i = 0; i < counts.size(); at += counts[i], ++i) {
        if (i % 2 == 0 || counts[i] == 0) continue;
        int64_t s = static_cast<int64_t>(at), e = static_cast<int64_t>(at + counts[i]);
        while (s < e) {
            int64_t col = s / height, row = s % height;
            int64_t run_end = std::min(e, (col + 1) * height);
            uint8_t* p = bitmap.data() + (row - y0) * bw + (col - x0);
            for (int64_t r = row; r < row + (run_end - s); ++r, p += bw) *p = 1;
            s = run_end;
        }
    }
    bitmap_spans(bitmap.data(), bh, bw, bw, x0, y0, frame, out);
}

Spans inner_outline(const Spans& spans, int thickness) {
    Spans out;
    if (spans.empty() || thickness <= 0) return out;
    int32_t y0 = spans.front().y, y1 = spans.back().y + 1, x0 = spans.front().x0, x1 = spans.front().x1;
    for (const Span& s : spans) {
        x0 = std::min(x0, s.x0);
        x1 = std::max(x1, s.x1);
    }
    int64_t w = x1 - x0, h = y1 - y0;
    // A pixel stays in the eroded shape when the square of side 2t+1 around it
    // lies inside the shape: per row, a run [a, b) keeps [a+t, b-t); per
    // column, a pixel is kept when the 2t+1 rows around it kept it.
    std::vector<uint8_t> rows_kept(static_cast<size_t>(w * h), 0);
    int32_t t = thickness;
    for (const Span& s : spans) {
        int32_t a = s.x0 + t, b = s.x1 - t;
        if (a < b) std::memset(rows_kept.data() + (s.y - y0) * w + (a - x0), 1, static_cast<size_t>(b - a));
    }
    std::vector<uint8_t> kept(static_cast<size_t>(w * h), 0);
    std::vector<int32_t> run(static_cast<size_t>(w), 0);
    int32_t need = 2 * t + 1;
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* row = rows_kept.data() + r * w;
        for (int64_t c = 0; c < w; ++c) {
            run[c] = row[c] ? run[c] + 1 : 0;
            if (run[c] >= need) kept[(r - t) * w + c] = 1;
        }
    }
    for (const Span& s : spans) {
        const uint8_t* row = kept.data() + (s.y - y0) * w;
        int32_t x = s.x0;
        while (x < s.x1) {
            while (x < s.x1 && row[x - x0]) ++x;
            int32_t start = x;
            while (x < s.x1 && !row[x - x0]) ++x;
            if (start < x) out.push_back({s.y, start, x});
        }
    }
    return out;
}

} // namespace shapes
