// CPython API that changed across the interpreters the package supports
// (3.10 and later), behind one spelling for all of them.
#pragma once

#include <Python.h>

namespace viz {

// What weak reference `ref` refers to, as a new reference; nullptr when its
// object is gone. PyWeakref_GetObject (a borrowed reference) is deprecated
// from 3.13, whose PyWeakref_GetRef returns a strong one.
inline PyObject* weakref_target(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) { // not a weak reference
        PyErr_Clear();
        return nullptr;
    }
    return target;
#else
    PyObject* target = PyWeakref_GetObject(ref);
    if (!target) {
        PyErr_Clear();
        return nullptr;
    }
    return target == Py_None ? nullptr : Py_NewRef(target);
#endif
}

// Whether weak reference `ref` still refers to `obj` (which the caller holds).
inline bool weakref_refers_to(PyObject* ref, PyObject* obj) {
    PyObject* target = weakref_target(ref);
    Py_XDECREF(target); // `obj` is held, so this never frees it
    return target != nullptr && target == obj;
}

// Whether the object of weak reference `ref` is gone.
inline bool weakref_dead(PyObject* ref) {
    PyObject* target = weakref_target(ref);
    Py_XDECREF(target);
    return target == nullptr;
}

} // namespace viz
