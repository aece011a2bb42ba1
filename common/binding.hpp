// Argument binding for module functions that take their parameters by position or
// by name. All parameters are required; none has a default; nothing extra is taken.
#pragma once

#include "py.hpp"

namespace tv {

struct Signature {
    const char* name;           // the function's name, used in every message
    const char* const* params;  // parameter names, in order
    Py_ssize_t count;           // number of parameters
    PyObject** interned;        // filled at load: the parameter names as interned strings
};

// Makes the interned parameter names of a signature; called once while loading.
void prepare_signature(Signature& sig);

// Binds `args` (a tuple) and `kwargs` (a dict or NULL) to the parameters of `sig`.
// On success `out[0..count-1]` hold borrowed references that live as long as the
// call's arguments. On failure a TypeError is set and PyErrOccurred is thrown.
void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tv

// The function-table entry of a module function `fn` that takes its parameters by
// position or by name, implemented by `py_fn`.
#define TV_KEYWORDS(fn)                                                                  \
    {#fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_##fn)),      \
     METH_VARARGS | METH_KEYWORDS, nullptr}
