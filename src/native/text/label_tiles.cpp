#include "label_tiles.hpp"

#include "../py.hpp"
#include "../py_compat.hpp"
#include "glyph_table.hpp"
#include "label_space.hpp"
#include "overlay_pixels.hpp"

#include <climits>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace viz::text {

namespace {

// A new reference that may be null (the caller clears the error), or an owned one.
nb::object maybe(PyObject* p) { return nb::steal(p); }

// What a weak reference points to (empty once it died).
nb::object referent(nb::handle weak) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(weak.ptr(), &obj) < 0) throw nb::python_error();
    return nb::steal(obj);
#else
    PyObject* obj = PyWeakref_GetObject(weak.ptr()); // borrowed; Py_None once it died
    if (!obj) throw nb::python_error();
    return obj == Py_None ? nb::object() : nb::borrow(obj);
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

// A tuple of these ints.
nb::object int_tuple(std::initializer_list<int64_t> values) {
    nb::object t = own(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (int64_t v : values)
        PyTuple_SET_ITEM(t.ptr(), i++, own(PyLong_FromLongLong(static_cast<long long>(v))).release().ptr());
    return t;
}

// Empties `o`, releasing its reference after it is gone from its place.
void release(nb::object& o) { o = nb::object(); }

} // namespace

LabelTiles::LabelTiles(nb::handle plain_draw_type, nb::handle map_buffer, nb::handle is_normalized, int64_t pad_x,
                       int64_t pad_y, int64_t entry_overhead)
    : plain_type_(nb::borrow(plain_draw_type)), pad_x_(pad_x), pad_y_(pad_y), entry_overhead_(entry_overhead) {
    if (pad_x < 0 || pad_y < 0 || pad_x > 1024 || pad_y > 1024) throw std::invalid_argument("bad padding");
    if (entry_overhead < 0) throw std::invalid_argument("bad entry overhead");
    map_ = own(PyDict_New());
    if (!map_buffer.is_none() && !is_normalized.is_none()) {
        map_buffer_ = nb::borrow(map_buffer);
        is_normalized_ = nb::borrow(is_normalized);
    }
    struct Name {
        nb::object& slot;
        const char* text;
    };
    for (Name n : {Name{s_mode_, "mode"}, Name{s_im_, "im"}, Name{s_size_, "size"}, Name{s_paste_, "paste"},
                   Name{s_nfc_, "NFC"}, Name{s_colours_, "colours"}, Name{s_raw_, "raw"}})
        n.slot = own(PyUnicode_InternFromString(n.text));
    raw_args_ = own(Py_BuildValue("(sii)", "RGBA", 0, 1));
    zero_ = own(PyLong_FromLong(0));
}

nb::object LabelTiles::get(nb::handle key) {
    long i = find(key);
    if (i < 0) return nb::none();
    touch(i);
    return slots_[i].value;
}

void LabelTiles::put(nb::handle key, nb::handle value, int64_t nbytes, int64_t limit) {
    insert(key, value, nb::handle(), 0, 0, nbytes, limit);
}

void LabelTiles::put_tile(nb::handle key, nb::handle tile, nb::handle core, int64_t width, int64_t height,
                          int64_t nbytes, int64_t limit, nb::handle font, nb::handle token, nb::handle glyphs) {
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) throw std::invalid_argument("bad tile size");
    if (!glyphs.is_none() && !nb::isinstance<GlyphTable>(glyphs))
        throw nb::type_error("glyphs must be a GlyphTable or None");
    remember_font(font, token, glyphs.is_none() ? nb::handle() : glyphs);
    insert(key, tile, core, width, height, nbytes, limit);
}

nb::object LabelTiles::put_label(nb::handle font, nb::handle draw, nb::handle pos, nb::handle text,
                                 nb::handle text_color, nb::handle show_bg, nb::handle bg_thickness,
                                 nb::handle bg_color, nb::handle space_of, int64_t limit) {
    PyObject* t = text.ptr();
    if (!PyUnicode_CheckExact(t) || PyUnicode_GET_LENGTH(t) == 0) return nb::none();
    if (show_bg.ptr() != Py_True) return nb::none();
    PyObject* thick = bg_thickness.ptr();
    if (thick != Py_None) {
        long long v = 0;
        if (!viz::exact_long_long(thick, v) || v >= 0) return nb::none();
    }
    PyObject* d = draw.ptr();
    if (!plain_type_ || reinterpret_cast<PyObject*>(Py_TYPE(d)) != plain_type_.ptr()) return nb::none();
    if (!exact_colour(text_color.ptr()) || !exact_colour(bg_color.ptr())) return nb::none();
    auto known = fonts_.find(font.ptr());
    if (known == fonts_.end() || !viz::weakref_refers_to(known->second.ref.ptr(), font.ptr())) return nb::none();
    // Held: the registry may change while a label is finished.
    nb::object token = known->second.token;
    nb::object glyphs = known->second.glyphs ? referent(known->second.glyphs) : nb::object();
    if (!is_rgba(draw)) return nb::none();
    nb::object im = maybe(PyObject_GetAttr(d, s_im_.ptr()));
    if (!im) {
        PyErr_Clear();
        return nb::none();
    }
    if (!is_rgba(im)) return nb::none();

    // _place: the anchor and image size clamped to what placement takes.
    PyObject* p = pos.ptr();
    long long x = 0, y = 0;
    if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) != 2 || !viz::exact_long_long(PyTuple_GET_ITEM(p, 0), x) ||
        !viz::exact_long_long(PyTuple_GET_ITEM(p, 1), y))
        return nb::none();
    constexpr long long coord_max = 1LL << 32;
    x = std::max(-coord_max, std::min(x, coord_max));
    y = std::max(-coord_max, std::min(y, coord_max));
    nb::object size = maybe(PyObject_GetAttr(im.ptr(), s_size_.ptr()));
    if (!size) {
        PyErr_Clear();
        return nb::none();
    }
    long long img_w = 0, img_h = 0;
    if (!PyTuple_CheckExact(size.ptr()) || PyTuple_GET_SIZE(size.ptr()) < 2 ||
        !viz::exact_long_long(PyTuple_GET_ITEM(size.ptr(), 0), img_w) ||
        !viz::exact_long_long(PyTuple_GET_ITEM(size.ptr(), 1), img_h) || img_w < 0 || img_h < 0 || img_w >= coord_max ||
        img_h >= coord_max)
        return nb::none();

    // An overlay of viz_object's own pipeline: the label written straight
    // into its pixels, with no tile made, cached or pasted.
    if (glyphs) {
        const OverlayPixels* pixels = overlay_pixels_of(im.ptr());
        if (pixels && pixels->width == img_w && pixels->height == img_h) {
            nb::object box =
                draw_onto_overlay(glyphs, draw, space_of, text, text_color, bg_color, pixels->rgba, x, y, img_w, img_h);
            if (box) return box;
        }
    }

    nb::object key = own(PyTuple_Pack(4, token.ptr(), t, text_color.ptr(), bg_color.ptr()));
    nb::object core;
    int64_t tw = 0, th = 0;
    long i = find(key);
    if (i >= 0) {
        touch(i);
        if (!slots_[i].core) return nb::none();
        core = slots_[i].core; // held: calls below may run Python code
        tw = slots_[i].width;
        th = slots_[i].height;
    } else if (!glyphs || !(core = finish_tile(glyphs, key, text, text_color, bg_color, limit, tw, th))) {
        return nb::none();
    }

    nb::object space = space_for(draw, space_of);
    if (!space) return nb::none();
    auto [left, top, right, bottom] = nb::inst_ptr<LabelSpace>(space)->place(x, y, tw, th, img_w, img_h);

    nb::object box = int_tuple({left, top, right, bottom});
    nb::object region = int_tuple({left, top, right + 1, bottom + 1});
    PyObject* args[] = {im.ptr(), core.ptr(), region.ptr()};
    own(PyObject_VectorcallMethod(s_paste_.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return box;
}

void LabelTiles::clear() {
    if (map_) PyDict_Clear(map_.ptr());
    // Taken out whole before any reference goes.
    std::vector<Slot> slots;
    slots.swap(slots_);
    free_.clear();
    head_ = tail_ = -1;
    bytes_ = 0;
    // The fonts' glyph tables are replaced along with the cache.
    std::unordered_map<PyObject*, FontEntry> fonts;
    fonts.swap(fonts_);
    std::vector<KnownColours> known;
    known.swap(known_colours_);
}

int LabelTiles::traverse(visitproc visit, void* arg) const {
    Py_VISIT(map_.ptr());
    Py_VISIT(plain_type_.ptr());
    Py_VISIT(last_space_.ptr());
    Py_VISIT(map_buffer_.ptr());
    Py_VISIT(is_normalized_.ptr());
    for (const Slot& s : slots_) {
        Py_VISIT(s.key.ptr());
        Py_VISIT(s.value.ptr());
        Py_VISIT(s.core.ptr());
    }
    for (const auto& f : fonts_) Py_VISIT(f.second.glyphs.ptr());
    for (const KnownColours& k : known_colours_) {
        Py_VISIT(k.text_color.ptr());
        Py_VISIT(k.bg_color.ptr());
        Py_VISIT(k.table.ptr());
    }
    return 0;
}

void LabelTiles::release_references() {
    clear();
    release(plain_type_);
    release(last_draw_);
    release(last_space_);
    release(map_buffer_);
    release(is_normalized_);
}

// True when attribute "mode" of `o` is exactly the str "RGBA".
bool LabelTiles::is_rgba(nb::handle o) const {
    nb::object v = maybe(PyObject_GetAttr(o.ptr(), s_mode_.ptr()));
    if (!v) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CheckExact(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), "RGBA") == 0;
}

// The finished label of `text` for `key` (token, text, text colour,
// background colour) from `glyphs` and the cached colour table, cached and
// returned as its image core (its size in tw, th). Empty when something it
// needs is not at hand, so that put_text's own way finishes the label:
// text put_text would lay out otherwise (not in NFC, control characters),
// a glyph that is not the font's own or not known yet, a colour table not
// made yet, an empty text area.
// True, with its code points in `cps`, for text that put_text lays out as
// it stands: in NFC, without control characters.
bool LabelTiles::finishable(nb::handle text, std::vector<uint32_t>& cps) {
    if (PyUnicode_MAX_CHAR_VALUE(text.ptr()) >= 0x300) { // below it every text is in NFC
        PyObject* args[] = {s_nfc_.ptr(), text.ptr()};
        nb::object normal = own(PyObject_Vectorcall(is_normalized_.ptr(), args, 2, nullptr));
        if (normal.ptr() != Py_True) return false;
    }
    cps = codepoints(text);
    for (uint32_t cp : cps)
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
    return true;
}

// The cached table of what Pillow makes of each mask value in `text_color`
// over a box in `bg_color`; false while put_text has not made it yet.
bool LabelTiles::colour_table(nb::handle text_color, nb::handle bg_color, uint32_t (&table)[256]) {
    const auto tc = reinterpret_cast<uintptr_t>(text_color.ptr()), bg = reinterpret_cast<uintptr_t>(bg_color.ptr());
    const size_t place = static_cast<size_t>((((tc >> 4) * 0x9E3779B97F4A7C15ull) ^ (bg >> 4)) % known_colour_places);
    if (known_colours_.size() == known_colour_places) {
        const KnownColours& known = known_colours_[place];
        if (known.text_color.ptr() == text_color.ptr() && known.bg_color.ptr() == bg_color.ptr()) {
            std::memcpy(table, PyBytes_AS_STRING(known.table.ptr()), sizeof table);
            return true;
        }
    }
    nb::object colours_key = own(PyTuple_Pack(3, s_colours_.ptr(), text_color.ptr(), bg_color.ptr()));
    long c = find(colours_key);
    if (c < 0) return false;
    nb::object lut = slots_[c].value;
    if (!PyBytes_CheckExact(lut.ptr()) || PyBytes_GET_SIZE(lut.ptr()) != 1024) return false;
    touch(c);
    std::memcpy(table, PyBytes_AS_STRING(lut.ptr()), sizeof table);
    // Exact colours (put_label checked them) are immutable: the same objects
    // always stand for the same table.
    if (known_colours_.size() != known_colour_places) known_colours_.resize(known_colour_places);
    KnownColours fresh{nb::borrow(text_color), nb::borrow(bg_color), std::move(lut)};
    std::swap(known_colours_[place], fresh); // the old entry's references go after it is replaced
    return true;
}

// The label of `text` written into `rgba`, the pixels of the overlay that
// `draw` draws on (img_w x img_h), where space_of(draw) places it: what
// finishing its tile and pasting it there writes. Returns its box; empty,
// having placed and written nothing, where finish_tile would not finish it.
nb::object LabelTiles::draw_onto_overlay(nb::handle glyphs, nb::handle draw, nb::handle space_of, nb::handle text,
                                         nb::handle text_color, nb::handle bg_color, uint8_t* rgba, int64_t x,
                                         int64_t y, int64_t img_w, int64_t img_h) {
    if (!map_buffer_ || !nb::isinstance<GlyphTable>(glyphs)) return nb::object();
    std::vector<uint32_t> cps;
    uint32_t table[256];
    if (!finishable(text, cps) || !colour_table(text_color, bg_color, table)) return nb::object();
    // Before the glyph table is locked: space_of may run Python code.
    nb::object space = space_for(draw, space_of);
    if (!space) return nb::object();
    LabelSpace* labels = nb::inst_ptr<LabelSpace>(space);
    std::tuple<int64_t, int64_t, int64_t, int64_t> box;
    auto place = [&](int64_t tw, int64_t th) {
        box = labels->place(x, y, tw, th, img_w, img_h);
        return std::pair<int64_t, int64_t>(std::get<0>(box), std::get<1>(box));
    };
    // The overlay's pixels stay where they are while its core is alive, and
    // the caller holds it.
    if (!nb::inst_ptr<GlyphTable>(glyphs)->draw_onto(cps, pad_x_, pad_y_, table, {rgba, img_w, img_h}, place))
        return nb::object();
    auto [left, top, right, bottom] = box;
    return int_tuple({left, top, right, bottom});
}

nb::object LabelTiles::finish_tile(nb::handle glyphs, nb::handle key, nb::handle text, nb::handle text_color,
                                   nb::handle bg_color, int64_t limit, int64_t& tw, int64_t& th) {
    if (!map_buffer_ || !nb::isinstance<GlyphTable>(glyphs)) return nb::object();
    std::vector<uint32_t> cps;
    uint32_t table[256];
    if (!finishable(text, cps) || !colour_table(text_color, bg_color, table)) return nb::object();
    std::optional<GlyphTable::Finished> done =
        nb::inst_ptr<GlyphTable>(glyphs)->finish(cps, true, pad_x_, pad_y_, table);
    if (!done || done->width < 1 || done->height < 1) return nb::object();
    const int64_t w = done->width + 2 * pad_x_, h = done->height + 2 * pad_y_;
    nb::object size = int_tuple({w, h});
    PyObject* args[] = {done->data.ptr(), size.ptr(), s_raw_.ptr(), zero_.ptr(), raw_args_.ptr()};
    nb::object core = maybe(PyObject_Vectorcall(map_buffer_.ptr(), args, 5, nullptr));
    if (!core) { // another Pillow's signature: put_text's own way maps it
        PyErr_Clear();
        return nb::object();
    }
    nb::object value = own(Py_BuildValue("(OLL)", core.ptr(), static_cast<long long>(w), static_cast<long long>(h)));
    insert(key, value, core, w, h, 4 * w * h + entry_overhead_, limit);
    tw = w;
    th = h;
    return core;
}

long LabelTiles::find(nb::handle key) {
    PyObject* index = PyDict_GetItemWithError(map_.ptr(), key.ptr());
    if (!index) {
        if (PyErr_Occurred()) throw nb::python_error();
        return -1;
    }
    return PyLong_AsLong(index);
}

void LabelTiles::unlink(long i) {
    Slot& s = slots_[i];
    (s.prev >= 0 ? slots_[s.prev].next : head_) = s.next;
    (s.next >= 0 ? slots_[s.next].prev : tail_) = s.prev;
    s.prev = s.next = -1;
}

void LabelTiles::link_last(long i) {
    slots_[i].prev = tail_;
    slots_[i].next = -1;
    (tail_ >= 0 ? slots_[tail_].next : head_) = i;
    tail_ = i;
}

void LabelTiles::touch(long i) {
    if (i == tail_) return;
    unlink(i);
    link_last(i);
}

void LabelTiles::remove(long i) {
    unlink(i);
    bytes_ -= slots_[i].nbytes;
    Slot gone = std::move(slots_[i]); // its references go once the slot is free and out of the map
    slots_[i] = Slot{};
    free_.push_back(i);
    if (PyDict_DelItem(map_.ptr(), gone.key.ptr()) < 0) throw nb::python_error();
}

void LabelTiles::insert(nb::handle key, nb::handle value, nb::handle core, int64_t width, int64_t height,
                        int64_t nbytes, int64_t limit) {
    if (nbytes < 0) throw std::invalid_argument("nbytes must not be negative");
    if (PyObject_Hash(key.ptr()) == -1) throw nb::python_error();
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
    nb::object index = maybe(PyLong_FromLong(i));
    if (!index || PyDict_SetItem(map_.ptr(), key.ptr(), index.ptr()) < 0) {
        free_.push_back(i);
        throw nb::python_error();
    }
    Slot& s = slots_[i];
    s.key = nb::borrow(key);
    s.value = nb::borrow(value);
    s.core = core ? nb::borrow(core) : nb::object();
    s.width = width;
    s.height = height;
    s.nbytes = nbytes;
    link_last(i);
    bytes_ += nbytes;
    while (bytes_ > limit && head_ >= 0) remove(head_);
}

void LabelTiles::remember_font(nb::handle font, nb::handle token, nb::handle table) {
    // The table is held weakly: one that its font chain lets go of (the
    // font died, or the glyph caches' byte bound took it) is freed.
    nb::object glyphs = table ? own(PyWeakref_NewRef(table.ptr(), nullptr)) : nb::object();
    auto it = fonts_.find(font.ptr());
    if (it != fonts_.end() && viz::weakref_refers_to(it->second.ref.ptr(), font.ptr())) {
        it->second.token = nb::borrow(token);
        it->second.glyphs = std::move(glyphs);
        return;
    }
    nb::object ref = maybe(PyWeakref_NewRef(font.ptr(), nullptr));
    if (!ref) { // a font that cannot be weakly referenced is not remembered
        PyErr_Clear();
        return;
    }
    if (it != fonts_.end()) { // a font that died, whose address came back
        it->second = FontEntry{std::move(ref), nb::borrow(token), std::move(glyphs)};
        return;
    }
    if (fonts_.size() >= 64) {       // forget the fonts that died
        std::vector<FontEntry> dead; // released once the registry is whole again
        for (auto f = fonts_.begin(); f != fonts_.end();) {
            if (viz::weakref_dead(f->second.ref.ptr())) {
                dead.push_back(std::move(f->second));
                f = fonts_.erase(f);
            } else {
                ++f;
            }
        }
    }
    fonts_[font.ptr()] = FontEntry{std::move(ref), nb::borrow(token), std::move(glyphs)};
}

// The LabelSpace object of `draw`: the last one's, else space_of(draw)'s;
// empty when it is no LabelSpace or the surface has no memory of labels.
nb::object LabelTiles::space_for(nb::handle draw, nb::handle space_of) {
    if (last_draw_ && viz::weakref_refers_to(last_draw_.ptr(), draw.ptr())) return last_space_;
    nb::object space = own(PyObject_CallOneArg(space_of.ptr(), draw.ptr()));
    if (!nb::isinstance<LabelSpace>(space)) return nb::object();
    nb::object ref = maybe(PyWeakref_NewRef(draw.ptr(), nullptr));
    if (!ref) { // a surface without memory of its labels: put_text's own way
        PyErr_Clear();
        return nb::object();
    }
    last_draw_ = std::move(ref);
    last_space_ = space;
    return space;
}

namespace {

int label_tiles_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<LabelTiles>(self)->traverse(visit, arg);
}

int label_tiles_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<LabelTiles>(self)->release_references();
    return 0;
}

} // namespace

PyType_Slot label_tiles_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(label_tiles_traverse)},
                                   {Py_tp_clear, reinterpret_cast<void*>(label_tiles_clear)},
                                   {0, nullptr}};

} // namespace viz::text
