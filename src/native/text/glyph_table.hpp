// The glyphs of one label font, and the composing of label masks from them.
//
// GlyphTable keeps the glyphs of one label font (masks, advances, kerning)
// and lays a label out from them into its "L" mask, so a label never seen
// before costs a few copies instead of a full text layout. colorize turns a
// label's mask into its finished RGBA tile through a table of 256 colours.
#pragma once

#include "text_support.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace viz::text {

struct GlyphRef {
    const uint8_t* data;
    int64_t w, h, x, y;
};

// Max-composes each glyph mask into a (width x height) canvas, as FreeType
// output is merged where glyphs overlap. Glyphs are clipped to the canvas.
void compose_glyphs(uint8_t* out, int64_t width, int64_t height, const std::vector<GlyphRef>& glyphs);

// A (w + 2 pad_x) x (h + 2 pad_y) RGBA label: table[m] for each mask value m,
// table[0] in the frame around the mask. (No branches per pixel: ink is too
// scattered for them to pay.)
void colorize_into(uint8_t* dst, const uint8_t* src, int64_t w, int64_t h, int64_t pad_x, int64_t pad_y,
                   const uint32_t* table);

// The same label written onto an RGBA canvas (canvas_w x canvas_h pixels,
// rows packed) with its top-left corner at (left, top), as pasting the label
// from colorize_into there would: the parts outside the canvas are left out.
void colorize_onto(uint8_t* canvas, int64_t canvas_w, int64_t canvas_h, int64_t left, int64_t top, const uint8_t* src,
                   int64_t w, int64_t h, int64_t pad_x, int64_t pad_y, const uint32_t* table);

// Asks for the cache lines of the canvas's pixels that a tw x th label at
// (left, top) covers, to be written.
void prefetch_for_writing(uint8_t* canvas, int64_t canvas_w, int64_t canvas_h, int64_t left, int64_t top, int64_t tw,
                          int64_t th);

// colorize(mask, w, h, pad_x, pad_y, lut) -> bytes
// A finished RGBA label: the mask, framed by pad_x / pad_y columns and rows of
// mask value 0, with every mask value m replaced by the four bytes lut[4m:4m+4].
nb::bytes colorize(nb::bytes mask, int64_t w, int64_t h, int64_t pad_x, int64_t pad_y, nb::bytes lut);

// The glyphs of one font chain and their kerning pairs, bounded in bytes: when
// a new glyph would pass the bound, the table starts afresh.
class GlyphTable {
public:
    GlyphTable(int64_t ascent, int64_t line_height, int64_t max_bytes)
        : ascent_(checked_coord(ascent, "ascent")), line_height_(checked_coord(line_height, "line height")),
          max_bytes_(max_bytes) {}

    void add_glyph(uint32_t cp, nb::bytes mask, int64_t w, int64_t h, int64_t x, int64_t y, double advance,
                   int font_index, bool space, bool lacking) {
        if (w < 0 || h < 0 || !valid_mask_size(w, h) || static_cast<int64_t>(mask.size()) != w * h)
            throw std::invalid_argument("a glyph mask must hold w * h bytes");
        if (!std::isfinite(advance) || std::fabs(advance) > 1e9) throw std::invalid_argument("bad advance");
        checked_coord(x, "glyph x");
        checked_coord(y, "glyph y");
        auto lock = lock_with_gil(mutex_);
        int64_t cost = w * h + entry_overhead;
        make_room(cost);
        Glyph& g = glyphs_[cp];
        if (cp < ascii) ascii_[cp] = &g; // the map's nodes stay where they are until cleared
        bytes_ -= g.cost;
        g.mask.assign(reinterpret_cast<const uint8_t*>(mask.c_str()),
                      reinterpret_cast<const uint8_t*>(mask.c_str()) + w * h);
        g.w = w;
        g.h = h;
        g.x = x;
        g.y = y;
        g.advance = advance;
        g.font_index = font_index;
        g.space = space;
        g.own = font_index == 0 && !lacking;
        g.cost = cost;
        bytes_ += cost;
    }

    void add_kerning(uint32_t a, uint32_t b, double kern) {
        if (!std::isfinite(kern) || std::fabs(kern) > 1e9) throw std::invalid_argument("bad kerning");
        auto lock = lock_with_gil(mutex_);
        make_room(entry_overhead);
        if (kerning_.emplace(pair_key(a, b), kern).second) bytes_ += entry_overhead;
    }

    // The characters of `text` without a glyph, then (only once every glyph is
    // known) the pairs whose kerning is not known, as (a, b, font index).
    std::tuple<std::vector<uint32_t>, std::vector<std::tuple<uint32_t, uint32_t, int>>> missing(nb::handle text) {
        std::vector<uint32_t> cps = codepoints(text);
        auto lock = lock_with_gil(mutex_);
        std::vector<uint32_t> glyphs;
        std::vector<std::tuple<uint32_t, uint32_t, int>> pairs;
        for (uint32_t cp : cps)
            if (!glyphs_.count(cp) && std::find(glyphs.begin(), glyphs.end(), cp) == glyphs.end()) glyphs.push_back(cp);
        if (!glyphs.empty()) return {glyphs, pairs};
        for (size_t i = 1; i < cps.size(); ++i) {
            const Glyph& b = glyphs_.at(cps[i]);
            if (!kerned(glyphs_.at(cps[i - 1]), b)) continue;
            if (!kerning_.count(pair_key(cps[i - 1], cps[i]))) pairs.emplace_back(cps[i - 1], cps[i], b.font_index);
        }
        return {glyphs, pairs};
    }

    // (mask bytes, width, height) of `text`, or None while a glyph or a
    // kerning pair is missing. (0, 0) is the top-left of the text area: the
    // line's ascender, widened to the ink that reaches beyond it.
    std::optional<std::tuple<nb::bytes, int64_t, int64_t>> compose(nb::handle text) {
        std::vector<uint32_t> cps = codepoints(text);
        auto lock = lock_with_gil(mutex_);
        Layout layout;
        if (!lay_out(cps, layout)) return std::nullopt;
        int64_t w1 = std::max<int64_t>(layout.width, 1), h1 = std::max<int64_t>(layout.height, 1);
        PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(w1 * h1));
        if (!result) throw nb::python_error();
        nb::bytes out = nb::steal<nb::bytes>(result);
        auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result));
        if (w1 * h1 > (1 << 16)) {
            // The table is locked: the glyphs stay as they are while the GIL is released.
            nb::gil_scoped_release nogil;
            compose_glyphs(data, w1, h1, layout.placed);
        } else {
            compose_glyphs(data, w1, h1, layout.placed);
        }
        return std::make_tuple(std::move(out), layout.width, layout.height);
    }

    // The finished RGBA label of `text` (see colorize) as (bytes, width,
    // height) of its text area, or None while a glyph or kerning pair is missing.
    std::optional<std::tuple<nb::bytes, int64_t, int64_t>> tile(nb::handle text, int64_t pad_x, int64_t pad_y,
                                                                nb::bytes lut) {
        if (pad_x < 0 || pad_y < 0 || pad_x > 1024 || pad_y > 1024) throw std::invalid_argument("bad padding");
        if (lut.size() != 1024) throw std::invalid_argument("the table must hold 256 RGBA colours");
        uint32_t table[256];
        std::memcpy(table, lut.c_str(), sizeof table);
        std::optional<Finished> done = finish(codepoints(text), false, pad_x, pad_y, table);
        if (!done) return std::nullopt;
        return std::make_tuple(std::move(done->data), done->width, done->height);
    }

    struct Finished {
        nb::bytes data; // (width + 2 pad_x) x (height + 2 pad_y) RGBA, each at least 1
        int64_t width, height;
    };

    // The finished label of `cps` coloured through `table`, or nothing while a
    // glyph or kerning pair is missing or, with `own_only`, a glyph is not the
    // label font's own. Called with the GIL held; lets go of it for large labels.
    std::optional<Finished> finish(const std::vector<uint32_t>& cps, bool own_only, int64_t pad_x, int64_t pad_y,
                                   const uint32_t* table) {
        auto lock = lock_with_gil(mutex_);
        Layout layout;
        if (!lay_out(cps, layout, own_only)) return std::nullopt;
        int64_t w1 = std::max<int64_t>(layout.width, 1), h1 = std::max<int64_t>(layout.height, 1);
        int64_t tw = w1 + 2 * pad_x, th = h1 + 2 * pad_y;
        if (!valid_mask_size(tw, th) || tw * th > (int64_t{1} << 29)) throw std::invalid_argument("label too large");
        std::unique_ptr<uint8_t[]> mask(new uint8_t[static_cast<size_t>(w1 * h1)]); // compose_glyphs clears it
        PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(tw * th * 4));
        if (!result) throw nb::python_error();
        nb::bytes out = nb::steal<nb::bytes>(result);
        auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result));
        auto run = [&] {
            compose_glyphs(mask.get(), w1, h1, layout.placed);
            colorize_into(dst, mask.get(), w1, h1, pad_x, pad_y, table);
        };
        if (tw * th > (1 << 16)) {
            // The table stays locked, so its glyphs stay as they are; the bytes
            // are new and no one else's yet.
            nb::gil_scoped_release nogil;
            run();
        } else {
            run();
        }
        return Finished{std::move(out), layout.width, layout.height};
    }

    struct Canvas {
        uint8_t* rgba; // width x height RGBA pixels, rows packed
        int64_t width, height;
    };

    // The finished label of `cps` (the label font's own glyphs only) coloured
    // through `table`, written straight onto `canvas` where
    // place(width, height) puts a label of its size (it returns the top-left
    // corner): the pixels that pasting finish()'s label there gives. False,
    // having placed and written nothing, while a glyph or kerning pair is
    // missing, a glyph is not the font's own, or the text area is empty.
    // `place` runs with the table locked and must not run Python code.
    // Called with the GIL held; lets go of it for large labels.
    template <class Place>
    bool draw_onto(const std::vector<uint32_t>& cps, int64_t pad_x, int64_t pad_y, const uint32_t* table,
                   const Canvas& canvas, Place&& place) {
        auto lock = lock_with_gil(mutex_);
        Layout layout;
        if (!lay_out(cps, layout, true) || layout.width < 1 || layout.height < 1) return false;
        const int64_t w = layout.width, h = layout.height;
        const int64_t tw = w + 2 * pad_x, th = h + 2 * pad_y;
        if (!valid_mask_size(tw, th) || tw * th > (int64_t{1} << 29)) throw std::invalid_argument("label too large");
        const auto [left, top] = place(tw, th);
        // The overlay's rows are rarely in the cache: ask for them now, so
        // that they arrive while the mask is composed.
        prefetch_for_writing(canvas.rgba, canvas.width, canvas.height, left, top, tw, th);
        std::unique_ptr<uint8_t[]> mask(new uint8_t[static_cast<size_t>(w * h)]); // compose_glyphs clears it
        auto run = [&] {
            compose_glyphs(mask.get(), w, h, layout.placed);
            colorize_onto(canvas.rgba, canvas.width, canvas.height, left, top, mask.get(), w, h, pad_x, pad_y, table);
        };
        if (tw * th > (1 << 16)) {
            // The table stays locked, so its glyphs stay as they are; the
            // canvas is written as Pillow's own paste writes it, without the GIL.
            nb::gil_scoped_release nogil;
            run();
        } else {
            run();
        }
        return true;
    }

    int64_t nbytes() {
        auto lock = lock_with_gil(mutex_);
        return bytes_;
    }

private:
    struct Layout {
        std::vector<GlyphRef> placed; // relative to the text area's top-left
        int64_t width = 0, height = 0;
    };

    // Places the glyphs of `cps` (the table locked); false while one is missing.
    bool lay_out(const std::vector<uint32_t>& cps, Layout& layout, bool own_only = false) const {
        layout.placed.reserve(cps.size());
        double pen = 0.0;
        int64_t min_x = 0, min_y = 0, max_x = 0, max_y = line_height_;
        const Glyph* prev = nullptr;
        for (size_t i = 0; i < cps.size(); ++i) {
            const Glyph* found = glyph(cps[i]);
            if (!found) return false;
            const Glyph& g = *found;
            if (own_only && !g.own) return false;
            if (prev && kerned(*prev, g)) {
                auto k = kerning_.find(pair_key(cps[i - 1], cps[i]));
                if (k == kerning_.end()) return false;
                pen += k->second;
            }
            if (g.w && g.h) {
                int64_t x = static_cast<int64_t>(std::floor(pen + 0.5)) + g.x, y = ascent_ + g.y;
                layout.placed.push_back({g.mask.data(), g.w, g.h, x, y});
                min_x = std::min(min_x, x);
                min_y = std::min(min_y, y);
                max_x = std::max(max_x, x + g.w);
                max_y = std::max(max_y, y + g.h);
            }
            pen += g.advance;
            prev = &g;
        }
        max_x = std::max(max_x, static_cast<int64_t>(std::floor(pen + 0.5)));
        layout.width = max_x - min_x;
        layout.height = max_y - min_y;
        if (!valid_mask_size(std::max<int64_t>(layout.width, 1), std::max<int64_t>(layout.height, 1)))
            throw std::invalid_argument("label too large");
        for (GlyphRef& r : layout.placed) {
            r.x -= min_x;
            r.y -= min_y;
        }
        return true;
    }

    struct Glyph {
        std::vector<uint8_t> mask;
        int64_t w = 0, h = 0, x = 0, y = 0, cost = 0;
        double advance = 0.0;
        int font_index = 0;
        bool space = false;
        bool own = false; // the label font's own glyph: neither a fallback's nor a replacement
    };
    static constexpr int64_t entry_overhead = 64;

    static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
    // Kerning applies between two glyphs of one font, never around a space.
    static bool kerned(const Glyph& a, const Glyph& b) { return !a.space && !b.space && a.font_index == b.font_index; }

    const Glyph* glyph(uint32_t cp) const {
        if (cp < ascii) return ascii_[cp];
        auto it = glyphs_.find(cp);
        return it == glyphs_.end() ? nullptr : &it->second;
    }

    void make_room(int64_t cost) {
        if (bytes_ + cost > max_bytes_) {
            std::fill(std::begin(ascii_), std::end(ascii_), nullptr);
            glyphs_.clear();
            kerning_.clear();
            bytes_ = 0;
        }
    }

    int64_t ascent_, line_height_, max_bytes_;
    int64_t bytes_ = 0;
    std::mutex mutex_;
    std::unordered_map<uint32_t, Glyph> glyphs_;
    // The glyphs of the first 128 code points (most of every label), straight from their code point.
    static constexpr uint32_t ascii = 128;
    const Glyph* ascii_[ascii] = {};
    std::unordered_map<uint64_t, double> kerning_;
};

} // namespace viz::text
