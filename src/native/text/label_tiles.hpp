// The byte-bounded cache of finished labels, and the putting of one onto a
// plain RGBA surface in one call: key, lookup (or, for a label never seen
// before whose glyphs are known, the tile finished and cached), placement
// and copy.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace viz::text {

namespace nb = nanobind;

// Finished labels and the colour tables they are made from, least recently
// used first out once their bytes pass the bound given with each insert. An
// entry larger than a quarter of the bound is not kept at all. Keys are
// tuples of str and int only, so no Python code runs inside an operation and
// the GIL keeps each one whole. Values are the caller's objects (which lead
// back to their module, and so to this cache): it takes part in garbage
// collection, through the type slots below.
//
// Every reference is an nb::object member; clearing one (or a container of
// them) first takes it out of the cache, so that code a release runs finds
// the cache whole.
class LabelTiles {
public:
    // `map_buffer` is Pillow's Image.core.map_buffer, `is_normalized`
    // unicodedata.is_normalized: with both a label never seen before is
    // finished here too, from the glyph table registered with its font.
    LabelTiles(nb::handle plain_draw_type, nb::handle map_buffer, nb::handle is_normalized, int64_t pad_x,
               int64_t pad_y, int64_t entry_overhead);
    LabelTiles(const LabelTiles&) = delete;
    LabelTiles& operator=(const LabelTiles&) = delete;

    nb::object get(nb::handle key);
    void put(nb::handle key, nb::handle value, int64_t nbytes, int64_t limit);
    // A finished label of `font` (whose key token is `token`): `tile` is the
    // value get returns, `core` the RGBA image core copied onto surfaces.
    // `glyphs`, the font's GlyphTable, lets labels never seen before be
    // finished in put_label (None: the font's labels are finished elsewhere).
    void put_tile(nb::handle key, nb::handle tile, nb::handle core, int64_t width, int64_t height, int64_t nbytes,
                  int64_t limit, nb::handle font, nb::handle token, nb::handle glyphs);
    // put_text's common case in one call: a filled label of exact colours on
    // a plain RGBA surface. Its finished tile comes from the cache or, for a
    // label of the font's own glyphs that are all known, is finished here and
    // cached (under `limit` bytes). Places it as space_of(draw).place would,
    // copies the tile in and returns the box; None whenever any of that does
    // not hold, leaving the surface untouched.
    nb::object put_label(nb::handle font, nb::handle draw, nb::handle pos, nb::handle text, nb::handle text_color,
                         nb::handle show_bg, nb::handle bg_thickness, nb::handle bg_color, nb::handle space_of,
                         int64_t limit);
    void clear();

    int64_t nbytes() const { return bytes_; }
    size_t size() const { return slots_.size() - free_.size(); }

    // The type's tp_traverse and tp_clear.
    int traverse(visitproc visit, void* arg) const;
    void release_references();

private:
    struct Slot {
        nb::object key, value;
        nb::object core; // set for finished labels only
        int64_t width = 0, height = 0, nbytes = 0;
        long prev = -1, next = -1; // towards the least / most recently used
    };
    struct FontEntry {
        nb::object ref;    // weak reference to the font
        nb::object token;  // its key token
        nb::object glyphs; // weak reference to its GlyphTable (which its font chain holds), or empty
    };

    bool is_rgba(nb::handle o) const;
    bool finishable(nb::handle text, std::vector<uint32_t>& cps);
    bool colour_table(nb::handle text_color, nb::handle bg_color, uint32_t (&table)[256]);
    nb::object draw_onto_overlay(nb::handle glyphs, nb::handle draw, nb::handle space_of, nb::handle text,
                                 nb::handle text_color, nb::handle bg_color, uint8_t* rgba, int64_t x, int64_t y,
                                 int64_t img_w, int64_t img_h);
    nb::object finish_tile(nb::handle glyphs, nb::handle key, nb::handle text, nb::handle text_color,
                           nb::handle bg_color, int64_t limit, int64_t& tw, int64_t& th);
    long find(nb::handle key);
    void unlink(long i);
    void link_last(long i);
    void touch(long i);
    void remove(long i);
    void insert(nb::handle key, nb::handle value, nb::handle core, int64_t width, int64_t height, int64_t nbytes,
                int64_t limit);
    void remember_font(nb::handle font, nb::handle token, nb::handle table);
    nb::object space_for(nb::handle draw, nb::handle space_of);

    nb::object plain_type_, map_buffer_, is_normalized_;
    int64_t pad_x_, pad_y_, entry_overhead_;
    // Interned names and constants of the calls made here.
    nb::object s_mode_, s_im_, s_size_, s_paste_, s_nfc_, s_colours_, s_raw_, raw_args_, zero_;
    nb::object map_; // key -> slot index
    std::vector<Slot> slots_;
    std::vector<long> free_;
    long head_ = -1, tail_ = -1;
    int64_t bytes_ = 0;
    std::unordered_map<PyObject*, FontEntry> fonts_;
    nb::object last_draw_; // weak reference to the last surface
    nb::object last_space_;
    // Colour tables found lately, by the identity of their (immutable)
    // colour objects, which each entry holds: a renderer hands the same
    // objects over label after label. One entry per place, by hash.
    struct KnownColours {
        nb::object text_color, bg_color, table; // table: the 1024 bytes cached under their key
    };
    static constexpr size_t known_colour_places = 256;
    std::vector<KnownColours> known_colours_;
};

// The slots that make LabelTiles take part in garbage collection.
extern PyType_Slot label_tiles_slots[];

} // namespace viz::text
