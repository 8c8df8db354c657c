// Loading of lumra_sdk.visualize.viz_object: the imports, the namespace in its
// order, BorderType, trace_to_pts and VizObjectDraw with its import-time
// defaults. Each import is a module of its own (multi-phase initialisation)
// with its own state (state.hpp); a failure anywhere ends loading with the
// exception unchanged, and the half-built module goes with its state.
#include "callable.hpp"
#include "drawing.hpp"
#include "signatures.hpp"
#include "state.hpp"

#include <exception>
#include <new>

namespace viz {

namespace {

// The dict takes its own reference to the value, so a temporary object may be passed and released
// straight after the call.
void bind(const Ctx& c, Name name, handle value) { check(PyDict_SetItem(c.globals, c.name(name), value.ptr())); }

// `from package import name`, with the interpreter's ImportError when the
// module exists but the name does not.
object import_from(handle module, PyObject* name) {
    PyObject* v = PyObject_GetAttr(module.ptr(), name);
    if (v) return nb::steal(v);
    // Just an AttributeError means that the name is absent. An error of another kind, such as one
    // raised inside a module's own `__getattr__`, goes on to the importer as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    object pkgname = nb::steal(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!pkgname || !PyUnicode_Check(pkgname.ptr())) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%U'", name);
        raise_current();
    }
    // A submodule that is already imported counts, as in `from ... import`.
    object fullname = own(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), name));
    // A null result has two meanings here: not imported, with no exception set, or a failed
    // lookup, with one set. The PyErr_Occurred test below tells them apart.
    PyObject* sub = PyImport_GetModule(fullname.ptr());
    if (sub) return nb::steal(sub);
    if (PyErr_Occurred()) raise_current();
    // PyModule_GetFilenameObject raises when the module has no `__file__`. That error is cleared,
    // and the null path then selects the "unknown location" message.
    object path = nb::steal(PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr);
    if (!path) PyErr_Clear();
    object msg =
        path ? own(PyUnicode_FromFormat("cannot import name '%U' from '%U' (%U)", name, pkgname.ptr(), path.ptr()))
             : own(PyUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)", name, pkgname.ptr()));
    PyErr_SetImportError(msg.ptr(), pkgname.ptr(), path ? path.ptr() : nullptr);
    raise_current();
}

// Level 0 makes the import absolute. Without a fromlist a dotted name would give its top-level
// package, so a null one suits plain names such as "cv2"; with KEY in the fromlist,
// "lumra_sdk.constants" gives the submodule itself.
object import_module(const Ctx& c, const char* name, PyObject* fromlist = nullptr) {
    object modname = own(PyUnicode_FromString(name));
    return own(PyImport_ImportModuleLevelObject(modname.ptr(), c.globals, nullptr, fromlist, 0));
}

// `from module import a, b, ...`: each name is bound as soon as it is
// imported, as the interpreter does.
void from_import(const Ctx& c, const char* module, std::initializer_list<Name> items) {
    object fromlist = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each slot is handed a new one and the state keeps
    // its own.
    for (Name name : items) PyTuple_SET_ITEM(fromlist.ptr(), i++, borrow(c.name(name)).release().ptr());
    object imported = import_module(c, module, fromlist.ptr());
    for (Name name : items) bind(c, name, import_from(imported, c.name(name)));
}

// Does what a class statement without bases does, by calling `type(name, (), ns)`. `__module__` is
// put in the namespace first, because `type` would otherwise take it from whichever Python frame
// is running the import.
object make_class(const Ctx& c, const char* name, handle module_name,
                  std::initializer_list<std::pair<Name, handle>> members) {
    object ns = own(PyDict_New());
    check(PyDict_SetItem(ns.ptr(), c.name(Name::__module__), module_name.ptr()));
    object qualname = own(PyUnicode_FromString(name));
    check(PyDict_SetItem(ns.ptr(), c.name(Name::__qualname__), qualname.ptr()));
    for (auto& [key, value] : members) check(PyDict_SetItem(ns.ptr(), c.name(key), value.ptr()));
    object bases = own(PyTuple_New(0));
    return call(handle(reinterpret_cast<PyObject*>(&PyType_Type)), {qualname, bases, ns});
}

// A function's defaults from its signature table, each import-time default
// read as the function is made, in parameter order.
template <class Sig> object defaults_of(const Ctx& c) {
    object list = own(PyList_New(0));
    for (const Param& p : Sig::params) {
        object value;
        switch (p.value.kind) {
        // This `continue` belongs to the loop, not the switch: a required parameter adds nothing
        // to the list. One required parameter followed by defaults of None and 3 gives `(None,
        // 3)`.
        case Default::required: continue;
        case Default::true_: value = borrow(Py_True); break;
        case Default::false_: value = borrow(Py_False); break;
        case Default::none: value = borrow(Py_None); break;
        case Default::integer: value = own(PyLong_FromLong(p.value.number)); break;
        case Default::empty_str: value = borrow(c.k(Const::empty_str).ptr()); break;
        case Default::ref_pos: value = borrow(c.k(Const::ref_pos).ptr()); break;
        // The value is fixed at this point: rebinding the attribute on `utils` later leaves the
        // stored default as it was. `utils` must already be in the module's globals.
        case Default::utils_attr: value = c.global_attr(Name::utils, p.value.attr); break;
        case Default::border_type_attr: value = c.global_attr(Name::BorderType, p.value.attr); break;
        }
        check(PyList_Append(list.ptr(), value.ptr()));
    }
    return own(PyList_AsTuple(list.ptr()));
}

// The defaults tuple records values without their positions, so it can be matched to parameters
// only from the end. Required, default, required yields false, and `function` then stops the
// build.
template <class Sig> constexpr bool required_first() {
    bool seen_default = false;
    for (const Param& p : Sig::params) {
        if (p.value.kind != Default::required)
            seen_default = true;
        else if (seen_default)
            return false;
    }
    return true;
}

template <class Sig> object function(const Ctx& c, Body body, handle module_name) {
    static_assert(required_first<Sig>(), "parameters with defaults come last");
    object defaults = defaults_of<Sig>(c);
    return make_function(c.s, function_def<Sig>(body), defaults, module_name, c.globals);
}

// The order of steps matters: the state is filled before names are looked up through it, libraries
// are bound before defaults read them, and the classes come after what their parts use.
void load(State& s, handle module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        // NumPy and OpenCV, which this module binds, support only the main
        // interpreter.
        PyErr_SetString(PyExc_ImportError, "lumra_sdk.visualize.viz_object cannot be imported in a subinterpreter; "
                                           "import it in the main interpreter");
        raise_current();
    }
    init_state(s);
    init_function_type(s, module);
    Ctx c{s, PyModule_GetDict(module.ptr())}; // borrowed: the module owns its dict
    // Read from the module itself, so functions and classes report the name under which it was
    // really imported.
    object module_name = c.attr(module, Name::__name__);

    // 1. Libraries and sibling services, in order.
    bind(c, Name::cv2, import_module(c, "cv2"));
    bind(c, Name::np, import_module(c, "numpy"));
    from_import(c, "PIL", {Name::ImageDraw, Name::Image});
    from_import(c, "lumra_sdk.constants", {Name::KEY});
    from_import(c, "lumra_sdk.visualize.palette", {Name::get_rgba_color_with_palette_id, Name::get_rgba_color});
    from_import(c, "lumra_sdk.visualize", {Name::utils});

    // 2. trace_to_pts
    bind(c, Name::trace_to_pts, function<TraceToPts>(c, trace_to_pts, module_name));

    // 3. BorderType
    {
        // The members are plain strings, and `is_border` compares with `==`, so a caller may pass
        // "circle" in place of `BorderType.CIRCLE`. The text for RECT is "rectangle", not "rect".
        object circle = own(PyUnicode_InternFromString("circle"));
        object rect = own(PyUnicode_InternFromString("rectangle"));
        object bbox = own(PyUnicode_InternFromString("bbox"));
        object point = own(PyUnicode_InternFromString("point"));
        // Must precede the methods below, since a default of kind border_type_attr is looked up on
        // the BorderType bound here.
        bind(c, Name::BorderType,
             make_class(c, "BorderType", module_name,
                        {{Name::CIRCLE, circle}, {Name::RECT, rect}, {Name::BBOX, bbox}, {Name::POINT, point}}));
    }

    // 4. VizObjectDraw: methods in order, each reading its import-time
    //    defaults as it is made.
    object init = function<RendererInit>(c, renderer_init, module_name);
    object rect = function<RepresentRect>(c, represent_rect, module_name);
    object circle = function<RepresentCircle>(c, represent_circle, module_name);
    object point = function<RepresentPoint>(c, represent_point, module_name);
    object trace_line = function<DrawTraceLine>(c, draw_trace_line, module_name);
    object objects = function<DrawObjects>(c, draw_objects, module_name);
    object detections = function<DrawDetections>(c, draw_detections, module_name);
    object tracks = function<DrawTracks>(c, draw_tracks, module_name);
    object renderer = make_class(c, "VizObjectDraw", module_name,
                                 {{Name::__init__, init},
                                  {Name::represent_rect, rect},
                                  {Name::represent_circle, circle},
                                  {Name::represent_point, point},
                                  {Name::draw_trace_line, trace_line},
                                  {Name::draw_objects, objects},
                                  {Name::draw_detections, detections},
                                  {Name::draw_tracks, tracks}});
    bind(c, Name::VizObjectDraw, renderer);

    // Comes last, once the imported names are in place. `pixel_box` skips NumPy only while
    // `np.array` is still the function recorded at import.
    capture_bindings(c);
}

// The interpreter allocates and zeroes just a pointer for each module. It stays null until
// `module_exec` makes the State, a C++ object that needs its constructor run.
State** state_slot(PyObject* module) { return static_cast<State**>(PyModule_GetState(module)); }

// C++ exceptions must not cross into the interpreter, so each handler turns one into a Python
// exception and -1 is returned. After a failed load the State stays in its slot for `module_free`
// to delete.
int module_exec(PyObject* module) {
    State** slot = state_slot(module);
    if (!slot) return -1;
    try {
        *slot = new State();
        load(**slot, module);
        return 0;
    } catch (nb::python_error& e) { e.restore(); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) { PyErr_SetString(PyExc_SystemError, e.what()); }
    return -1;
}

// The collector may visit the module before `module_exec` has run, hence the test for a null
// State.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    State** slot = state_slot(module);
    return slot && *slot ? (*slot)->traverse(visit, arg) : 0;
}

// Drops the references so that cycles through the module can be collected, but keeps the State
// allocated.
int module_clear(PyObject* module) {
    State** slot = state_slot(module);
    if (slot && *slot) (*slot)->clear();
    return 0;
}

// May follow `module_clear`, so `clear()` has to tolerate a second run on the same State.
void module_free(void* module) {
    State** slot = state_slot(static_cast<PyObject*>(module));
    if (!slot || !*slot) return;
    (*slot)->clear();
    delete *slot;
    *slot = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// Static because the interpreter keeps using it after the init function returns. It is shared by
// every import, so per-module data belongs in the State.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "viz_object",
    nullptr, // no docstring
    sizeof(State*),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

} // namespace
} // namespace viz

// Returns the definition, not a module: the interpreter creates the module and then runs
// `module_exec`. The suffix after `PyInit_` must match the last part of the import name.
extern "C" PyMODINIT_FUNC PyInit_viz_object() { return PyModuleDef_Init(&viz::module_def); }
