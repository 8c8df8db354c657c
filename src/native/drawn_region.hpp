// Where drawing landed on an overlay, so that compositing reads only that.
//
// While an entry point's layer draws, the overlay's drawing surface has a
// region recorded for it on this thread. Every native drawing route that
// paints on that surface adds the pixels it may touch; every place that
// hands the surface to code whose drawing is not known (a replaced method,
// a subclass's marker, a caller's own layer) marks it drawn everywhere, and
// compositing then reads the whole overlay as before. A region errs only on
// the side of too much: what it leaves out is known not to have been drawn.
#pragma once

#include "overlay_fills.hpp"
#include "py.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace viz {

class DrawnRegion {
public:
    // Tiles this many pixels wide (a cache line of overlay) and this many
    // rows tall: a frame's box outlines, trace segments and labels then mark
    // little more than the rows they draw on.
    static constexpr size_t kTileWidth = 16;
    static constexpr size_t kTileHeight = 4;

    DrawnRegion(PyObject* surface, size_t width, size_t height);

    PyObject* surface() const { return surface_; }

    // The surface draws straight into `pixels` (the module's own overlay,
    // RGBA drawn in RGBA) through `core`, its core drawing object: fills
    // may write there themselves while `core` is still the surface's.
    void set_own_pixels(handle core, const fills::RgbaImage& pixels);
    // Lets go of the core object (which keeps the overlay's buffer mapped)
    // once drawing is over.
    void forget_own_pixels() { core_.reset(); }
    const fills::RgbaImage* own_pixels(handle core) const {
        return core_ && core.ptr() == core_.ptr() ? &pixels_ : nullptr;
    }

    // The pixels (x, y) with x0 <= x <= x1 and y0 <= y <= y1 may have been
    // drawn; bounds beyond the overlay are clipped, NaN marks everywhere.
    void add(double x0, double y0, double x1, double y1);
    void add_everywhere() { everywhere_ = true; }

    bool everywhere() const { return everywhere_; }
    bool empty() const { return !everywhere_ && marked_ == 0; }
    // One byte a tile, row by row, non-zero where drawing may have landed.
    const uint8_t* tiles() const { return tiles_.data(); }
    size_t tiles_across() const { return tiles_x_; }
    size_t tiles_down() const { return tiles_y_; }
    size_t marked_tiles() const { return marked_; }

private:
    PyObject* surface_; // identity only: the surface the entry point made
    size_t width_, height_, tiles_x_, tiles_y_;
    size_t marked_ = 0;
    bool everywhere_ = false;
    std::vector<uint8_t> tiles_;
    object core_;
    fills::RgbaImage pixels_;
};

// Records drawing on `region`'s surface on this thread for the scope's life
// (the region recorded before it, if any, is recorded again afterwards).
class RegionRecording {
public:
    explicit RegionRecording(DrawnRegion& region);
    ~RegionRecording();
    RegionRecording(const RegionRecording&) = delete;
    RegionRecording& operator=(const RegionRecording&) = delete;

private:
    DrawnRegion* previous_;
};

// True when drawing on `surface` is being recorded on this thread.
bool recording_drawing_on(handle surface);

// The pixels `surface` draws into through `core`, when they are the module's
// own overlay being recorded on this thread; null otherwise.
const fills::RgbaImage* own_pixels(handle surface, handle core);

// `surface` is being handed to code whose drawing is not known.
void note_drawn_anywhere(handle surface);

// `surface` is being handed to `callee`: known drawing when it is one of the
// module's own functions (of `function_type`, plain or bound), which note
// their own; anything else may draw anywhere.
void note_handed_to(handle surface, handle callee, PyObject* function_type);

// What a shape or line on `surface` may touch, from its `xy` as Pillow
// takes it (a flat sequence of numbers or a sequence of pairs): an `xy`
// holding anything but plain ints and floats marks everywhere.
// Every point's box, grown by `reach` pixels on every side (ellipses,
// filled rectangles):
void note_drawn_around(handle surface, handle xy, double reach);
// Each segment's box between consecutive points, grown by `reach` (lines):
void note_drawn_along(handle surface, handle xy, double reach);
// The same for points given as x, y pairs of doubles.
void note_drawn_along(handle surface, std::span<const double> xy, double reach);
// A rectangle's outline `width` pixels wide, as Pillow draws it: nested
// frames inside the box, which spread past it when wider than half of it.
void note_drawn_outline(handle surface, handle xy, handle width);

} // namespace viz
