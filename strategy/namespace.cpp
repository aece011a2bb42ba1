#include "namespace.hpp"

#include "../common/frame.hpp"

namespace tv::ns {

namespace {
PyObject* module_dict = nullptr;
}

void set_module(PyObject* module) { module_dict = PyModule_GetDict(module); }

PyObject* dict() { return module_dict; }

Ref lookup(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(module_dict, name);
    if (value != nullptr) return Ref::owning(value);
    if (PyErr_Occurred()) throw PyErrOccurred{};
    return builtin(name);
}

Ref attribute(PyObject* module_name, PyObject* attr) { return getattr(lookup(module_name).get(), attr); }

void sleep(PyObject* seconds) {
    Ref fn = attribute(name::time, name::sleep);
    call(fn.get(), seconds);
}

Ref clock() {
    Ref fn = attribute(name::time, name::time);
    return call(fn.get());
}

}  // namespace tv::ns
