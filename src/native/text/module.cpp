// lumra_sdk.visualize._text: the pixel work behind label drawing, for utils.
//
// glyph_table: the glyphs of one label font, composed into label masks and
// coloured into finished tiles. label_space: where the labels of one
// surface stand. label_tiles: the byte-bounded cache of finished labels and
// the putting of one onto a surface. This file binds them.
#include "glyph_table.hpp"
#include "label_space.hpp"
#include "label_tiles.hpp"
#include "overlay_pixels.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace viz::text;

// Binds the label drawing classes to Python and publishes the overlay capsule. A caller asks a
// GlyphTable what is missing for a text, adds those glyphs and kerning pairs, and then gets a mask
// from compose or a coloured label from tile. put_tile ties a font and its table to LabelTiles,
// after which put_label can serve that font's labels, taking each one's position from the
// LabelSpace that space_of returns for the surface.
NB_MODULE(_text, m) {
    // The capsule points at a static table, so it needs no destructor; if it cannot be created,
    // the Python error fails the import.
    m.attr(viz::kOverlayPixelsAttr) = overlay_pixels_capsule();
    // The result has four bytes per pixel, padding included: a 10 x 5 mask with pads 2 and 1 gives
    // 14 x 7 pixels, 392 bytes.
    m.def("colorize", &colorize, nb::arg("mask"), nb::arg("w"), nb::arg("h"), nb::arg("pad_x"), nb::arg("pad_y"),
          nb::arg("lut"), "A finished RGBA label from its mask, padding and a 256-colour table.");
    // LabelTiles keeps only a weak reference to a table, so without this flag put_tile would fail
    // when given glyphs.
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
    // Each place call remembers its box, so call order matters: in an empty 100 x 100 image, a 20
    // x 10 label at (5, 30) gets (5, 20, 24, 29), and the same call again gets (5, 30, 24, 39).
    nb::class_<LabelSpace>(m, "LabelSpace", "The labels placed so far on one drawing surface.")
        .def(nb::init<>())
        .def("place", &LabelSpace::place, nb::arg("x"), nb::arg("y"), nb::arg("width"), nb::arg("height"),
             nb::arg("image_width"), nb::arg("image_height"),
             "Place a width x height label standing on (x, y); returns its box (left, top, right, bottom).")
        .def("__len__", &LabelSpace::size);
    // The slots let the garbage collector break cycles through the cached Python objects. In
    // put_label, none() lets None reach the method, which can then decline the call by returning
    // None instead of nanobind raising a TypeError.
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
