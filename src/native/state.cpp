/*
 * Builds, traverses and empties the state that one import owns, and resolves module-level names
 * for the native bodies. init_state fills arrays of owned references, which Ctx then reads by enum
 * value when a call site needs a name, constant or keyword tuple. It expects a fresh state, since
 * slots are overwritten without releasing what they held; State::clear gives the references back.
 */
#include "state.hpp"

#include "own_drawing.hpp"

namespace viz {

namespace {

PyObject* intern(const char* s) { return own(PyUnicode_InternFromString(s)).release().ptr(); }

// The tuple lands in the slot that call_site reads through S::site. PyTuple_SET_ITEM steals the
// reference intern returns, so nothing is released here.
template <class S> void make_kwnames(State& s) {
    object t = own(PyTuple_New(static_cast<Py_ssize_t>(S::keywords)));
    for (size_t i = 0; i < S::keywords; ++i)
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), intern(S::keyword(i)));
    s.kwnames[static_cast<size_t>(S::site)] = t.release().ptr();
}

void set(State& s, Const c, PyObject* value) { s.consts[static_cast<size_t>(c)] = value; }

} // namespace

void init_state(State& s) {
    size_t i = 0;
// Slots fill in list order, so VIZ_NAMES must follow the values of Name. "new" is stored
// separately because stringizing new_ would keep the underscore.
#define VIZ_INTERN(x) s.names[i++] = intern(#x);
    VIZ_NAMES(VIZ_INTERN)
#undef VIZ_INTERN
    s.names[static_cast<size_t>(Name::new_)] = intern("new");

    set(s, Const::zero, own(PyLong_FromLong(0)).release().ptr());
    set(s, Const::one, own(PyLong_FromLong(1)).release().ptr());
    set(s, Const::two, own(PyLong_FromLong(2)).release().ptr());
    set(s, Const::three, own(PyLong_FromLong(3)).release().ptr());
    set(s, Const::minus_one, own(PyLong_FromLong(-1)).release().ptr());
    set(s, Const::five, own(PyLong_FromLong(5)).release().ptr());
    set(s, Const::ten, own(PyLong_FromLong(10)).release().ptr());
    set(s, Const::fifteen, own(PyLong_FromLong(15)).release().ptr());
    set(s, Const::float_one, own(PyFloat_FromDouble(1.0)).release().ptr());
    set(s, Const::empty_str, intern(""));
    set(s, Const::space, intern(" "));
    set(s, Const::tid_prefix, intern("tid "));
    set(s, Const::fmt_2f, intern(".2f"));
    set(s, Const::rgba, intern("RGBA"));
    set(s, Const::raw, intern("raw"));
    {
        // The slice is [2:], which turns "abcd" into "cd".
        object two = own(PyLong_FromLong(2));
        set(s, Const::head2, own(PySlice_New(Py_None, two.ptr(), Py_None)).release().ptr());
        object c255 = own(PyLong_FromLong(255));
        object zero = own(PyLong_FromLong(0));
        set(s, Const::transparent_white, tuple_of({c255, c255, c255, zero}).release().ptr());
        object half = own(PyFloat_FromDouble(0.5));
        set(s, Const::ref_pos, tuple_of({half, half}).release().ptr());
    }

    make_kwnames<FontSizeCall>(s);
    make_kwnames<PaletteIdCall>(s);
    make_kwnames<PutTextCall>(s);
    make_kwnames<ShapeCall>(s);
    make_kwnames<LineCall>(s);
    make_kwnames<MarkerCall>(s);
    make_kwnames<PointMarkerCall>(s);
    make_kwnames<TraceLineCall>(s);
    make_kwnames<TraceToPtsCall>(s);
    make_kwnames<DetectionsLayerCall>(s);
    make_kwnames<TracksLayerCall>(s);
    // Set last, so ready is true only once every table above is filled.
    s.ready = true;
}

int State::traverse(visitproc visit, void* arg) {
    // Py_VISIT returns from this function as soon as a visit gives nonzero. Names, constants and
    // keyword tuples hold only strings, numbers and None, which cannot form cycles.
    Py_VISIT(function_type);
    for (PyObject* o : bound) Py_VISIT(o);
    return traverse_own_drawing(own_drawing, visit, arg);
}

void State::clear() {
    // The flags drop first because releasing an object can run other code, which must not find the
    // state marked ready.
    ready = false;
    bindings_set = false;
    for (PyObject*& o : names) Py_CLEAR(o);
    for (PyObject*& o : consts) Py_CLEAR(o);
    for (PyObject*& o : kwnames) Py_CLEAR(o);
    for (PyObject*& o : bound) Py_CLEAR(o);
    Py_CLEAR(function_type);
    free_own_drawing(own_drawing);
    pool.clear();
}

object Ctx::global(Name n) const {
    PyObject* key = name(n);
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (!v) {
        // Null means either a missing key or a failed lookup; only a missing key moves on to the
        // builtins.
        if (PyErr_Occurred()) raise_current();
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            raise_current();
        }
    }
    return borrow(v);
}

namespace detail {
void missing_keyword_value() {
    PyErr_SetString(PyExc_SystemError, "a native keyword call was made with a value missing");
    raise_current();
}
} // namespace detail

} // namespace viz
