// A test-only module exposing the strategy's fast rounding, so that tests can hold
// it against the interpreter's round(x, 2) on millions of values.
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

PyMethodDef methods[] = {{"round2_all", round2_all, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_tarvolen_checks", nullptr, 0, methods,
                   nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarvolen_checks(void) { return PyModule_Create(&def); }
