// lumra_sdk.visualize._pixel_kernels: the compositing kernel on its own, so
// that tests can hold it against Pillow's Image.alpha_composite directly,
// and the overlay fills, to hold against Pillow's draw.line and rectangle.
#include "composite.hpp"
#include "overlay_fills.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nb = nanobind;

using Frame = nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu>;
using Overlay = nb::ndarray<uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Marks = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Result = nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>>;
using Rgba = nb::ndarray<uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

namespace {

// The image is passed on as a bare pointer and two sizes, so the array must outlive the call that
// uses it. No stride is passed: the Rgba type admits only C-contiguous arrays. Shape (480, 640, 4)
// gives width 640 and height 480.
viz::fills::RgbaImage rgba_image(Rgba image) {
    if (image.shape(2) != 4) throw std::invalid_argument("expected a (H, W, 4) image");
    return {image.data(), static_cast<long long>(image.shape(1)), static_cast<long long>(image.shape(0))};
}

// Copies the bits rather than converting the value, so a negative ink keeps its four bytes in
// memory order: -1 becomes 0xFFFFFFFF.
uint32_t ink_bytes(int32_t ink) {
    uint32_t out = 0;
    std::memcpy(&out, &ink, sizeof out);
    return out;
}

} // namespace

NB_MODULE(_pixel_kernels, m) {
    m.def(
        "composite_over_bgr",
        [](Frame frame, Overlay overlay, bool reset_overlay) {
            // The kernels get raw pointers and one width and height for both images, so these must
            // agree before any pixel is touched. nanobind raises std::invalid_argument as
            // ValueError.
            if (frame.shape(2) != 3 || overlay.shape(2) != 4 || overlay.shape(0) != frame.shape(0) ||
                overlay.shape(1) != frame.shape(1))
                throw std::invalid_argument("expected a (H, W, 3) frame and a (H, W, 4) overlay");
            // Frame isn't required to be contiguous, so its strides go along: a view such as
            // frame[:, ::2] of a packed image has a column stride of 6, not 3.
            viz::pixels::BgrFrame f{frame.data(),    frame.stride(0), frame.stride(1),
                                    frame.stride(2), frame.shape(1),  frame.shape(0)};
            size_t bytes = f.width * f.height * 3;
            auto* out = new uint8_t[bytes];
            // The capsule owns the buffer from here on, so it is freed if a later step throws, and
            // otherwise when the last array using it goes.
            nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
            {
                // Only raw pointers and plain numbers are used while the GIL is released; building
                // the Result needs it back, hence the inner scope.
                nb::gil_scoped_release nogil;
                // The blend works in place on out, so the frame's pixels must be there first; the
                // caller's frame is only read.
                viz::pixels::copy_frame(f, out);
                viz::pixels::composite_in_place(out, overlay.data(), f.width, f.height, reset_overlay);
            }
            return Result(out, {f.height, f.width, 3}, owner);
        },
        nb::arg("frame"), nb::arg("overlay"), nb::arg("reset_overlay") = false,
        "Composite an RGBA overlay over an opaque BGR frame; returns the BGR result.");
    m.def(
        "composite_tiles_over_bgr",
        [](Frame frame, Overlay overlay, Marks marks, size_t tile_w, size_t tile_h) {
            const size_t h = frame.shape(0), w = frame.shape(1);
            if (frame.shape(2) != 3 || overlay.shape(2) != 4 || overlay.shape(0) != h || overlay.shape(1) != w)
                throw std::invalid_argument("expected a (H, W, 3) frame and a (H, W, 4) overlay");
            // Partial tiles at the right and bottom edges need a mark too, so the division rounds
            // up: height 100 with tile_h 32 gives (100 + 31) / 32 = 4 rows, the last 4 pixels
            // high. The zero tests come first so that neither division is by zero.
            if (tile_w == 0 || tile_h == 0 || marks.shape(0) != (h + tile_h - 1) / tile_h ||
                marks.shape(1) != (w + tile_w - 1) / tile_w)
                throw std::invalid_argument("expected one mark per tile of the frame");
            size_t marked = 0;
            for (size_t i = 0; i < marks.size(); ++i) {
                // With marks held to 0 or 1, their sum is the number of marked tiles.
                if (marks.data()[i] > 1) throw std::invalid_argument("a mark is 0 or 1");
                marked += marks.data()[i];
            }
            viz::pixels::BgrFrame f{frame.data(), frame.stride(0), frame.stride(1), frame.stride(2), w, h};
            auto* out = new uint8_t[w * h * 3];
            nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
            // Columns come before rows here, the reverse of the array's shape order. The struct
            // points into marks and copies nothing.
            const viz::pixels::TileMarks tiles{marks.data(), tile_w, tile_h, marks.shape(1), marks.shape(0), marked};
            {
                nb::gil_scoped_release nogil;
                // The whole frame is copied, not just the marked tiles, because new leaves the
                // buffer uninitialised.
                viz::pixels::copy_frame(f, out);
                viz::pixels::composite_tiles(out, overlay.data(), w, h, tiles);
            }
            return Result(out, {h, w, 3}, owner);
        },
        nb::arg("frame"), nb::arg("overlay"), nb::arg("marks"), nb::arg("tile_width"), nb::arg("tile_height"),
        "Composite the marked tiles of an RGBA overlay (reset to blank) over an opaque BGR frame.");
    m.def(
        "fill_lines",
        [](Rgba image, std::vector<std::pair<int, int>> points, int32_t ink, int width) {
            const viz::fills::RgbaImage im = rgba_image(image);
            // Starting at 1 pairs each point with the one before it: three points give two
            // segments, while none or one gives no segment.
            for (size_t i = 1; i < points.size(); ++i) {
                auto [x0, y0] = points[i - 1];
                auto [x1, y1] = points[i];
                if (width == 1)
                    viz::fills::thin_line(im, x0, y0, x1, y1, ink_bytes(ink));
                else
                    viz::fills::wide_line(im, x0, y0, x1, y1, ink_bytes(ink), width);
            }
            // The size test keeps back() off an empty list, and a lone point writes nothing.
            if (width == 1 && points.size() > 1)
                viz::fills::point(im, points.back().first, points.back().second, ink_bytes(ink));
        },
        nb::arg("image"), nb::arg("points"), nb::arg("ink"), nb::arg("width"),
        "Write into an RGBA image what Pillow's core draw_lines(points, ink, width) writes.");
    m.def(
        "fill_rectangle",
        [](Rgba image, int x0, int y0, int x1, int y1, int32_t ink, int width) {
            // Equal corners pass, as in a box one pixel wide; reversed ones are refused, not
            // swapped.
            if (x1 < x0 || y1 < y0 || width < 0) throw std::invalid_argument("expected an ordered box");
            const viz::fills::RgbaImage im = rgba_image(image);
            if (width == 0)
                viz::fills::rectangle_fill(im, x0, y0, x1, y1, ink_bytes(ink));
            else
                viz::fills::rectangle_outline(im, x0, y0, x1, y1, ink_bytes(ink), width);
        },
        nb::arg("image"), nb::arg("x0"), nb::arg("y0"), nb::arg("x1"), nb::arg("y1"), nb::arg("ink"), nb::arg("width"),
        "Write into an RGBA image what Pillow's core draw_rectangle writes: filled for width 0, else the outline.");
}
