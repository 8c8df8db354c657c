// A native function that behaves like a Python function.
//
// Binding follows Python's rules for positional-or-keyword parameters (with
// the interpreter's TypeError messages), `__get__` makes bound methods, and
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__defaults__`,
// `__globals__`, `__dict__` and a lazily built `__signature__` are what
// `inspect` and callers expect. Calls arrive through vectorcall. Each import
// of the module makes its own function type (a heap type tied to that
// module), through which a function finds the module's state.
#pragma once

#include "signatures.hpp"
#include "state.hpp"

namespace viz {

// The body of a function: receives its module's context and every
// parameter bound (borrowed references, in declaration order, `self` first
// for methods) and returns the result or throws nb::python_error.
using Body = object (*)(const Ctx& c, PyObject* const* args);

struct FunctionDef {
    const char* name;
    const char* qualname;
    const Param* params;
    size_t nparams;
    Body body;
};

template <class Sig> constexpr FunctionDef function_def(Body body) {
    return {Sig::name, Sig::qualname, Sig::params, Sig::I::count, body};
}

// Makes this import's function type; `module` owns it through its state.
void init_function_type(State& s, handle module);

// Makes a function of the module's function type; `defaults` is the tuple
// of defaults of its last parameters (as `__defaults__`), `module_name` its
// `__module__`, `globals` its `__globals__`.
object make_function(const State& s, const FunctionDef& definition, handle defaults, handle module_name,
                     handle globals);

// True when `f` is one of this import's functions running `body`, called as
// the import made it (its type's call slot untouched): calling it runs
// exactly `body` on the arguments.
bool is_own_function(const State& s, handle f, Body body);

} // namespace viz
