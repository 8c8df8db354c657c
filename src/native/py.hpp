// Small helpers over the CPython API with Python's own semantics.
//
// Code that runs inside a call holds every reference in an nb::object
// (owned) or nb::handle (borrowed). References that outlive a call are raw
// PyObject* fields of objects whose lifetime CPython manages, each released
// by its owner's clear or dealloc: the module state (state.hpp, through the
// module's m_clear and m_free), the native function objects (callable.cpp,
// tp_clear and tp_dealloc) and the overlay pool (in the module state). A
// failing CPython call throws nb::python_error, which carries the Python
// exception unchanged to the function boundary (see callable.cpp), where it
// is restored; destructors release every reference on the way.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace viz {

namespace nb = nanobind;
using nb::handle;
using nb::object;

[[noreturn]] inline void raise_current() { throw nb::python_error(); }

// Takes ownership of a new reference; nullptr means a Python error is set.
inline object own(PyObject* p) {
    if (!p) raise_current();
    return nb::steal(p);
}

inline object borrow(PyObject* p) { return nb::borrow(p); }

inline void check(int rc) {
    if (rc < 0) raise_current();
}

inline bool truth(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

inline object get_attr(handle o, PyObject* name) { return own(PyObject_GetAttr(o.ptr(), name)); }

// The value of an exact int (no subclass, no bool) that fits a long long;
// false, with no error set, for anything else.
inline bool exact_long_long(PyObject* v, long long& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}
inline void set_attr(handle o, PyObject* name, handle v) { check(PyObject_SetAttr(o.ptr(), name, v.ptr())); }
inline object get_item(handle o, handle key) { return own(PyObject_GetItem(o.ptr(), key.ptr())); }

inline object add(handle a, handle b) { return own(PyNumber_Add(a.ptr(), b.ptr())); }
inline object sub(handle a, handle b) { return own(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline object mul(handle a, handle b) { return own(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline object floordiv(handle a, handle b) { return own(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline object neg(handle a) { return own(PyNumber_Negative(a.ptr())); }
inline object to_int(handle a) { return own(PyNumber_Long(a.ptr())); } // int(a)

// `a OP b` followed by the truth test that an `if` applies to the result.
inline bool compare(handle a, handle b, int op) {
    object r = own(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return truth(r);
}

// `key in container`
inline bool contains(handle container, handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

inline object tuple2(handle a, handle b) {
    object t = own(PyTuple_New(2));
    PyTuple_SET_ITEM(t.ptr(), 0, a.inc_ref().ptr());
    PyTuple_SET_ITEM(t.ptr(), 1, b.inc_ref().ptr());
    return t;
}

inline object tuple_of(std::initializer_list<handle> items) {
    object t = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, h.inc_ref().ptr());
    return t;
}

inline object list_of(std::initializer_list<handle> items) {
    object l = own(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (handle h : items) PyList_SET_ITEM(l.ptr(), i++, h.inc_ref().ptr());
    return l;
}

// Most arguments any call of the module passes.
inline constexpr size_t kMaxCallArgs = 16;

// The handles as the PyObject* array that vectorcall takes.
struct ArgVector {
    PyObject* items[kMaxCallArgs];
    size_t count = 0;
    explicit ArgVector(std::initializer_list<handle> args) {
        if (args.size() > kMaxCallArgs) {
            PyErr_SetString(PyExc_SystemError, "too many arguments for a native call");
            raise_current();
        }
        for (handle h : args) items[count++] = h.ptr();
    }
};

inline size_t keyword_count(PyObject* kwnames) { return kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0; }

// f(*args[:len(args) - len(kwnames)], **dict(zip(kwnames, args[-len(kwnames):])))
inline object call(handle f, std::initializer_list<handle> args, PyObject* kwnames = nullptr) {
    ArgVector argv(args);
    return own(PyObject_Vectorcall(f.ptr(), argv.items, argv.count - keyword_count(kwnames), kwnames));
}

// self.name(...) with Python's method lookup (no bound method is made for
// plain functions), the receiver first in `args`.
inline object call_method(PyObject* name, std::initializer_list<handle> args, PyObject* kwnames = nullptr) {
    ArgVector argv(args);
    return own(PyObject_VectorcallMethod(name, argv.items, argv.count - keyword_count(kwnames), kwnames));
}

// Unpacking `a, b, ... = value` into exactly N names, with the interpreter's
// own errors for a wrong length or a value that cannot be iterated.
template <size_t N> void unpack(handle value, object (&out)[N]) {
    PyObject* v = value.ptr();
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && static_cast<size_t>(PySequence_Fast_GET_SIZE(v)) == N) {
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (size_t i = 0; i < N; ++i) out[i] = borrow(items[i]);
        return;
    }
    PyObject* it_raw = PyObject_GetIter(v);
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        raise_current();
    }
    object it = nb::steal(it_raw);
    for (size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) raise_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            raise_current();
        }
        out[i] = nb::steal(item);
    }
    object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        raise_current();
    }
    if (PyErr_Occurred()) raise_current();
}

} // namespace viz
