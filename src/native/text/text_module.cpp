// lumra_sdk.visualize._text: the pixel work behind label drawing.
//
// GlyphTable keeps the glyphs of one label font (masks, advances, kerning)
// and lays a label out from them into its "L" mask, so a label never seen
// before costs a few copies instead of a full text layout. colorize turns a
// label's mask into its finished RGBA tile through a table of 256 colours.
// LabelSpace remembers where the labels of one drawing surface stand and finds
// each new label the nearest free place next to its anchor. LabelTiles is the
// byte-bounded cache of finished labels, and puts a label onto a plain RGBA
// surface in one call: key, lookup (or, for a label never seen before whose
// glyphs are known, the tile finished and cached), placement and copy.
#include "../py.hpp"
#include "../py_compat.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <climits>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace {

// Positions and sizes are clamped by the caller to well inside this range, so
// sums of a few of them never overflow.
constexpr int64_t coord_limit = int64_t{1} << 40;

int64_t checked_coord(int64_t v, const char* what) {
    if (v < -coord_limit || v > coord_limit) throw std::out_of_range(std::string(what) + " out of range");
    return v;
}

// Locks `m` for a thread that holds the GIL, letting go of the GIL while it
// waits: the thread holding `m` may be waiting for the GIL to finish.
std::unique_lock<std::mutex> lock_with_gil(std::mutex& m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        nb::gil_scoped_release nogil;
        lock.lock();
    }
    return lock;
}

struct GlyphRef {
    const uint8_t* data;
    int64_t w, h, x, y;
};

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

// The code points of a str (TypeError for anything else).
std::vector<uint32_t> codepoints(nb::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) throw nb::type_error("text must be a str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<uint32_t> cps(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) cps[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return cps;
}

bool valid_mask_size(int64_t width, int64_t height) {
    return width >= 0 && height >= 0 && width <= (int64_t{1} << 24) && height <= (int64_t{1} << 24) &&
           width * height <= (int64_t{1} << 31);
}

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
            auto it = glyphs_.find(cps[i]);
            if (it == glyphs_.end()) return false;
            const Glyph& g = it->second;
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

    void make_room(int64_t cost) {
        if (bytes_ + cost > max_bytes_) {
            glyphs_.clear();
            kerning_.clear();
            bytes_ = 0;
        }
    }

    int64_t ascent_, line_height_, max_bytes_;
    int64_t bytes_ = 0;
    std::mutex mutex_;
    std::unordered_map<uint32_t, Glyph> glyphs_;
    std::unordered_map<uint64_t, double> kerning_;
};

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

struct Box {
    int64_t left, top, right, bottom; // inclusive
    bool overlaps(const Box& o) const {
        return left <= o.right && o.left <= right && top <= o.bottom && o.top <= bottom;
    }
};

// The labels already placed on one drawing surface.
class LabelSpace {
public:
    // The top-left corner for a w x h label whose preferred place stands on
    // (x, y): above it, else hanging just under it (inside a box's top edge),
    // else lower still, else the nearest free place; always inside the
    // image when the label fits. When no place is free the preferred one is
    // used. The chosen box is remembered.
    std::tuple<int64_t, int64_t, int64_t, int64_t> place(int64_t x, int64_t y, int64_t w, int64_t h, int64_t img_w,
                                                         int64_t img_h) {
        checked_coord(x, "x");
        checked_coord(y, "y");
        checked_coord(w, "width");
        checked_coord(h, "height");
        checked_coord(img_w, "image width");
        checked_coord(img_h, "image height");
        w = std::max<int64_t>(w, 1);
        h = std::max<int64_t>(h, 1);
        // The cells indexed: those of the largest image seen (a surface keeps its size).
        max_x_ = std::max(max_x_, std::max<int64_t>(img_w - 1, 0));
        max_y_ = std::max(max_y_, std::max<int64_t>(img_h - 1, 0));
        grow_grid();
        auto clamp_left = [&](int64_t l) { return std::max<int64_t>(0, std::min(l, img_w - w)); };
        auto clamp_top = [&](int64_t t) { return std::max<int64_t>(0, std::min(t, img_h - h)); };
        const int64_t left0 = clamp_left(x), top0 = clamp_top(y - h);
        auto box_at = [&](int64_t l, int64_t t) { return Box{l, t, l + w - 1, t + h - 1}; };

        Box chosen = box_at(left0, top0);
        if (!free(chosen)) {
            bool found = false;
            for (int64_t t : {clamp_top(y), clamp_top(y + h)}) {
                if (free(box_at(left0, t))) {
                    chosen = box_at(left0, t);
                    found = true;
                    break;
                }
            }
            if (!found) found = nearest(left0, top0, w, h, img_w, img_h, chosen);
        }
        remember(chosen);
        return {chosen.left, chosen.top, chosen.right, chosen.bottom};
    }

    size_t size() const { return boxes_.size(); }

private:
    // Labels are indexed by the cells of a coarse grid they touch, so a test
    // looks only at the labels near the place tested.
    static constexpr int cell_shift = 5; // 32-pixel cells
    static uint64_t cell_key(int64_t cx, int64_t cy) {
        return (static_cast<uint64_t>(cx) << 32) ^ static_cast<uint64_t>(cy & 0xffffffff);
    }

    bool free(const Box& b) const {
        if (boxes_.size() < 16) {
            for (const Box& o : boxes_)
                if (b.overlaps(o)) return false;
            return true;
        }
        // Every label starts inside the image, so two that overlap share the
        // cell of their overlap's top-left corner, which lies inside it too.
        const int64_t x1 = std::min(b.right, max_x_) >> cell_shift, y1 = std::min(b.bottom, max_y_) >> cell_shift;
        for (int64_t cy = b.top >> cell_shift; cy <= y1; ++cy)
            for (int64_t cx = b.left >> cell_shift; cx <= x1; ++cx) {
                const std::vector<uint32_t>* labels = cell(cx, cy);
                if (!labels) continue;
                for (uint32_t i : *labels)
                    if (b.overlaps(boxes_[i])) return false;
            }
        return true;
    }

    void remember(const Box& b) {
        auto index = static_cast<uint32_t>(boxes_.size());
        boxes_.push_back(b);
        const int64_t x1 = std::min(b.right, max_x_) >> cell_shift, y1 = std::min(b.bottom, max_y_) >> cell_shift;
        for (int64_t cy = b.top >> cell_shift; cy <= y1; ++cy)
            for (int64_t cx = b.left >> cell_shift; cx <= x1; ++cx) cell_to_fill(cx, cy).push_back(index);
    }

    // The free place nearest to (left0, top0): a free place can always be slid
    // until it touches an image edge or another label, so the candidates are
    // the positions that touch one of those in each direction.
    bool nearest(int64_t left0, int64_t top0, int64_t w, int64_t h, int64_t img_w, int64_t img_h, Box& chosen) const {
        auto clamp_left = [&](int64_t l) { return std::max<int64_t>(0, std::min(l, img_w - w)); };
        auto clamp_top = [&](int64_t t) { return std::max<int64_t>(0, std::min(t, img_h - h)); };
        std::vector<int64_t>& xs = xs_;
        std::vector<int64_t>& ys = ys_;
        xs.assign({left0, clamp_left(0), clamp_left(img_w - w)});
        ys.assign({top0, clamp_top(0), clamp_top(img_h - h)});
        for (const Box& o : boxes_) {
            xs.push_back(clamp_left(o.left - w));
            xs.push_back(clamp_left(o.right + 1));
            ys.push_back(clamp_top(o.top - h));
            ys.push_back(clamp_top(o.bottom + 1));
        }
        auto unique = [this](std::vector<int64_t>& v, int64_t origin) {
            auto nearer = [origin](int64_t a, int64_t b) {
                int64_t da = a > origin ? a - origin : origin - a, db = b > origin ? b - origin : origin - b;
                return da != db ? da < db : a < b;
            };
            // The nearest few distinct values in each direction bound the
            // search on a crowded surface; farther places are no longer "next
            // to" the anchor. `nearer` orders distinct values totally, so the
            // distinct values among the k nearest entries are the nearest
            // distinct values: widen k until they are enough, or all.
            std::vector<int64_t>& head = head_;
            for (size_t k = max_per_axis;; k *= 2) {
                if (k < v.size())
                    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), nearer);
                head.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size())));
                std::sort(head.begin(), head.end(), nearer);
                head.erase(std::unique(head.begin(), head.end()), head.end());
                if (head.size() >= max_per_axis || k >= v.size()) {
                    if (head.size() > max_per_axis) head.resize(max_per_axis);
                    v.swap(head);
                    return;
                }
            }
        };
        unique(xs, left0);
        unique(ys, top0);
        auto distance = [&](int64_t cx, int64_t cy) {
            return (cx > left0 ? cx - left0 : left0 - cx) + (cy > top0 ? cy - top0 : top0 - cy);
        };
        // The candidates nearest first, in the order listed at equal
        // distance, taken off a heap: usually one of the first few is free,
        // and the rest need no ordering.
        std::vector<Candidate>& candidates = candidates_;
        auto later = [](const Candidate& a, const Candidate& b) {
            return a.distance != b.distance ? a.distance > b.distance : a.order > b.order;
        };
        auto first_free = [&] {
            std::make_heap(candidates.begin(), candidates.end(), later);
            while (!candidates.empty()) {
                std::pop_heap(candidates.begin(), candidates.end(), later);
                const Candidate c = candidates.back();
                candidates.pop_back();
                Box b{c.left, c.top, c.left + w - 1, c.top + h - 1};
                if (free(b)) {
                    chosen = b;
                    return true;
                }
            }
            return false;
        };
        // Along one axis first (the usual way out), up before down and left
        // before right at equal distance; then the grid of both.
        candidates.clear();
        for (int64_t cy : ys) candidates.push_back({distance(left0, cy), candidates.size(), left0, cy});
        for (int64_t cx : xs) candidates.push_back({distance(cx, top0), candidates.size(), cx, top0});
        if (first_free()) return true;
        candidates.clear();
        for (int64_t cy : ys)
            for (int64_t cx : xs)
                if (cx != left0 && cy != top0) candidates.push_back({distance(cx, cy), candidates.size(), cx, cy});
        return first_free();
    }

    struct Candidate {
        int64_t distance;
        size_t order;
        int64_t left, top;
    };
    // Scratch space of nearest, kept from one label to the next.
    mutable std::vector<int64_t> xs_, ys_, head_;
    mutable std::vector<Candidate> candidates_;

    static constexpr size_t max_per_axis = 20;
    std::vector<Box> boxes_;
    // The cells as one array while the grid is small (every usual frame),
    // else as a map; the same lists either way.
    static constexpr int64_t max_dense_cells = int64_t{1} << 16;

    void grow_grid() {
        if (use_map_) return;
        int64_t w = (max_x_ >> cell_shift) + 1, h = (max_y_ >> cell_shift) + 1;
        if (w <= dense_w_ && h <= dense_h_) return;
        w = std::max(w, dense_w_);
        h = std::max(h, dense_h_);
        if (w * h > max_dense_cells) {
            for (int64_t cy = 0; cy < dense_h_; ++cy)
                for (int64_t cx = 0; cx < dense_w_; ++cx) {
                    std::vector<uint32_t>& labels = dense_[static_cast<size_t>(cy * dense_w_ + cx)];
                    if (!labels.empty()) cells_[cell_key(cx, cy)] = std::move(labels);
                }
            dense_.clear();
            dense_w_ = dense_h_ = 0;
            use_map_ = true;
            return;
        }
        std::vector<std::vector<uint32_t>> grid(static_cast<size_t>(w * h));
        for (int64_t cy = 0; cy < dense_h_; ++cy)
            for (int64_t cx = 0; cx < dense_w_; ++cx)
                grid[static_cast<size_t>(cy * w + cx)] = std::move(dense_[static_cast<size_t>(cy * dense_w_ + cx)]);
        dense_.swap(grid);
        dense_w_ = w;
        dense_h_ = h;
    }

    // Cells lie inside the grid: labels start inside the image and are cut
    // at its last cell.
    const std::vector<uint32_t>* cell(int64_t cx, int64_t cy) const {
        if (!use_map_) return &dense_[static_cast<size_t>(cy * dense_w_ + cx)];
        auto it = cells_.find(cell_key(cx, cy));
        return it == cells_.end() ? nullptr : &it->second;
    }

    std::vector<uint32_t>& cell_to_fill(int64_t cx, int64_t cy) {
        return use_map_ ? cells_[cell_key(cx, cy)] : dense_[static_cast<size_t>(cy * dense_w_ + cx)];
    }

    std::vector<std::vector<uint32_t>> dense_;
    int64_t dense_w_ = 0, dense_h_ = 0;
    bool use_map_ = false;
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells_;
    int64_t max_x_ = 0, max_y_ = 0;
};

// An owned reference, released when it goes out of scope.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* owned) : p(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() { Py_XDECREF(p); }
    explicit operator bool() const { return p != nullptr; }
};

// What a weak reference points to, as an owned reference (empty once it died).
Ref referent(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(weak, &obj) < 0) throw nb::python_error();
    return Ref(obj);
#else
    PyObject* obj = PyWeakref_GetObject(weak); // borrowed; Py_None once it died
    if (!obj) throw nb::python_error();
    return obj == Py_None ? Ref() : Ref(Py_NewRef(obj));
#endif
}

// A value that a cache key can stand for exactly: a str, or a tuple of ints
// (1.0 and True equal 1 as dict keys, but Pillow may treat them differently).
bool exact_colour(PyObject* c) {
    if (PyUnicode_CheckExact(c)) return true;
    if (!PyTuple_CheckExact(c)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(c, i))) return false;
    return true;
}

// Finished labels and the colour tables they are made from, least recently
// used first out once their bytes pass the bound given with each insert. An
// entry larger than a quarter of the bound is not kept at all. Keys are
// tuples of str and int only, so no Python code runs inside an operation and
// the GIL keeps each one whole. Values are the caller's objects (which lead
// back to their module, and so to this cache): it takes part in garbage
// collection.
class LabelTiles {
public:
    // `map_buffer` is Pillow's Image.core.map_buffer, `is_normalized`
    // unicodedata.is_normalized: with both a label never seen before is
    // finished here too, from the glyph table registered with its font.
    LabelTiles(nb::handle plain_draw_type, nb::handle map_buffer, nb::handle is_normalized, int64_t pad_x,
               int64_t pad_y, int64_t entry_overhead)
        : plain_type_(plain_draw_type.inc_ref().ptr()), pad_x_(pad_x), pad_y_(pad_y), entry_overhead_(entry_overhead) {
        if (pad_x < 0 || pad_y < 0 || pad_x > 1024 || pad_y > 1024) throw std::invalid_argument("bad padding");
        if (entry_overhead < 0) throw std::invalid_argument("bad entry overhead");
        map_ = PyDict_New();
        if (!map_) throw nb::python_error();
        if (!map_buffer.is_none() && !is_normalized.is_none()) {
            map_buffer_ = map_buffer.inc_ref().ptr();
            is_normalized_ = is_normalized.inc_ref().ptr();
        }
        struct Name {
            PyObject*& slot;
            const char* text;
        };
        for (Name n : {Name{s_mode_, "mode"}, Name{s_im_, "im"}, Name{s_size_, "size"}, Name{s_paste_, "paste"},
                       Name{s_nfc_, "NFC"}, Name{s_colours_, "colours"}, Name{s_raw_, "raw"}}) {
            n.slot = PyUnicode_InternFromString(n.text);
            if (!n.slot) throw nb::python_error();
        }
        raw_args_ = Py_BuildValue("(sii)", "RGBA", 0, 1);
        zero_ = PyLong_FromLong(0);
        if (!raw_args_ || !zero_) throw nb::python_error();
    }
    LabelTiles(const LabelTiles&) = delete;
    LabelTiles& operator=(const LabelTiles&) = delete;
    ~LabelTiles() {
        release_references();
        Py_XDECREF(map_);
        for (PyObject* o : {s_mode_, s_im_, s_size_, s_paste_, s_nfc_, s_colours_, s_raw_, raw_args_, zero_})
            Py_XDECREF(o);
    }

    nb::object get(nb::handle key) {
        long i = find(key.ptr());
        if (i < 0) return nb::none();
        touch(i);
        return nb::borrow(slots_[i].value);
    }

    void put(nb::handle key, nb::handle value, int64_t nbytes, int64_t limit) {
        insert(key.ptr(), value.ptr(), nullptr, 0, 0, nbytes, limit);
    }

    // A finished label of `font` (whose key token is `token`): `tile` is the
    // value get returns, `core` the RGBA image core copied onto surfaces.
    // `glyphs`, the font's GlyphTable, lets labels never seen before be
    // finished in put_label (None: the font's labels are finished elsewhere).
    void put_tile(nb::handle key, nb::handle tile, nb::handle core, int64_t width, int64_t height, int64_t nbytes,
                  int64_t limit, nb::handle font, nb::handle token, nb::handle glyphs) {
        if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX)
            throw std::invalid_argument("bad tile size");
        if (!glyphs.is_none() && !nb::isinstance<GlyphTable>(glyphs))
            throw nb::type_error("glyphs must be a GlyphTable or None");
        remember_font(font.ptr(), token.ptr(), glyphs.is_none() ? nullptr : glyphs.ptr());
        insert(key.ptr(), tile.ptr(), core.ptr(), width, height, nbytes, limit);
    }

    // put_text's common case in one call: a filled label of exact colours on
    // a plain RGBA surface. Its finished tile comes from the cache or, for a
    // label of the font's own glyphs that are all known, is finished here and
    // cached (under `limit` bytes). Places it as space_of(draw).place would,
    // copies the tile in and returns the box; None whenever any of that does
    // not hold, leaving the surface untouched.
    nb::object put_label(nb::handle font, nb::handle draw, nb::handle pos, nb::handle text, nb::handle text_color,
                         nb::handle show_bg, nb::handle bg_thickness, nb::handle bg_color, nb::handle space_of,
                         int64_t limit) {
        PyObject* t = text.ptr();
        if (!PyUnicode_CheckExact(t) || PyUnicode_GET_LENGTH(t) == 0) return nb::none();
        if (show_bg.ptr() != Py_True) return nb::none();
        PyObject* thick = bg_thickness.ptr();
        if (thick != Py_None) {
            long long v = 0;
            if (!viz::exact_long_long(thick, v) || v >= 0) return nb::none();
        }
        PyObject* d = draw.ptr();
        if (!plain_type_ || reinterpret_cast<PyObject*>(Py_TYPE(d)) != plain_type_) return nb::none();
        if (!exact_colour(text_color.ptr()) || !exact_colour(bg_color.ptr())) return nb::none();
        auto known = fonts_.find(font.ptr());
        if (known == fonts_.end() || !viz::weakref_refers_to(known->second.ref, font.ptr())) return nb::none();
        // Held: the registry may change while a label is finished.
        Ref token(Py_NewRef(known->second.token));
        Ref glyphs = known->second.glyphs ? referent(known->second.glyphs) : Ref();
        if (!is_rgba(d)) return nb::none();
        Ref im(PyObject_GetAttr(d, s_im_));
        if (!im) {
            PyErr_Clear();
            return nb::none();
        }
        if (!is_rgba(im.p)) return nb::none();

        // _place: the anchor and image size clamped to what placement takes.
        PyObject* p = pos.ptr();
        long long x = 0, y = 0;
        if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) != 2 || !viz::exact_long_long(PyTuple_GET_ITEM(p, 0), x) ||
            !viz::exact_long_long(PyTuple_GET_ITEM(p, 1), y))
            return nb::none();
        constexpr long long coord_max = 1LL << 32;
        x = std::max(-coord_max, std::min(x, coord_max));
        y = std::max(-coord_max, std::min(y, coord_max));
        Ref size(PyObject_GetAttr(im.p, s_size_));
        if (!size) {
            PyErr_Clear();
            return nb::none();
        }
        long long img_w = 0, img_h = 0;
        if (!PyTuple_CheckExact(size.p) || PyTuple_GET_SIZE(size.p) < 2 ||
            !viz::exact_long_long(PyTuple_GET_ITEM(size.p, 0), img_w) ||
            !viz::exact_long_long(PyTuple_GET_ITEM(size.p, 1), img_h) || img_w < 0 || img_h < 0 || img_w >= coord_max ||
            img_h >= coord_max)
            return nb::none();

        Ref key(PyTuple_Pack(4, token.p, t, text_color.ptr(), bg_color.ptr()));
        if (!key) throw nb::python_error();
        Ref core;
        int64_t tw = 0, th = 0;
        long i = find(key.p);
        if (i >= 0) {
            touch(i);
            if (!slots_[i].core) return nb::none();
            core = Ref(Py_NewRef(slots_[i].core)); // held: calls below may run Python code
            tw = slots_[i].width;
            th = slots_[i].height;
        } else if (!glyphs ||
                   !(core = finish_tile(glyphs.p, key.p, t, text_color.ptr(), bg_color.ptr(), limit, tw, th))) {
            return nb::none();
        }

        Ref space = space_for(d, space_of.ptr());
        if (!space) return nb::none();
        auto [left, top, right, bottom] =
            nb::inst_ptr<LabelSpace>(nb::handle(space.p))->place(x, y, tw, th, img_w, img_h);

        Ref box = int_tuple({left, top, right, bottom});
        Ref region = int_tuple({left, top, right + 1, bottom + 1});
        PyObject* args[] = {im.p, core.p, region.p};
        Ref pasted(PyObject_VectorcallMethod(s_paste_, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!pasted) throw nb::python_error();
        return nb::steal(std::exchange(box.p, nullptr));
    }

    void clear() {
        if (map_) PyDict_Clear(map_);
        for (Slot& s : slots_) {
            Py_CLEAR(s.key);
            Py_CLEAR(s.value);
            Py_CLEAR(s.core);
        }
        slots_.clear();
        free_.clear();
        head_ = tail_ = -1;
        bytes_ = 0;
        // The fonts' glyph tables are replaced along with the cache.
        std::unordered_map<PyObject*, FontEntry> fonts;
        fonts.swap(fonts_);
        for (auto& f : fonts) {
            Py_XDECREF(f.second.ref);
            Py_XDECREF(f.second.token);
            Py_XDECREF(f.second.glyphs);
        }
    }

    int64_t nbytes() const { return bytes_; }
    size_t size() const { return slots_.size() - free_.size(); }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(map_);
        Py_VISIT(plain_type_);
        Py_VISIT(last_space_);
        Py_VISIT(map_buffer_);
        Py_VISIT(is_normalized_);
        for (const Slot& s : slots_) {
            Py_VISIT(s.key);
            Py_VISIT(s.value);
            Py_VISIT(s.core);
        }
        for (const auto& f : fonts_) Py_VISIT(f.second.glyphs);
        return 0;
    }

    void release_references() {
        clear();
        Py_CLEAR(plain_type_);
        Py_CLEAR(last_draw_);
        Py_CLEAR(last_space_);
        Py_CLEAR(map_buffer_);
        Py_CLEAR(is_normalized_);
    }

private:
    struct Slot {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        PyObject* core = nullptr; // set for finished labels only
        int64_t width = 0, height = 0, nbytes = 0;
        long prev = -1, next = -1; // towards the least / most recently used
    };
    struct FontEntry {
        PyObject* ref = nullptr;    // weak reference to the font
        PyObject* token = nullptr;  // its key token
        PyObject* glyphs = nullptr; // weak reference to its GlyphTable (which its font chain holds), or nullptr
    };

    // A tuple of these ints.
    static Ref int_tuple(std::initializer_list<int64_t> values) {
        Ref t(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
        if (!t) throw nb::python_error();
        Py_ssize_t i = 0;
        for (int64_t v : values) {
            PyObject* n = PyLong_FromLongLong(static_cast<long long>(v));
            if (!n) throw nb::python_error();
            PyTuple_SET_ITEM(t.p, i++, n);
        }
        return t;
    }

    // True when attribute "mode" of `o` is exactly the str "RGBA".
    bool is_rgba(PyObject* o) const {
        Ref v(PyObject_GetAttr(o, s_mode_));
        if (!v) {
            PyErr_Clear();
            return false;
        }
        return PyUnicode_CheckExact(v.p) && PyUnicode_CompareWithASCIIString(v.p, "RGBA") == 0;
    }

    // The finished label of `text` for `key` (token, text, text colour,
    // background colour) from `glyphs` and the cached colour table, cached and
    // returned as its image core (its size in tw, th). Empty when something it
    // needs is not at hand, so that put_text's own way finishes the label:
    // text put_text would lay out otherwise (not in NFC, control characters),
    // a glyph that is not the font's own or not known yet, a colour table not
    // made yet, an empty text area.
    Ref finish_tile(PyObject* glyphs, PyObject* key, PyObject* text, PyObject* text_color, PyObject* bg_color,
                    int64_t limit, int64_t& tw, int64_t& th) {
        if (!map_buffer_ || !nb::isinstance<GlyphTable>(nb::handle(glyphs))) return Ref();
        if (PyUnicode_MAX_CHAR_VALUE(text) >= 0x300) { // below it every text is in NFC
            PyObject* args[] = {s_nfc_, text};
            Ref normal(PyObject_Vectorcall(is_normalized_, args, 2, nullptr));
            if (!normal) throw nb::python_error();
            if (normal.p != Py_True) return Ref();
        }
        std::vector<uint32_t> cps = codepoints(text);
        for (uint32_t cp : cps)
            if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return Ref();
        Ref colours_key(PyTuple_Pack(3, s_colours_, text_color, bg_color));
        if (!colours_key) throw nb::python_error();
        long c = find(colours_key.p);
        if (c < 0) return Ref();
        PyObject* lut = slots_[c].value;
        if (!PyBytes_CheckExact(lut) || PyBytes_GET_SIZE(lut) != 1024) return Ref();
        touch(c);
        uint32_t table[256];
        std::memcpy(table, PyBytes_AS_STRING(lut), sizeof table);
        std::optional<GlyphTable::Finished> done =
            nb::inst_ptr<GlyphTable>(nb::handle(glyphs))->finish(cps, true, pad_x_, pad_y_, table);
        if (!done || done->width < 1 || done->height < 1) return Ref();
        const int64_t w = done->width + 2 * pad_x_, h = done->height + 2 * pad_y_;
        Ref size = int_tuple({w, h});
        PyObject* args[] = {done->data.ptr(), size.p, s_raw_, zero_, raw_args_};
        Ref core(PyObject_Vectorcall(map_buffer_, args, 5, nullptr));
        if (!core) { // another Pillow's signature: put_text's own way maps it
            PyErr_Clear();
            return Ref();
        }
        Ref value(Py_BuildValue("(OLL)", core.p, static_cast<long long>(w), static_cast<long long>(h)));
        if (!value) throw nb::python_error();
        insert(key, value.p, core.p, w, h, 4 * w * h + entry_overhead_, limit);
        tw = w;
        th = h;
        return core;
    }

    long find(PyObject* key) {
        PyObject* index = PyDict_GetItemWithError(map_, key);
        if (!index) {
            if (PyErr_Occurred()) throw nb::python_error();
            return -1;
        }
        return PyLong_AsLong(index);
    }

    void unlink(long i) {
        Slot& s = slots_[i];
        (s.prev >= 0 ? slots_[s.prev].next : head_) = s.next;
        (s.next >= 0 ? slots_[s.next].prev : tail_) = s.prev;
        s.prev = s.next = -1;
    }

    void link_last(long i) {
        slots_[i].prev = tail_;
        slots_[i].next = -1;
        (tail_ >= 0 ? slots_[tail_].next : head_) = i;
        tail_ = i;
    }

    void touch(long i) {
        if (i == tail_) return;
        unlink(i);
        link_last(i);
    }

    void remove(long i) {
        unlink(i);
        Slot& s = slots_[i];
        bytes_ -= s.nbytes;
        PyObject *key = s.key, *value = s.value, *core = s.core;
        s = Slot{};
        free_.push_back(i);
        int rc = PyDict_DelItem(map_, key);
        Py_DECREF(key);
        Py_DECREF(value);
        Py_XDECREF(core);
        if (rc < 0) throw nb::python_error();
    }

    void insert(PyObject* key, PyObject* value, PyObject* core, int64_t width, int64_t height, int64_t nbytes,
                int64_t limit) {
        if (nbytes < 0) throw std::invalid_argument("nbytes must not be negative");
        if (PyObject_Hash(key) == -1) throw nb::python_error();
        long old = find(key);
        if (old >= 0) remove(old);
        if (nbytes > limit / 4) return;
        long i;
        if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
        } else {
            i = static_cast<long>(slots_.size());
            slots_.emplace_back();
        }
        Ref index(PyLong_FromLong(i));
        if (!index || PyDict_SetItem(map_, key, index.p) < 0) {
            free_.push_back(i);
            throw nb::python_error();
        }
        Slot& s = slots_[i];
        s.key = Py_NewRef(key);
        s.value = Py_NewRef(value);
        s.core = core ? Py_NewRef(core) : nullptr;
        s.width = width;
        s.height = height;
        s.nbytes = nbytes;
        link_last(i);
        bytes_ += nbytes;
        while (bytes_ > limit && head_ >= 0) remove(head_);
    }

    void remember_font(PyObject* font, PyObject* token, PyObject* table) {
        // The table is held weakly: one that its font chain lets go of (the
        // font died, or the glyph caches' byte bound took it) is freed.
        PyObject* glyphs = nullptr;
        if (table && !(glyphs = PyWeakref_NewRef(table, nullptr))) throw nb::python_error();
        Ref owned(glyphs);
        auto it = fonts_.find(font);
        if (it != fonts_.end() && viz::weakref_refers_to(it->second.ref, font)) {
            Py_SETREF(it->second.token, Py_NewRef(token));
            Py_XSETREF(it->second.glyphs, std::exchange(owned.p, nullptr));
            return;
        }
        PyObject* ref = PyWeakref_NewRef(font, nullptr);
        if (!ref) { // a font that cannot be weakly referenced is not remembered
            PyErr_Clear();
            return;
        }
        if (it != fonts_.end()) { // a font that died, whose address came back
            Py_SETREF(it->second.ref, ref);
            Py_SETREF(it->second.token, Py_NewRef(token));
            Py_XSETREF(it->second.glyphs, std::exchange(owned.p, nullptr));
            return;
        }
        if (fonts_.size() >= 64) { // forget the fonts that died
            for (auto f = fonts_.begin(); f != fonts_.end();) {
                if (viz::weakref_dead(f->second.ref)) {
                    Py_DECREF(f->second.ref);
                    Py_DECREF(f->second.token);
                    Py_XDECREF(f->second.glyphs);
                    f = fonts_.erase(f);
                } else {
                    ++f;
                }
            }
        }
        fonts_[font] = FontEntry{ref, Py_NewRef(token), std::exchange(owned.p, nullptr)};
    }

    // The LabelSpace object of `draw`: the last one's, else space_of(draw)'s;
    // empty when it is no LabelSpace or the surface has no memory of labels.
    Ref space_for(PyObject* draw, PyObject* space_of) {
        if (last_draw_ && viz::weakref_refers_to(last_draw_, draw)) return Ref(Py_NewRef(last_space_));
        Ref space(PyObject_CallOneArg(space_of, draw));
        if (!space) throw nb::python_error();
        if (!nb::isinstance<LabelSpace>(nb::handle(space.p))) return Ref();
        Ref ref(PyWeakref_NewRef(draw, nullptr));
        if (!ref) { // a surface without memory of its labels: put_text's own way
            PyErr_Clear();
            return Ref();
        }
        std::swap(last_draw_, ref.p);
        Py_XSETREF(last_space_, Py_NewRef(space.p));
        return space;
    }

    PyObject* plain_type_ = nullptr;
    PyObject* map_buffer_ = nullptr;
    PyObject* is_normalized_ = nullptr;
    int64_t pad_x_, pad_y_, entry_overhead_;
    // Interned names and constants of the calls made here.
    PyObject *s_mode_ = nullptr, *s_im_ = nullptr, *s_size_ = nullptr, *s_paste_ = nullptr, *s_nfc_ = nullptr,
             *s_colours_ = nullptr, *s_raw_ = nullptr, *raw_args_ = nullptr, *zero_ = nullptr;
    PyObject* map_ = nullptr; // key -> slot index
    std::vector<Slot> slots_;
    std::vector<long> free_;
    long head_ = -1, tail_ = -1;
    int64_t bytes_ = 0;
    std::unordered_map<PyObject*, FontEntry> fonts_;
    PyObject* last_draw_ = nullptr; // weak reference to the last surface
    PyObject* last_space_ = nullptr;
};

int label_tiles_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<LabelTiles>(self)->traverse(visit, arg);
}

int label_tiles_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<LabelTiles>(self)->release_references();
    return 0;
}

PyType_Slot label_tiles_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(label_tiles_traverse)},
                                   {Py_tp_clear, reinterpret_cast<void*>(label_tiles_clear)},
                                   {0, nullptr}};

} // namespace

NB_MODULE(_text, m) {
    m.def("colorize", &colorize, nb::arg("mask"), nb::arg("w"), nb::arg("h"), nb::arg("pad_x"), nb::arg("pad_y"),
          nb::arg("lut"), "A finished RGBA label from its mask, padding and a 256-colour table.");
    nb::class_<GlyphTable>(m, "GlyphTable", "The glyphs of one label font and its fallbacks.",
                           nb::is_weak_referenceable())
        .def(nb::init<int64_t, int64_t, int64_t>(), nb::arg("ascent"), nb::arg("line_height"), nb::arg("max_bytes"))
        .def("add_glyph", &GlyphTable::add_glyph, nb::arg("codepoint"), nb::arg("mask"), nb::arg("w"), nb::arg("h"),
             nb::arg("x"), nb::arg("y"), nb::arg("advance"), nb::arg("font_index"), nb::arg("space"),
             nb::arg("lacking") = false)
        .def("add_kerning", &GlyphTable::add_kerning, nb::arg("a"), nb::arg("b"), nb::arg("kerning"))
        .def("missing", &GlyphTable::missing, nb::arg("text"))
        .def("compose", &GlyphTable::compose, nb::arg("text"))
        .def("tile", &GlyphTable::tile, nb::arg("text"), nb::arg("pad_x"), nb::arg("pad_y"), nb::arg("lut"))
        .def_prop_ro("nbytes", &GlyphTable::nbytes);
    nb::class_<LabelSpace>(m, "LabelSpace", "The labels placed so far on one drawing surface.")
        .def(nb::init<>())
        .def("place", &LabelSpace::place, nb::arg("x"), nb::arg("y"), nb::arg("width"), nb::arg("height"),
             nb::arg("image_width"), nb::arg("image_height"),
             "Place a width x height label standing on (x, y); returns its box (left, top, right, bottom).")
        .def("__len__", &LabelSpace::size);
    nb::class_<LabelTiles>(m, "LabelTiles", "Finished labels, bounded in bytes, and the copying of them onto surfaces.",
                           nb::type_slots(label_tiles_slots))
        .def(nb::init<nb::handle, nb::handle, nb::handle, int64_t, int64_t, int64_t>(), nb::arg("plain_draw_type"),
             nb::arg("map_buffer").none() = nb::none(), nb::arg("is_normalized").none() = nb::none(),
             nb::arg("pad_x") = 2, nb::arg("pad_y") = 1, nb::arg("entry_overhead") = 200)
        .def("get", &LabelTiles::get, nb::arg("key"))
        .def("put", &LabelTiles::put, nb::arg("key"), nb::arg("value"), nb::arg("nbytes"), nb::arg("limit"))
        .def("put_tile", &LabelTiles::put_tile, nb::arg("key"), nb::arg("tile"), nb::arg("core"), nb::arg("width"),
             nb::arg("height"), nb::arg("nbytes"), nb::arg("limit"), nb::arg("font"), nb::arg("token"),
             nb::arg("glyphs").none() = nb::none())
        .def("put_label", &LabelTiles::put_label, nb::arg("font").none(), nb::arg("draw").none(), nb::arg("pos").none(),
             nb::arg("text").none(), nb::arg("text_color").none(), nb::arg("show_bg").none(),
             nb::arg("bg_thickness").none(), nb::arg("bg_color").none(), nb::arg("space_of"), nb::arg("limit"),
             "Put a label onto a plain RGBA surface from its cached tile, or from a tile finished and cached "
             "now; returns its box, or None when the call is not of that kind or the tile needs Python's way.")
        .def("clear", &LabelTiles::clear)
        .def_prop_ro("nbytes", &LabelTiles::nbytes)
        .def("__len__", &LabelTiles::size);
}
