#include "binding.hpp"

namespace tv {

void prepare_signature(Signature& sig) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        sig.interned[i] = immortal(interned(sig.params[i]));
    }
}

namespace {

[[noreturn]] void count_error(const Signature& sig, Py_ssize_t reported) {
    // The message always reads "exactly N positional arguments": every function
    // bound here takes more than one parameter, so the plural "s" always applies.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, "exactly",
                 sig.count, "s", reported);
    throw PyErrOccurred{};
}

// Position of the parameter named `key`, or -1. Keys are compared as the keyword
// dictionary compares them: by string equality.
Py_ssize_t param_index(const Signature& sig, PyObject* key) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (key == sig.interned[i]) return i;
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        int eq = PyUnicode_Compare(key, sig.interned[i]);
        if (eq == -1 && PyErr_Occurred()) throw PyErrOccurred{};
        if (eq == 0) return i;
    }
    return -1;
}

// Reports the first keyword, in the dictionary's order, that filled no parameter
// from position `given` on.
[[noreturn]] void keyword_error(const Signature& sig, PyObject* kwargs, Py_ssize_t given) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            throw PyErrOccurred{};
        }
        Py_ssize_t index = param_index(sig, key);
        if (index >= given) continue;  // it filled a parameter
        if (index >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        }
        throw PyErrOccurred{};
    }
    // Called only when some keyword filled no parameter, and every such keyword is
    // reported above (the keys are strings, whose comparison runs no Python code).
    Py_UNREACHABLE();
}

}  // namespace

void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > sig.count) count_error(sig, given);
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);

    const bool has_keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    if (!has_keywords) {
        if (given < sig.count) count_error(sig, given);
        return;
    }
    // A missing parameter is reported before any problem with the keywords.
    Py_ssize_t filled_by_name = 0;
    for (Py_ssize_t i = given; i < sig.count; ++i) {
        PyObject* value = PyDict_GetItemWithError(kwargs, sig.interned[i]);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw PyErrOccurred{};
            count_error(sig, i);
        }
        out[i] = value;
        ++filled_by_name;
    }
    if (PyDict_GET_SIZE(kwargs) > filled_by_name) keyword_error(sig, kwargs, given);
}

}  // namespace tv
