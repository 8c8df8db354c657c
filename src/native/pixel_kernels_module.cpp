// lumra_sdk.visualize._pixel_kernels: the compositing kernel on its own, so
// that tests can hold it against Pillow's Image.alpha_composite directly.
#include "composite.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstring>
#include <stdexcept>

namespace nb = nanobind;

using Frame = nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu>;
using Overlay = nb::ndarray<uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Marks = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Result = nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>>;

NB_MODULE(_pixel_kernels, m) {
    m.def(
        "composite_over_bgr",
        [](Frame frame, Overlay overlay, bool reset_overlay) {
            if (frame.shape(2) != 3 || overlay.shape(2) != 4 || overlay.shape(0) != frame.shape(0) ||
                overlay.shape(1) != frame.shape(1))
                throw std::invalid_argument("expected a (H, W, 3) frame and a (H, W, 4) overlay");
            viz::pixels::BgrFrame f{frame.data(),    frame.stride(0), frame.stride(1),
                                    frame.stride(2), frame.shape(1),  frame.shape(0)};
            size_t bytes = f.width * f.height * 3;
            auto* out = new uint8_t[bytes];
            nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
            {
                nb::gil_scoped_release nogil;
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
            if (tile_w == 0 || tile_h == 0 || marks.shape(0) != (h + tile_h - 1) / tile_h ||
                marks.shape(1) != (w + tile_w - 1) / tile_w)
                throw std::invalid_argument("expected one mark per tile of the frame");
            size_t marked = 0;
            for (size_t i = 0; i < marks.size(); ++i) {
                if (marks.data()[i] > 1) throw std::invalid_argument("a mark is 0 or 1");
                marked += marks.data()[i];
            }
            viz::pixels::BgrFrame f{frame.data(), frame.stride(0), frame.stride(1), frame.stride(2), w, h};
            auto* out = new uint8_t[w * h * 3];
            nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
            const viz::pixels::TileMarks tiles{marks.data(), tile_w, tile_h, marks.shape(1), marks.shape(0), marked};
            {
                nb::gil_scoped_release nogil;
                viz::pixels::copy_frame(f, out);
                viz::pixels::composite_tiles(out, overlay.data(), w, h, tiles);
            }
            return Result(out, {h, w, 3}, owner);
        },
        nb::arg("frame"), nb::arg("overlay"), nb::arg("marks"), nb::arg("tile_width"), nb::arg("tile_height"),
        "Composite the marked tiles of an RGBA overlay (reset to blank) over an opaque BGR frame.");
}
