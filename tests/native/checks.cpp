// A test-only module exposing the strategy's fast rounding, so that tests can hold
// it against the interpreter's round(x, 2) on millions of values, and the error
// boundary, so that tests can throw through it what our code never should.
#include <stdexcept>
#include <string>

#include "../../common/boundary.hpp"
#include "../../strategy/number.hpp"

namespace {

// round2(buffer of doubles) -> bytes of the rounded doubles, in order.
PyObject* round2_all(PyObject*, PyObject* arg) {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    const Py_ssize_t n = view.len / static_cast<Py_ssize_t>(sizeof(double));
    PyObject* out = PyBytes_FromStringAndSize(nullptr, n * static_cast<Py_ssize_t>(sizeof(double)));
    if (out != nullptr) {
        const double* in = static_cast<const double*>(view.buf);
        double* res = reinterpret_cast<double*>(PyBytes_AS_STRING(out));
        for (Py_ssize_t i = 0; i < n; ++i) res[i] = tv::round2(in[i]);
    }
    PyBuffer_Release(&view);
    return out;
}

// throw_through_boundary(kind) raises whatever the boundary makes of a C++ exception
// of that kind: "python" (a Python error already set), "bad_alloc", "length_error",
// "python+length_error" (a C++ exception while a Python error is set), "int".
PyObject* throw_through_boundary(PyObject*, PyObject* arg) {
    const char* kind = PyUnicode_AsUTF8(arg);
    if (kind == nullptr) return nullptr;
    return tv::guarded([&]() -> tv::Ref {
        const std::string k = kind;
        if (k == "python" || k == "python+length_error") PyErr_SetString(PyExc_KeyError, "set by Python");
        if (k == "python") throw tv::PyErrOccurred{};
        if (k == "bad_alloc") throw std::bad_alloc{};
        if (k == "int") throw 7;
        throw std::length_error("vector too long");
    });
}

PyMethodDef methods[] = {{"round2_all", round2_all, METH_O, nullptr},
                         {"throw_through_boundary", throw_through_boundary, METH_O, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_tarvolen_checks", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarvolen_checks(void) { return PyModule_Create(&def); }
