#include "own_drawing.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace viz {

namespace {

// Values that run no code of their own whatever they hold: a namespace entry
// of one of these kinds may change value (a counter, a flag) but not kind.
bool plain_value(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

// The version CPython keeps of a dict (changed by every change to it), or 0
// where this interpreter keeps none the module can read.
uint64_t dict_version([[maybe_unused]] PyObject* dict) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#else
    return 0;
#endif
}

// One namespace (a module's or a class's dict) as it was: every name with its
// object, or for plain values only that they were plain.
struct Namespace {
    PyObject* dict = nullptr; // owned
    struct Entry {
        PyObject* key;   // owned
        PyObject* value; // owned
        bool plain;
    };
    std::vector<Entry> entries;
    bool additions = false; // names may be added (the builtins)

    // False when a name was added (unless additions are allowed), removed or
    // bound to another object (a plain value to anything but a plain value).
    bool unchanged() const {
        // The dict's version changes with every change to it: while it
        // stays, nothing in it changed since it was last found as it was.
        const uint64_t now_version = dict_version(dict);
        if (now_version && now_version == version) return true;
        if (!same_as_recorded()) return false;
        version = now_version;
        return true;
    }

    // Names no drawing code reads that Python binds on its own: the warning registry a module gets at its
    // first warning, and the interactive interpreter's last result.
    static constexpr const char* kIgnored[] = {"__warningregistry__", "_"};
    static const std::array<PyObject*, 2>& ignored_names() {
        // Interned once for the process (the module allows one interpreter).
        static const std::array<PyObject*, 2> names = {PyUnicode_InternFromString(kIgnored[0]),
                                                       PyUnicode_InternFromString(kIgnored[1])};
        return names;
    }
    static bool ignored(PyObject* key) {
        for (const char* name : kIgnored)
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
        return false;
    }

private:
    mutable uint64_t version = 0; // of the dict when last found as recorded; 0: not known

    bool same_as_recorded() const {
        Py_ssize_t now_size = PyDict_GET_SIZE(dict);
        for (PyObject* name : ignored_names())
            if (name && PyDict_GetItemWithError(dict, name)) --now_size;
        PyErr_Clear();
        const auto was_size = static_cast<Py_ssize_t>(entries.size());
        if (additions ? now_size < was_size : now_size != was_size) return false;
        return same_in_order() || same_by_name();
    }

    static bool same(PyObject* was, bool plain, PyObject* now) { return now == was || (plain && plain_value(now)); }

    // The common case, quickly: the names in the order they were made.
    bool same_in_order() const {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        for (const Entry& e : entries) {
            do {
                if (!PyDict_Next(dict, &pos, &key, &value)) return false;
            } while (key != e.key && PyUnicode_CheckExact(key) && ignored(key));
            if (key != e.key || !same(e.value, e.plain, value)) return false;
        }
        return true;
    }

    // A name removed and bound again comes last: look each one up.
    bool same_by_name() const {
        for (const Entry& e : entries) {
            // Keys are exact strings: the lookup compares strings only.
            PyObject* now = PyDict_GetItemWithError(dict, e.key);
            if (!now) PyErr_Clear();
            if (!now || !same(e.value, e.plain, now)) return false;
        }
        return true;
    }
};

} // namespace

struct OwnDrawingSnapshot {
    std::vector<Namespace> namespaces;
    PyObject* font_type = nullptr;       // ImageFont.FreeTypeFont
    PyObject* font_chains = nullptr;     // utils._chains: the fonts whose fallback chain is made
    PyObject* monitoring_tool = nullptr; // sys.monitoring.get_tool, where there is one
    PyObject* renderer_type = nullptr;
    // Names a renderer's subclass or instance must leave alone: what drawing
    // reads from the renderer.
    std::vector<PyObject*> renderer_names;
    PyObject* data_name = nullptr;
    bool complete = false;

    ~OwnDrawingSnapshot() {
        for (Namespace& n : namespaces) {
            Py_XDECREF(n.dict);
            for (auto& e : n.entries) {
                Py_XDECREF(e.key);
                Py_XDECREF(e.value);
            }
        }
        Py_XDECREF(font_type);
        Py_XDECREF(font_chains);
        Py_XDECREF(monitoring_tool);
        Py_XDECREF(renderer_type);
        for (PyObject* n : renderer_names) Py_XDECREF(n);
        Py_XDECREF(data_name);
    }
};

namespace {

// `dict` as it is now; false when a key is not an exact string (its
// lookups could then run code).
bool add_dict(OwnDrawingSnapshot& s, PyObject* dict, bool additions) {
    if (!dict || !PyDict_CheckExact(dict)) return false;
    Namespace n;
    n.dict = borrow(dict).release().ptr();
    n.additions = additions;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool keys_plain = true;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        keys_plain = keys_plain && PyUnicode_CheckExact(key);
        if (PyUnicode_CheckExact(key) && Namespace::ignored(key)) continue;
        n.entries.push_back({borrow(key).release().ptr(), borrow(value).release().ptr(), plain_value(value)});
    }
    s.namespaces.push_back(std::move(n));
    return keys_plain;
}

// The namespace of `owner`: a module's dict, or a Python class's own dict
// and those of the Python classes it derives from. Anything else (a type
// written in C, whose attributes no Python code can rebind) adds nothing.
bool add_namespaces(OwnDrawingSnapshot& s, PyObject* owner) {
    std::vector<PyObject*> dicts;
    if (PyModule_Check(owner)) {
        dicts.push_back(PyModule_GetDict(owner));
    } else if (PyType_Check(owner)) {
        PyObject* mro = reinterpret_cast<PyTypeObject*>(owner)->tp_mro;
        if (!mro || !PyTuple_Check(mro)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            if (PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && t->tp_dict) dicts.push_back(t->tp_dict);
        }
    } else {
        return false;
    }
    for (PyObject* dict : dicts)
        if (!add_dict(s, dict, /*additions=*/false)) return false;
    return true;
}

// `name` from the namespace of the module `owner`, or null (no error) when
// it has none. The dict is read directly: loading the module reads no
// attribute of anything it imported beyond what it binds.
object module_entry(PyObject* owner, const char* name) {
    if (!owner || !PyModule_Check(owner)) return object();
    PyObject* v = PyDict_GetItemString(PyModule_GetDict(owner), name);
    return v ? borrow(v) : object();
}

} // namespace

void capture_own_drawing(const Ctx& c) {
    OwnDrawingSnapshot*& slot = c.s.own_drawing;
    free_own_drawing(slot);
    auto* s = new OwnDrawingSnapshot();
    slot = s;
    PyObject* utils = c.bound(Bound::utils_module);
    PyObject* globals = c.globals;
    auto global = [globals](const char* name) { return borrow(PyDict_GetItemString(globals, name)); };
    object palette_function = global("get_rgba_color_with_palette_id");
    PyObject* palette = palette_function && PyFunction_Check(palette_function.ptr())
                            ? PyFunction_GET_GLOBALS(palette_function.ptr())
                            : nullptr;
    auto palette_entry = [palette](const char* name) {
        PyObject* v = palette ? PyDict_GetItemString(palette, name) : nullptr;
        return v ? borrow(v) : object();
    };
    object image_font = module_entry(utils, "ImageFont");
    object font_type = module_entry(image_font.ptr(), "FreeTypeFont");
    object weakref = module_entry(utils, "weakref");
    object image = borrow(c.bound(Bound::image));
    object renderer = global("VizObjectDraw");
    // What drawing reads: the module and its siblings (the label code's
    // module, the record keys, the marker kinds, the renderer's class, the
    // palette's module below), and the parts of Pillow and the standard
    // library that the label and palette code and Pillow's drawing surface
    // run through.
    const object owners[] = {borrow(utils),
                             global("KEY"),
                             global("BorderType"),
                             renderer,
                             image,
                             module_entry(image.ptr(), "Image"),
                             module_entry(image.ptr(), "core"),
                             borrow(c.bound(Bound::image_draw)),
                             borrow(c.bound(Bound::surface_type)),
                             image_font,
                             font_type,
                             module_entry(utils, "_text"),
                             module_entry(utils, "math"),
                             module_entry(utils, "unicodedata"),
                             weakref,
                             module_entry(weakref.ptr(), "WeakKeyDictionary"),
                             palette_entry("numbers"),
                             palette_entry("zlib")};
    bool complete = true;
    for (const object& o : owners) complete = complete && o && add_namespaces(*s, o.ptr());
    // The module's own globals (not yet a module's dict to Python: the
    // import is still running), and the builtins that its siblings' Python
    // code finds names in (names added to the builtins shadow nothing).
    complete = complete && palette && add_dict(*s, palette, /*additions=*/false);
    complete = complete && add_dict(*s, globals, /*additions=*/false);
    complete = complete && add_dict(*s, PyEval_GetBuiltins(), /*additions=*/true);
    object chains = module_entry(utils, "_chains");
    complete =
        complete && font_type && PyType_Check(font_type.ptr()) && chains && renderer && PyType_Check(renderer.ptr());
    if (complete) {
        s->font_type = font_type.release().ptr();
        s->font_chains = chains.release().ptr();
        object tool = module_entry(PySys_GetObject("monitoring"), "get_tool"); // Python 3.12 on
        if (tool) s->monitoring_tool = tool.release().ptr();
        s->renderer_type = renderer.release().ptr();
        for (const char* name : {"draw_objects", "represent_rect", "represent_circle", "represent_point",
                                 "draw_trace_line", "border_color", "border_thickness", "text_color", "default_font"})
            s->renderer_names.push_back(own(PyUnicode_InternFromString(name)).release().ptr());
        s->data_name = own(PyUnicode_InternFromString("data")).release().ptr();
    }
    s->complete = complete;
}

int traverse_own_drawing(const OwnDrawingSnapshot* s, visitproc visit, void* arg) {
    if (!s) return 0;
    for (const Namespace& n : s->namespaces) {
        Py_VISIT(n.dict);
        for (const auto& e : n.entries) Py_VISIT(e.value);
    }
    Py_VISIT(s->font_type);
    Py_VISIT(s->font_chains);
    Py_VISIT(s->monitoring_tool);
    Py_VISIT(s->renderer_type);
    return 0;
}

void free_own_drawing(OwnDrawingSnapshot*& s) {
    delete s;
    s = nullptr;
}

namespace {

// Numbers whose conversions on the drawing's way (NumPy's, Pillow's, int())
// are the module's own arithmetic: exact ints and floats, and for floats
// finite ones of a size no conversion warns or overflows on.
constexpr double kCoordinateLimit = 1 << 24;

bool plain_number(PyObject* v) {
    if (PyLong_CheckExact(v)) {
        long long n = 0;
        return exact_long_long(v, n) && n > -(1LL << 31) && n < (1LL << 31);
    }
    if (!PyFloat_CheckExact(v)) return false;
    const double d = PyFloat_AS_DOUBLE(v);
    return std::isfinite(d) && std::fabs(d) < kCoordinateLimit;
}

// An exact list or tuple of `size` plain numbers (any size when 0).
bool plain_numbers(PyObject* seq, Py_ssize_t size) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (size && n != size) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_number(items[i])) return false;
    return true;
}

// Printable ASCII: characters every label font of the module has, so that no
// label reports a missing glyph (a warning, which a caller's warning hooks
// or sys.stderr would then see).
bool printable_ascii(PyObject* s) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    const auto* p = PyUnicode_1BYTE_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e) return false;
    return true;
}

// A record value that the label, colour and palette code reads without
// running code of its own.
bool plain_record_value(PyObject* v) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return true;
    return PyUnicode_CheckExact(v) && printable_ascii(v);
}

// A trace as trace_to_pts reads it natively: an exact list or tuple of
// exact lists or tuples of plain numbers.
bool plain_trace(PyObject* trace) {
    if (!PyList_CheckExact(trace) && !PyTuple_CheckExact(trace)) return false;
    PyObject** items = PySequence_Fast_ITEMS(trace);
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(trace); i < n; ++i)
        if (!plain_numbers(items[i], 0)) return false;
    return true;
}

// Every record an exact dict keyed by exact strings (a lookup then compares
// strings only), holding a box and a trace of plain numbers and otherwise
// plain values. `labelled` tells whether one of them holds a key a label is
// made from (any but the box and the trace).
bool plain_records(PyObject* records, PyObject* tlwh, PyObject* trace, bool& labelled) {
    labelled = false;
    if (!PyList_CheckExact(records) && !PyTuple_CheckExact(records)) return false;
    PyObject** items = PySequence_Fast_ITEMS(records);
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(records); i < n; ++i) {
        PyObject* record = items[i];
        if (!PyDict_CheckExact(record)) return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(record, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            bool plain;
            if (PyUnicode_Compare(key, tlwh) == 0) // exact strings: no error
                plain = plain_numbers(value, 4);
            else if (PyUnicode_Compare(key, trace) == 0)
                plain = plain_trace(value);
            else {
                plain = plain_record_value(value);
                labelled = true;
            }
            if (!plain) return false;
        }
    }
    return true;
}

// An exact tuple of three or four exact ints, as colours are kept.
bool plain_colour(PyObject* v) {
    if (!PyTuple_CheckExact(v) || (PyTuple_GET_SIZE(v) != 3 && PyTuple_GET_SIZE(v) != 4)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) {
        long long n = 0;
        if (!exact_long_long(PyTuple_GET_ITEM(v, i), n) || n < 0 || n > 255) return false;
    }
    return true;
}

// dict.get without running code: keys are exact strings.
PyObject* entry(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v) PyErr_Clear();
    return v;
}

// The label font: Pillow's FreeType font as the module's label code keeps it
// (no method of its class shadowed on it, its core written in C) and, when
// labels may be drawn, whose fallback chain is already made (making one looks
// for the fallback font through the import system, whose hooks a caller may
// have added).
bool plain_font(const OwnDrawingSnapshot& s, PyObject* font, bool labels) {
    auto* type = reinterpret_cast<PyTypeObject*>(s.font_type);
    if (Py_TYPE(font) != type || !type->tp_mro) return false;
    object attributes = nb::steal(PyObject_GenericGetDict(font, nullptr));
    if (!attributes || !PyDict_CheckExact(attributes.ptr())) {
        PyErr_Clear();
        return false;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(attributes.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(type->tp_mro, i))->tp_dict;
            if (dict && entry(dict, key)) return false; // shadows a method of the class
        }
        // The font's core, whose methods the label code calls, is written in
        // C; the rest (its path, size, ...) is only held.
        if (PyUnicode_CompareWithASCIIString(key, "font") == 0 &&
            PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_HEAPTYPE))
            return false;
    }
    if (!labels) return true;
    object chains = nb::steal(PyObject_GenericGetDict(s.font_chains, nullptr));
    if (!chains) {
        PyErr_Clear();
        return false;
    }
    PyObject* data = entry(chains.ptr(), s.data_name);
    if (!data || !PyDict_CheckExact(data)) return false;
    object ref = nb::steal(PyWeakref_NewRef(font, nullptr));
    if (!ref) {
        PyErr_Clear();
        return false;
    }
    const int known = PyDict_Contains(data, ref.ptr());
    if (known < 0) PyErr_Clear();
    return known == 1;
}

// The renderer reads its methods and style from its class and its own
// attributes: none of them replaced or shadowed, the style plain.
bool plain_renderer(const OwnDrawingSnapshot& s, PyObject* self, bool labels) {
    PyTypeObject* type = Py_TYPE(self);
    // No __getattribute__ or __getattr__ of a subclass between a lookup and the class.
    if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_mro) return false;
    bool found = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro) && !found; ++i) {
        PyObject* base = PyTuple_GET_ITEM(type->tp_mro, i);
        if (base == s.renderer_type) {
            found = true;
            break;
        }
        PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
        if (!dict) return false;
        for (PyObject* name : s.renderer_names)
            if (entry(dict, name)) return false; // a subclass's own method or descriptor
    }
    if (!found) return false;
    object attributes = nb::steal(PyObject_GenericGetDict(self, nullptr));
    if (!attributes || !PyDict_CheckExact(attributes.ptr())) {
        PyErr_Clear();
        return false;
    }
    PyObject* a = attributes.ptr();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    // renderer_names: the five methods, then the four style attributes.
    for (size_t i = 0; i < 5; ++i)
        if (entry(a, s.renderer_names[i])) return false; // an instance's own method
    PyObject* border_color = entry(a, s.renderer_names[5]);
    PyObject* thickness = entry(a, s.renderer_names[6]);
    PyObject* text_color = entry(a, s.renderer_names[7]);
    PyObject* font = entry(a, s.renderer_names[8]);
    return border_color && (border_color == Py_None || plain_colour(border_color)) && thickness &&
           plain_number(thickness) && PyLong_CheckExact(thickness) && text_color && plain_colour(text_color) && font &&
           plain_font(s, font, labels);
}

// Neither a trace nor a profile function: each would run at every call.
bool no_tracing(const OwnDrawingSnapshot& s) {
    PyThreadState* t = PyThreadState_Get();
    if (t->c_tracefunc || t->c_profilefunc) return false;
    if (!s.monitoring_tool) return true;
    // Nor a monitoring tool (sys.monitoring), whose callbacks would run at
    // the events it asked for: get_tool as the import found it, a builtin.
    for (long id = 0; id < 6; ++id) {
        object n = own(PyLong_FromLong(id));
        object name = nb::steal(PyObject_CallOneArg(s.monitoring_tool, n.ptr()));
        if (!name) {
            PyErr_Clear();
            return false;
        }
        if (!name.is_none()) return false;
    }
    return true;
}

} // namespace

bool drawing_is_the_modules_own(const Ctx& c, const DrawingCall& call) {
    const OwnDrawingSnapshot* s = c.s.own_drawing;
    // No records: nothing to draw while the copy is made, so no gain.
    PyObject* records = call.records.ptr();
    if ((PyList_CheckExact(records) || PyTuple_CheckExact(records)) && Py_SIZE(records) == 0) return false;
    if (!s || !s->complete || !no_tracing(*s)) return false;
    // Switches are read for their truth only: exact bools, ints or None.
    for (handle h : call.switches) {
        PyObject* v = h.ptr();
        if (v != Py_None && !PyBool_Check(v) && !PyLong_CheckExact(v)) return false;
    }
    if (call.trace_len_limit &&
        !(PyLong_CheckExact(call.trace_len_limit.ptr()) && plain_number(call.trace_len_limit.ptr())))
        return false;
    if (call.ref_pos && !plain_numbers(call.ref_pos.ptr(), 2)) return false;
    // Every name the drawing looks up, in the module, its siblings, their
    // classes and the libraries, still the object the import found.
    for (const Namespace& n : s->namespaces)
        if (!n.unchanged()) return false;
    // The record keys as KEY holds them now (exact strings, as bound at import).
    PyObject* keys = entry(c.globals, c.name(Name::KEY));
    if (!keys || !PyType_Check(keys)) return false;
    PyObject* key_dict = reinterpret_cast<PyTypeObject*>(keys)->tp_dict;
    PyObject* tlwh = key_dict ? entry(key_dict, c.name(Name::TLWH)) : nullptr;
    PyObject* trace = key_dict ? entry(key_dict, c.name(Name::TRACE)) : nullptr;
    if (!tlwh || !trace || !PyUnicode_CheckExact(tlwh) || !PyUnicode_CheckExact(trace)) return false;
    bool labelled = false;
    if (!plain_records(call.records.ptr(), tlwh, trace, labelled)) return false;
    return plain_renderer(*s, call.self.ptr(), labelled && call.show_label.ptr() != Py_False);
}

} // namespace viz
