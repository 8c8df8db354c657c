/*
 * Implements a Python callable type whose instances run a C++ body with all parameters already
 * bound. make_function fills an instance from a FunctionDef, and the type it uses must first be
 * made by init_function_type. A call enters function_vectorcall, which sorts positional arguments,
 * keywords and defaults into one slot per parameter, then goes through invoke, which finds the
 * module's state through the function's type and turns C++ exceptions into Python errors. The
 * garbage collector may clear an instance while it is still reachable, so the calls, getters and
 * signature code all allow for missing defaults and globals.
 */
#include "callable.hpp"

#include <structmember.h>

#include <array>
#include <exception>
#include <new>

namespace viz {
namespace {

// Sizes the stack arrays in function_vectorcall; make_function refuses longer parameter lists, so
// indexing them by parameter needs no further check.
constexpr Py_ssize_t kMaxParams = 16;

// The object pointers are owned references. Those in collected_references can become NULL before
// deallocation; name, qualname, module and params last until function_dealloc, so error messages
// can still use qualname on a cleared function.
struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* name;     // str
    PyObject* qualname; // str
    PyObject* module;   // str
    PyObject* params;   // tuple of interned str
    PyObject* defaults; // tuple, defaults of the last len(defaults) parameters; NULL once cleared
    PyObject* globals;  // dict; NULL once cleared
    PyObject* dict;     // instance attributes, made on demand
    PyObject* weakrefs;
    PyObject* signature; // inspect.Signature, made on first use
    Body body;
    Py_ssize_t nparams;
    Py_ssize_t nrequired; // all of them once the defaults are cleared
};

// The state of the module whose function type made `f`, or NULL with an
// error set when the module has been torn down.
State* module_state(Function* f) {
    // The module's state block holds a pointer to State, not the State itself, hence the second
    // dereference.
    void* slot = PyType_GetModuleState(Py_TYPE(f));
    State* s = slot ? *static_cast<State**>(slot) : nullptr;
    if (s && s->ready && f->globals) return s;
    // A failed state lookup may have left its own error behind; it is dropped so that callers see
    // only the RuntimeError.
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "%U() was called after its module was torn down", f->qualname);
    return nullptr;
}

// Runs the body; C++ exceptions end here and become Python ones.
PyObject* invoke(Function* f, PyObject* const* slots) {
    State* s = module_state(f);
    if (!s) return nullptr;
    // On failure the RecursionError is already set and the depth was not raised, so returning here
    // must skip Py_LeaveRecursiveCall. Past this point every path, caught exceptions included, has
    // to reach that call.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = nullptr;
    try {
        // The globals stay alive for the call, whatever the call does to f.
        object globals = borrow(f->globals);
        Ctx c{*s, globals.ptr()};
        // Ownership of the result passes to the caller. If the body throws, result stays NULL,
        // which the calling convention requires whenever an error is set.
        result = f->body(c, slots).release().ptr();
    } catch (nb::python_error& e) { e.restore(); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) { PyErr_SetString(PyExc_SystemError, e.what()); } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    Py_LeaveRecursiveCall();
    return result;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter words it.
object quoted_names(const Function* f, const Py_ssize_t* idx, Py_ssize_t n) {
    object out = own(PyUnicode_FromString(""));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* sep = "";
        if (i > 0) sep = (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        object part = own(PyUnicode_FromFormat("%s'%U'", sep, PyTuple_GET_ITEM(f->params, idx[i])));
        out = own(PyUnicode_Concat(out.ptr(), part.ptr()));
    }
    return out;
}

// Returns NULL in all cases so that the caller can return it directly. With 1 required of 3
// parameters and 4 arguments given, the text reads "takes from 1 to 3 positional arguments but 4
// were given".
PyObject* too_many_positional(const Function* f, Py_ssize_t given) {
    Py_ssize_t lo = f->nrequired, hi = f->nparams;
    object takes =
        lo == hi ? own(PyUnicode_FromFormat("%zd", hi)) : own(PyUnicode_FromFormat("from %zd to %zd", lo, hi));
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, takes.ptr(),
                 hi == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return nullptr;
}

// Returns the parameter's index, -1 when no parameter has that name, or -2 with an error set.
// Callers must tell the two negatives apart, since -1 sets no error.
Py_ssize_t param_index(const Function* f, PyObject* key) {
    // Parameter names are interned, as keyword names written in source usually are, so comparing
    // pointers settles most lookups. Names built at run time fall through to the comparison by
    // value.
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (PyTuple_GET_ITEM(f->params, i) == key) return i;
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        return -2;
    }
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), key);
        if (eq == 0) return i;
        // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error
        // indicator separates them.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Slots hold borrowed references, kept alive by the caller's argument array or by the local hold
// on defaults. NULL in a slot means the parameter is not bound yet.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // With every parameter given by position, the caller's array already has the layout the body
    // expects and is passed on without copying.
    if (nargs == f->nparams && nkw == 0) return invoke(f, args);

    // The interpreter's order: keywords first (unexpected or duplicate),
    // then the count of positional arguments, then what is missing.
    PyObject* slots[kMaxParams] = {};
    // Capped so that surplus arguments cannot run past slots; the surplus itself is reported only
    // after the keywords have been checked.
    Py_ssize_t npos = nargs < f->nparams ? nargs : f->nparams;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t i = param_index(f, key);
        if (i == -2) return nullptr;
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            return nullptr;
        }
        if (slots[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return nullptr;
        }
        // Keyword values follow the positional ones in args: with 2 positional arguments, the
        // first keyword's value is args[2].
        slots[i] = args[nargs + j];
    }
    if (nargs > f->nparams) return too_many_positional(f, nargs);
    Py_ssize_t missing[kMaxParams];
    Py_ssize_t nmissing = 0;
    for (Py_ssize_t i = 0; i < f->nrequired; ++i)
        if (!slots[i]) missing[nmissing++] = i;
    if (nmissing) {
        try {
            object list = quoted_names(f, missing, nmissing);
            PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, nmissing,
                         nmissing == 1 ? "" : "s", list.ptr());
        } catch (nb::python_error& e) { e.restore(); }
        return nullptr;
    }
    // The defaults stay alive for the call, whatever the call does to f.
    object defaults = nb::borrow(f->defaults);
    // Defaults belong to the last parameters: with 5 parameters and 3 required, parameter 4 takes
    // defaults[1]. On a cleared function nrequired equals nparams, so the loop does not run and
    // the NULL tuple is never indexed.
    for (Py_ssize_t i = f->nrequired; i < f->nparams; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults.ptr(), i - f->nrequired);
    return invoke(f, slots);
}

// Access through the class yields the function itself; access through an instance yields a bound
// method that passes the instance as first argument.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname, self);
}

// The references of `f` that may take part in a cycle: what the collector
// visits and clears.
std::array<PyObject**, 4> collected_references(Function* f) {
    // Traverse and clear share this list so that they cannot disagree. A new field that can refer
    // back to the function belongs here.
    return {&f->defaults, &f->globals, &f->dict, &f->signature};
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, so the collector must see it to
    // find cycles that run through the type.
    Py_VISIT(Py_TYPE(self));
    for (PyObject** ref : collected_references(reinterpret_cast<Function*>(self))) Py_VISIT(*ref);
    return 0;
}

// A cleared function has no defaults (every parameter is then required, as
// for a Python function without them) and no globals (calls then raise).
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    // Set before anything is released: dropping a reference can run Python code that calls this
    // function again, and it must not then look for defaults that are gone.
    f->nrequired = f->nparams;
    for (PyObject** ref : collected_references(f)) Py_CLEAR(*ref);
    return 0;
}

// Untracking comes first so that the collector never sees a half-dismantled object, and weak
// references are cleared while the fields are intact. The type is released last because tp_free is
// read from it and self is gone by then.
void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->params);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    // A function without defaults stores an empty tuple but reports None, as Python functions do.
    if (!f->defaults || f->nrequired == f->nparams) Py_RETURN_NONE;
    return Py_NewRef(f->defaults);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_globals(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (!f->globals) Py_RETURN_NONE;
    return Py_NewRef(f->globals);
}

// inspect.Signature with every parameter positional-or-keyword.
object build_signature(const Function* f) {
    // The defaults as they are now, kept alive while Python code runs below.
    object defaults = nb::borrow(f->defaults);
    // Taken together with the held tuple, before the import below can run code that clears the
    // function; the count and the tuple therefore stay consistent.
    Py_ssize_t nrequired = defaults ? f->nrequired : f->nparams;
    object inspect = own(PyImport_ImportModule("inspect"));
    object parameter = own(PyObject_GetAttrString(inspect.ptr(), "Parameter"));
    object kind = own(PyObject_GetAttrString(parameter.ptr(), "POSITIONAL_OR_KEYWORD"));
    object default_name = own(PyUnicode_InternFromString("default"));
    object params = own(PyList_New(0));
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        handle name = PyTuple_GET_ITEM(f->params, i);
        object p;
        if (i < nrequired) {
            p = call(parameter, {name, kind});
        } else {
            // Names the last value of the vectorcall array as a keyword, making the call
            // Parameter(name, kind, default=value).
            object kwnames = tuple_of({default_name});
            p = call(parameter, {name, kind, handle(PyTuple_GET_ITEM(defaults.ptr(), i - nrequired))}, kwnames.ptr());
        }
        check(PyList_Append(params.ptr(), p.ptr()));
    }
    object signature_type = own(PyObject_GetAttrString(inspect.ptr(), "Signature"));
    return call(signature_type, {params});
}

// The signature is kept after the first success. A failed build stores nothing, so the next access
// tries again.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (!f->signature) {
        try {
            f->signature = build_signature(f).release().ptr();
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

// `__module__` is answered here rather than by a member descriptor, which
// would hide the type's own `__module__` string.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return Py_NewRef(reinterpret_cast<Function*>(self)->module);
    return PyObject_GenericGetAttr(self, name);
}

// Pickle takes a returned string as the name of a global, so attributes and defaults are not
// saved; loading gives whatever that name then refers to.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a Python function: its qualified name in its module.
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

// The three offset entries are read by Python when it creates the type, to locate the vectorcall
// pointer, the attribute dict and the weak reference list inside each instance.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyVectorcall_Call sends calls made with a tuple and dict through the same vectorcall pointer, so
// binding has a single implementation. is_own_function also checks for this exact slot.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter pass self directly without building a bound
// method. Instantiation from Python is disallowed because only make_function fills the fields.
// Without the base type flag there are no subclasses, so an instance's type is the one tied to the
// module, as module_state needs.
PyType_Spec function_spec = {
    "lumra_sdk.visualize.viz_object.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

} // namespace

// Passing the module ties the type to it, which is what lets PyType_GetModuleState work. The State
// receives an owned reference as a raw pointer.
void init_function_type(State& s, handle module) {
    s.function_type = own(PyType_FromModuleAndSpec(module.ptr(), &function_spec, nullptr)).release().ptr();
}

object make_function(const State& s, const FunctionDef& definition, handle defaults, handle module_name,
                     handle globals) {
    auto nparams = static_cast<Py_ssize_t>(definition.nparams);
    Py_ssize_t ndefaults = PyTuple_GET_SIZE(defaults.ptr());
    // Besides protecting the fixed arrays, this keeps nrequired from going negative: 2 parameters
    // with 3 defaults would give -1.
    if (nparams > kMaxParams || ndefaults > nparams) {
        PyErr_SetString(PyExc_SystemError, "bad native function table");
        raise_current();
    }
    object params = own(PyTuple_New(nparams));
    for (Py_ssize_t i = 0; i < nparams; ++i)
        PyTuple_SET_ITEM(params.ptr(), i, own(PyUnicode_InternFromString(definition.params[i].name)).release().ptr());
    object name = own(PyUnicode_InternFromString(definition.name));
    object qualname = own(PyUnicode_InternFromString(definition.qualname));

    // The steps that can fail come before this allocation, so a partly filled instance never has
    // to be destroyed. The memory's fields are not zeroed, so each one must be assigned below.
    auto* f = PyObject_GC_New(Function, reinterpret_cast<PyTypeObject*>(s.function_type));
    if (!f) raise_current(); // (the new instance already holds a reference to its heap type)
    f->vectorcall = function_vectorcall;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module_name.inc_ref().ptr();
    f->params = params.release().ptr();
    f->defaults = defaults.inc_ref().ptr();
    f->globals = globals.inc_ref().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->signature = nullptr;
    f->body = definition.body;
    f->nparams = nparams;
    f->nrequired = nparams - ndefaults;
    // Tracked only now, since the collector may traverse the object from here on and would follow
    // unset pointers.
    PyObject_GC_Track(f);
    return nb::steal(reinterpret_cast<PyObject*>(f));
}

// Sets no error on a mismatch. The type must match before the cast to Function is valid, and the
// body and vectorcall pointers must match too. Globals must still be present, because a cleared
// function raises instead of running its body.
bool is_own_function(const State& s, handle f, Body body) {
    PyTypeObject* type = Py_TYPE(f.ptr());
    if (reinterpret_cast<PyObject*>(type) != s.function_type || type->tp_call != PyVectorcall_Call ||
        !PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL))
        return false;
    auto* function = reinterpret_cast<Function*>(f.ptr());
    return function->body == body && function->vectorcall == function_vectorcall && function->globals;
}

} // namespace viz
