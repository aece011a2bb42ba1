// The module namespace. Every name the functions use (host modules, standard
// modules, the module's own functions) is looked up here at the moment of use,
// so that a name replaced in the module takes effect at the next use.
#pragma once

#include "names.hpp"

namespace tv::ns {

void set_module(PyObject* module);
PyObject* dict();

// The current binding of `name`: the module's global, else the built-in,
// else NameError, as a name in a module's code is resolved. An owning reference:
// a call through it survives the call rebinding the name.
Ref lookup(PyObject* name);

// `module_name.attribute`, both resolved now.
Ref attribute(PyObject* module_name, PyObject* attribute);

// `time.sleep(seconds)` through the namespace's `time`.
void sleep(PyObject* seconds);
inline void sleep(double seconds) { sleep(new_float(seconds).get()); }
// `time.time()` through the namespace's `time`.
Ref clock();

}  // namespace tv::ns
