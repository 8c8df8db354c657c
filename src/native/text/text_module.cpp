// lumra_sdk.visualize._text: the pixel work behind label drawing.
//
// GlyphTable keeps the glyphs of one label font (masks, advances, kerning)
// and lays a label out from them into its "L" mask, so a label never seen
// before costs a few copies instead of a full text layout. colorize turns a
// label's mask into its finished RGBA tile through a table of 256 colours.
// LabelSpace remembers where the labels of one drawing surface stand and finds
// each new label the nearest free place next to its anchor.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
// table[0] in the frame around the mask.
void colorize_into(uint8_t* dst, const uint8_t* src, int64_t w, int64_t h, int64_t pad_x, int64_t pad_y,
                   const uint32_t* table) {
    const int64_t tw = w + 2 * pad_x, th = h + 2 * pad_y;
    const uint32_t background = table[0];
    auto fill = [&](uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i) std::memcpy(p + i * 4, &background, 4);
    };
    for (int64_t y = 0; y < th; ++y) {
        uint8_t* row = dst + y * tw * 4;
        int64_t my = y - pad_y;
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
                   int font_index, bool space) {
        if (w < 0 || h < 0 || !valid_mask_size(w, h) || static_cast<int64_t>(mask.size()) != w * h)
            throw std::invalid_argument("a glyph mask must hold w * h bytes");
        if (!std::isfinite(advance) || std::fabs(advance) > 1e9) throw std::invalid_argument("bad advance");
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t cost = w * h + entry_overhead;
        make_room(cost);
        Glyph& g = glyphs_[cp];
        bytes_ -= g.cost;
        g.mask.assign(reinterpret_cast<const uint8_t*>(mask.c_str()),
                      reinterpret_cast<const uint8_t*>(mask.c_str()) + w * h);
        g.w = w;
        g.h = h;
        g.x = checked_coord(x, "glyph x");
        g.y = checked_coord(y, "glyph y");
        g.advance = advance;
        g.font_index = font_index;
        g.space = space;
        g.cost = cost;
        bytes_ += cost;
    }

    void add_kerning(uint32_t a, uint32_t b, double kern) {
        if (!std::isfinite(kern) || std::fabs(kern) > 1e9) throw std::invalid_argument("bad kerning");
        std::lock_guard<std::mutex> lock(mutex_);
        make_room(entry_overhead);
        if (kerning_.emplace(pair_key(a, b), kern).second) bytes_ += entry_overhead;
    }

    // The characters of `text` without a glyph, then (only once every glyph is
    // known) the pairs whose kerning is not known, as (a, b, font index).
    std::tuple<std::vector<uint32_t>, std::vector<std::tuple<uint32_t, uint32_t, int>>> missing(nb::handle text) {
        std::vector<uint32_t> cps = codepoints(text);
        std::lock_guard<std::mutex> lock(mutex_);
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
        std::unique_lock<std::mutex> lock(mutex_);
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
        std::vector<uint32_t> cps = codepoints(text);
        std::unique_lock<std::mutex> lock(mutex_);
        Layout layout;
        if (!lay_out(cps, layout)) return std::nullopt;
        int64_t w1 = std::max<int64_t>(layout.width, 1), h1 = std::max<int64_t>(layout.height, 1);
        int64_t tw = w1 + 2 * pad_x, th = h1 + 2 * pad_y;
        if (!valid_mask_size(tw, th) || tw * th > (int64_t{1} << 29)) throw std::invalid_argument("label too large");
        std::vector<uint8_t> mask(static_cast<size_t>(w1 * h1));
        PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(tw * th * 4));
        if (!result) throw nb::python_error();
        nb::bytes out = nb::steal<nb::bytes>(result);
        auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result));
        uint32_t table[256];
        std::memcpy(table, lut.c_str(), sizeof table);
        auto run = [&] {
            compose_glyphs(mask.data(), w1, h1, layout.placed);
            colorize_into(dst, mask.data(), w1, h1, pad_x, pad_y, table);
        };
        if (tw * th > (1 << 16)) {
            nb::gil_scoped_release nogil;
            run();
        } else {
            run();
        }
        return std::make_tuple(std::move(out), layout.width, layout.height);
    }

    int64_t nbytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    struct Layout {
        std::vector<GlyphRef> placed; // relative to the text area's top-left
        int64_t width = 0, height = 0;
    };

    // Places the glyphs of `cps` (the table locked); false while one is missing.
    bool lay_out(const std::vector<uint32_t>& cps, Layout& layout) const {
        layout.placed.reserve(cps.size());
        double pen = 0.0;
        int64_t min_x = 0, min_y = 0, max_x = 0, max_y = line_height_;
        const Glyph* prev = nullptr;
        for (size_t i = 0; i < cps.size(); ++i) {
            auto it = glyphs_.find(cps[i]);
            if (it == glyphs_.end()) return false;
            const Glyph& g = it->second;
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

    static std::vector<uint32_t> codepoints(nb::handle text) {
        PyObject* s = text.ptr();
        if (!PyUnicode_Check(s)) throw nb::type_error("text must be a str");
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        std::vector<uint32_t> cps(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) cps[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
        return cps;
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
                auto it = cells_.find(cell_key(cx, cy));
                if (it == cells_.end()) continue;
                for (uint32_t i : it->second)
                    if (b.overlaps(boxes_[i])) return false;
            }
        return true;
    }

    void remember(const Box& b) {
        auto index = static_cast<uint32_t>(boxes_.size());
        boxes_.push_back(b);
        const int64_t x1 = std::min(b.right, max_x_) >> cell_shift, y1 = std::min(b.bottom, max_y_) >> cell_shift;
        for (int64_t cy = b.top >> cell_shift; cy <= y1; ++cy)
            for (int64_t cx = b.left >> cell_shift; cx <= x1; ++cx) cells_[cell_key(cx, cy)].push_back(index);
    }

    // The free place nearest to (left0, top0): a free place can always be slid
    // until it touches an image edge or another label, so the candidates are
    // the positions that touch one of those in each direction.
    bool nearest(int64_t left0, int64_t top0, int64_t w, int64_t h, int64_t img_w, int64_t img_h, Box& chosen) const {
        auto clamp_left = [&](int64_t l) { return std::max<int64_t>(0, std::min(l, img_w - w)); };
        auto clamp_top = [&](int64_t t) { return std::max<int64_t>(0, std::min(t, img_h - h)); };
        std::vector<int64_t> xs{left0, clamp_left(0), clamp_left(img_w - w)};
        std::vector<int64_t> ys{top0, clamp_top(0), clamp_top(img_h - h)};
        for (const Box& o : boxes_) {
            xs.push_back(clamp_left(o.left - w));
            xs.push_back(clamp_left(o.right + 1));
            ys.push_back(clamp_top(o.top - h));
            ys.push_back(clamp_top(o.bottom + 1));
        }
        auto unique = [](std::vector<int64_t>& v, int64_t origin) {
            auto nearer = [origin](int64_t a, int64_t b) {
                int64_t da = a > origin ? a - origin : origin - a, db = b > origin ? b - origin : origin - b;
                return da != db ? da < db : a < b;
            };
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            if (v.size() > max_per_axis) {
                std::nth_element(v.begin(), v.begin() + max_per_axis, v.end(), nearer);
                v.resize(max_per_axis);
            }
            std::sort(v.begin(), v.end(), nearer);
            // The nearest few in each direction bound the search on a crowded
            // surface; farther places are no longer "next to" the anchor.
            if (v.size() > max_per_axis) v.resize(max_per_axis);
        };
        unique(xs, left0);
        unique(ys, top0);
        auto try_at = [&](int64_t l, int64_t t) {
            Box b{l, t, l + w - 1, t + h - 1};
            if (!free(b)) return false;
            chosen = b;
            return true;
        };
        // Along one axis first (the usual way out), nearest first, up before
        // down and left before right at equal distance; then the grid of both.
        struct Candidate {
            int64_t distance, left, top;
        };
        std::vector<Candidate> candidates;
        candidates.reserve(xs.size() * ys.size());
        auto distance = [&](int64_t cx, int64_t cy) {
            return (cx > left0 ? cx - left0 : left0 - cx) + (cy > top0 ? cy - top0 : top0 - cy);
        };
        for (int64_t cy : ys) candidates.push_back({distance(left0, cy), left0, cy});
        for (int64_t cx : xs) candidates.push_back({distance(cx, top0), cx, top0});
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
        for (const Candidate& c : candidates)
            if (try_at(c.left, c.top)) return true;
        candidates.clear();
        for (int64_t cy : ys)
            for (int64_t cx : xs)
                if (cx != left0 && cy != top0) candidates.push_back({distance(cx, cy), cx, cy});
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
        for (const Candidate& c : candidates)
            if (try_at(c.left, c.top)) return true;
        return false;
    }

    static constexpr size_t max_per_axis = 20;
    std::vector<Box> boxes_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells_;
    int64_t max_x_ = 0, max_y_ = 0;
};

} // namespace

NB_MODULE(_text, m) {
    m.def("colorize", &colorize, nb::arg("mask"), nb::arg("w"), nb::arg("h"), nb::arg("pad_x"), nb::arg("pad_y"),
          nb::arg("lut"), "A finished RGBA label from its mask, padding and a 256-colour table.");
    nb::class_<GlyphTable>(m, "GlyphTable", "The glyphs of one label font and its fallbacks.")
        .def(nb::init<int64_t, int64_t, int64_t>(), nb::arg("ascent"), nb::arg("line_height"), nb::arg("max_bytes"))
        .def("add_glyph", &GlyphTable::add_glyph, nb::arg("codepoint"), nb::arg("mask"), nb::arg("w"), nb::arg("h"),
             nb::arg("x"), nb::arg("y"), nb::arg("advance"), nb::arg("font_index"), nb::arg("space"))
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
}
