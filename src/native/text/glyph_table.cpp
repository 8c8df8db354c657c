#include "glyph_table.hpp"

namespace viz::text {

// Max-composes each glyph mask into a (width x height) canvas, as FreeType
// output is merged where glyphs overlap. Glyphs are clipped to the canvas.
void compose_glyphs(uint8_t* out, int64_t width, int64_t height, const std::vector<GlyphRef>& glyphs) {
    std::memset(out, 0, static_cast<size_t>(width * height));
    for (const GlyphRef& g : glyphs) {
        int64_t x0 = std::max<int64_t>(0, g.x), x1 = std::min(width, g.x + g.w);
        int64_t y0 = std::max<int64_t>(0, g.y), y1 = std::min(height, g.y + g.h);
        if (x0 >= x1 || y0 >= y1) continue;
        for (int64_t y = y0; y < y1; ++y) {
            const uint8_t* src = g.data + (y - g.y) * g.w + (x0 - g.x);
            uint8_t* dst = out + y * width + x0;
            for (int64_t n = x1 - x0, i = 0; i < n; ++i) dst[i] = std::max(dst[i], src[i]);
        }
    }
}

// A (w + 2 pad_x) x (h + 2 pad_y) RGBA label: table[m] for each mask value m,
// table[0] in the frame around the mask. (No branches per pixel: ink is too
// scattered for them to pay.)
void colorize_into(uint8_t* dst, const uint8_t* src, int64_t w, int64_t h, int64_t pad_x, int64_t pad_y,
                   const uint32_t* table) {
    const int64_t tw = w + 2 * pad_x, th = h + 2 * pad_y;
    const uint32_t background = table[0];
    auto fill = [&](uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i) std::memcpy(p + i * 4, &background, 4);
    };
    for (int64_t y = 0; y < th; ++y) {
        uint8_t* row = dst + y * tw * 4;
        const int64_t my = y - pad_y;
        if (my < 0 || my >= h) {
            fill(row, tw);
            continue;
        }
        fill(row, pad_x);
        const uint8_t* m = src + my * w;
        uint8_t* p = row + pad_x * 4;
        for (int64_t x = 0; x < w; ++x) std::memcpy(p + x * 4, &table[m[x]], 4);
        fill(row + (pad_x + w) * 4, pad_x);
    }
}

void colorize_onto(uint8_t* canvas, int64_t canvas_w, int64_t canvas_h, int64_t left, int64_t top, const uint8_t* src,
                   int64_t w, int64_t h, int64_t pad_x, int64_t pad_y, const uint32_t* table) {
    const int64_t tw = w + 2 * pad_x, th = h + 2 * pad_y;
    // The label's columns [tx0, tx1) and rows [ty0, ty1) that land on the canvas.
    const int64_t tx0 = std::max<int64_t>(0, -left), tx1 = std::min(tw, canvas_w - left);
    const int64_t ty0 = std::max<int64_t>(0, -top), ty1 = std::min(th, canvas_h - top);
    if (tx0 >= tx1 || ty0 >= ty1) return;
    const uint32_t background = table[0];
    auto fill = [&](uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i) std::memcpy(p + i * 4, &background, 4);
    };
    // The mask's columns among them, and the padding on either side.
    const int64_t mx0 = std::max(tx0, pad_x), mx1 = std::min(tx1, pad_x + w);
    for (int64_t ty = ty0; ty < ty1; ++ty) {
        // Pixel tx of the label's row ty is at out[tx - tx0].
        uint8_t* out = canvas + ((top + ty) * canvas_w + left + tx0) * 4;
        const int64_t my = ty - pad_y;
        if (my < 0 || my >= h || mx0 >= mx1) {
            fill(out, tx1 - tx0);
            continue;
        }
        fill(out, mx0 - tx0);
        const uint8_t* m = src + my * w + (mx0 - pad_x);
        uint8_t* p = out + (mx0 - tx0) * 4;
        for (int64_t i = 0, n = mx1 - mx0; i < n; ++i) std::memcpy(p + i * 4, &table[m[i]], 4);
        fill(out + (mx1 - tx0) * 4, tx1 - mx1);
    }
}

void prefetch_for_writing(uint8_t* canvas, int64_t canvas_w, int64_t canvas_h, int64_t left, int64_t top, int64_t tw,
                          int64_t th) {
    constexpr int64_t line = 64;
    const int64_t x0 = std::max<int64_t>(0, left), x1 = std::min(canvas_w, left + tw);
    const int64_t y0 = std::max<int64_t>(0, top), y1 = std::min(canvas_h, top + th);
    if (x0 >= x1) return;
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = canvas + y * canvas_w * 4;
        for (int64_t b = x0 * 4 & ~(line - 1); b < x1 * 4; b += line) __builtin_prefetch(row + b, 1, 3);
    }
}

// colorize(mask, w, h, pad_x, pad_y, lut) -> bytes
// A finished RGBA label: the mask, framed by pad_x / pad_y columns and rows of
// mask value 0, with every mask value m replaced by the four bytes lut[4m:4m+4].
nb::bytes colorize(nb::bytes mask, int64_t w, int64_t h, int64_t pad_x, int64_t pad_y, nb::bytes lut) {
    if (!valid_mask_size(w, h) || static_cast<int64_t>(mask.size()) != w * h)
        throw std::invalid_argument("the mask must hold w * h bytes");
    if (pad_x < 0 || pad_y < 0 || pad_x > 1024 || pad_y > 1024) throw std::invalid_argument("bad padding");
    if (lut.size() != 1024) throw std::invalid_argument("the table must hold 256 RGBA colours");
    int64_t tw = w + 2 * pad_x, th = h + 2 * pad_y;
    if (!valid_mask_size(tw, th) || tw * th > (int64_t{1} << 29)) throw std::invalid_argument("label too large");
    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(tw * th * 4));
    if (!result) throw nb::python_error();
    nb::bytes out = nb::steal<nb::bytes>(result);
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result));
    const auto* src = reinterpret_cast<const uint8_t*>(mask.c_str());
    uint32_t table[256];
    std::memcpy(table, lut.c_str(), sizeof table);
    auto run = [&] { colorize_into(dst, src, w, h, pad_x, pad_y, table); };
    if (tw * th > (1 << 16)) {
        nb::gil_scoped_release nogil; // both bytes objects are immutable and held by the caller
        run();
    } else {
        run();
    }
    return out;
}

} // namespace viz::text
