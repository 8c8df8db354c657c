// A native function that behaves like a Python function.
//
// Binding follows Python's rules for positional-or-keyword parameters (with
// the interpreter's TypeError messages), `__get__` makes bound methods, and
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__defaults__`,
// `__globals__`, `__dict__` and a lazily built `__signature__` are what
// `inspect` and callers expect. Calls arrive through vectorcall.
#pragma once

#include "py.hpp"

#include <initializer_list>

namespace viz {

// The body of a function: receives every parameter bound (borrowed
// references, in declaration order, `self` first for methods) and returns
// the result or throws nb::python_error.
using Body = object (*)(PyObject* const* args);

struct FunctionSpec {
    const char* name;
    const char* qualname;
    std::initializer_list<const char*> params;
    Body body;
};

// Makes the function; `defaults` is the tuple of defaults of its last
// parameters (as `__defaults__`), `module_name` its `__module__`.
object make_function(const FunctionSpec& definition, handle defaults, handle module_name, handle globals);

// Readies the function type; called once per import.
void init_function_type();
// Drops the module's hold on the function type after a failed import, so
// that nothing of the failed module outlives it.
void release_function_type();

} // namespace viz
