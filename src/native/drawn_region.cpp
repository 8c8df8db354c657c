#include "drawn_region.hpp"

#include <algorithm>
#include <cmath>

namespace viz {

namespace {

thread_local DrawnRegion* recording = nullptr;

DrawnRegion* region_of(handle surface) {
    DrawnRegion* r = recording;
    return r && r->surface() == surface.ptr() ? r : nullptr;
}

// Points of an xy as Pillow takes it, each a plain int or float; at most
// this many read, so a long xy costs no more than marking everywhere.
constexpr Py_ssize_t kMaxPoints = 4096;

bool plain_number(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return !std::isnan(out);
    }
    if (!PyLong_CheckExact(v)) return false;
    out = PyLong_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear(); // beyond a double: past any image anyway
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        out = overflow < 0 ? -HUGE_VAL : HUGE_VAL;
    }
    return true;
}

// The points of `xy` as (x, y) pairs in `out`; false when not plain.
bool read_points(handle xy, std::vector<double>& out) {
    PyObject* seq = xy.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n == 0 || n > 2 * kMaxPoints) return false;
    out.clear();
    PyObject* first = PySequence_Fast_GET_ITEM(seq, 0);
    if (PyTuple_CheckExact(first) || PyList_CheckExact(first)) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PySequence_Fast_GET_ITEM(seq, i);
            if ((!PyTuple_CheckExact(pair) && !PyList_CheckExact(pair)) || PySequence_Fast_GET_SIZE(pair) != 2)
                return false;
            double x, y;
            if (!plain_number(PySequence_Fast_GET_ITEM(pair, 0), x) ||
                !plain_number(PySequence_Fast_GET_ITEM(pair, 1), y))
                return false;
            out.push_back(x);
            out.push_back(y);
        }
        return true;
    }
    if (n % 2 != 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v;
        if (!plain_number(PySequence_Fast_GET_ITEM(seq, i), v)) return false;
        out.push_back(v);
    }
    return true;
}

thread_local std::vector<double> points_scratch;

// Steps of a C float per power of two (2**24), and how many steps of the
// largest coordinate a wide line's pixels are allowed to stray.
constexpr double kFloatSteps = 16777216.0;
constexpr double kFloatStraySteps = 8;

// True when every number in `xy` (already read by read_points) is an exact int.
bool all_ints(handle xy) {
    PyObject* seq = xy.ptr();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
            for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(item); ++j)
                if (!PyLong_CheckExact(PySequence_Fast_GET_ITEM(item, j))) return false;
        } else if (!PyLong_CheckExact(item)) {
            return false;
        }
    }
    return true;
}

} // namespace

DrawnRegion::DrawnRegion(PyObject* surface, size_t width, size_t height)
    : surface_(surface), width_(width), height_(height), tiles_x_((width + kTileWidth - 1) / kTileWidth),
      tiles_y_((height + kTileHeight - 1) / kTileHeight), tiles_(tiles_x_ * tiles_y_, 0) {}

void DrawnRegion::add(double x0, double y0, double x1, double y1) {
    if (everywhere_) return;
    if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) {
        everywhere_ = true;
        return;
    }
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    const double right = static_cast<double>(width_) - 1, bottom = static_cast<double>(height_) - 1;
    if (x1 < 0 || y1 < 0 || x0 > right || y0 > bottom || width_ == 0 || height_ == 0) return;
    const auto pixel_of = [](double v, double last) {
        return static_cast<size_t>(std::floor(std::clamp(v, 0.0, last)));
    };
    const size_t tx0 = pixel_of(x0, right) / kTileWidth, tx1 = pixel_of(x1, right) / kTileWidth;
    const size_t ty0 = pixel_of(y0, bottom) / kTileHeight, ty1 = pixel_of(y1, bottom) / kTileHeight;
    for (size_t ty = ty0; ty <= ty1; ++ty) {
        uint8_t* row = tiles_.data() + ty * tiles_x_;
        for (size_t tx = tx0; tx <= tx1; ++tx) {
            marked_ += row[tx] == 0;
            row[tx] = 1;
        }
    }
}

void DrawnRegion::set_own_pixels(handle core, const fills::RgbaImage& pixels) {
    core_ = borrow(core.ptr());
    pixels_ = pixels;
}

RegionRecording::RegionRecording(DrawnRegion& region) : previous_(recording) { recording = &region; }

RegionRecording::~RegionRecording() { recording = previous_; }

bool recording_drawing_on(handle surface) { return region_of(surface) != nullptr; }

const fills::RgbaImage* own_pixels(handle surface, handle core) {
    const DrawnRegion* r = region_of(surface);
    return r ? r->own_pixels(core) : nullptr;
}

void note_drawn_anywhere(handle surface) {
    if (DrawnRegion* r = region_of(surface)) r->add_everywhere();
}

void note_handed_to(handle surface, handle callee, PyObject* function_type) {
    DrawnRegion* r = region_of(surface);
    if (!r) return;
    PyObject* f = callee.ptr();
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (reinterpret_cast<PyObject*>(Py_TYPE(f)) != function_type) r->add_everywhere();
}

void note_drawn_around(handle surface, handle xy, double reach) {
    DrawnRegion* r = region_of(surface);
    if (!r) return;
    std::vector<double>& p = points_scratch;
    if (!read_points(xy, p)) return r->add_everywhere();
    double x0 = p[0], y0 = p[1], x1 = p[0], y1 = p[1];
    for (size_t i = 2; i < p.size(); i += 2) {
        x0 = std::min(x0, p[i]), x1 = std::max(x1, p[i]);
        y0 = std::min(y0, p[i + 1]), y1 = std::max(y1, p[i + 1]);
    }
    r->add(x0 - reach, y0 - reach, x1 + reach, y1 + reach);
}

void note_drawn_along(handle surface, handle xy, double reach) {
    DrawnRegion* r = region_of(surface);
    if (!r) return;
    std::vector<double>& p = points_scratch;
    if (!read_points(xy, p)) return r->add_everywhere();
    note_drawn_along(surface, p, reach);
}

void note_drawn_along(handle surface, std::span<const double> p, double reach) {
    DrawnRegion* r = region_of(surface);
    if (!r) return;
    if (p.empty() || p.size() > static_cast<size_t>(4 * kMaxPoints)) return r->add_everywhere();
    if (p.size() == 2) return r->add(p[0] - reach, p[1] - reach, p[0] + reach, p[1] + reach);
    for (size_t i = 2; i < p.size(); i += 2) {
        double x0 = std::min(p[i - 2], p[i]), x1 = std::max(p[i - 2], p[i]);
        double y0 = std::min(p[i - 1], p[i + 1]), y1 = std::max(p[i - 1], p[i + 1]);
        // A wide line's fill finds its edges in C floats: with an end far
        // outside, where a float's step is many pixels, its spans stray from
        // the segment by a few of those steps (2.5 at most in random trials).
        const double largest = std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
        const double grow = reach + largest * kFloatStraySteps / kFloatSteps;
        r->add(x0 - grow, y0 - grow, x1 + grow, y1 + grow);
    }
}

void note_drawn_outline(handle surface, handle xy, handle width) {
    DrawnRegion* r = region_of(surface);
    if (!r) return;
    std::vector<double>& p = points_scratch;
    double w = 0;
    if (!read_points(xy, p) || p.size() != 4 || !plain_number(width.ptr(), w)) return r->add_everywhere();
    if (all_ints(xy) && PyLong_CheckExact(width.ptr())) {
        // Pillow's rows y0 + i and y1 - i across the box, and columns x0 + i
        // and x1 - i from row y0 + w towards y1 - w + 1, for i < w (at least
        // one): exactly those.
        const double x0 = std::min(p[0], p[2]), x1 = std::max(p[0], p[2]);
        const double y0 = std::min(p[1], p[3]), y1 = std::max(p[1], p[3]);
        w = std::max(w, 1.0);
        const double top = std::min(y0, y1 - w + 1), bottom = std::max(y1, y0 + w);
        r->add(x0, y0, x1, y0 + w - 1);
        r->add(x0, y1 - w + 1, x1, y1);
        r->add(x0, top, x0 + w - 1, bottom);
        r->add(x1 - w + 1, top, x1, bottom);
        return;
    }
    // Pillow truncates every coordinate to an int; one pixel more on each
    // side covers that whichever way it rounds.
    const double x0 = std::min(p[0], p[2]) - 1, x1 = std::max(p[0], p[2]) + 1;
    const double y0 = std::min(p[1], p[3]) - 1, y1 = std::max(p[1], p[3]) + 1;
    w = std::max(w, 0.0) + 1;
    r->add(x0, y0, x1, y0 + w);         // rows y0 + i
    r->add(x0, y1 - w, x1, y1);         // rows y1 - i
    r->add(x0, y0 - w, x0 + w, y1 + w); // columns x0 + i, over rows that may pass the box
    r->add(x1 - w, y0 - w, x1, y1 + w); // columns x1 - i
}

} // namespace viz
