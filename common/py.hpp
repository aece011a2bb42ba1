// Small C++ layer over the CPython C API shared by both extension modules.
//
// Rules of ownership (read these before touching any code that holds objects):
//  * A `Ref` owns exactly one strong reference and releases it in its destructor.
//    It is move-only, so a reference is never released twice and never forgotten,
//    whichever way a function is left (return, or a thrown PyErrOccurred).
//  * `Ref::consuming(p)` takes over a new reference (the result of a C API call that
//    returns one) and throws PyErrOccurred when p is NULL, because the API has set
//    the Python error already.
//  * `Ref::owning(p)` adds a reference to a borrowed object.
//  * A raw `PyObject*` is always borrowed and lives no longer than the call that
//    received it.
//  * PyErrOccurred means "a Python error is set". It is caught in exactly one
//    place: the entry point that the interpreter calls, which then returns NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tv {

struct PyErrOccurred {};

inline PyObject* require(PyObject* p) {
    if (p == nullptr) throw PyErrOccurred{};
    return p;
}

inline int require_ok(int status) {
    if (status < 0) throw PyErrOccurred{};
    return status;
}

class Ref {
public:
    Ref() noexcept = default;
    static Ref consuming(PyObject* p) { return Ref(require(p)); }
    // For iteration: an empty Ref at the end, PyErrOccurred when an error is set.
    static Ref consuming_or_end(PyObject* p) {
        if (p == nullptr && PyErr_Occurred()) throw PyErrOccurred{};
        return Ref(p);
    }
    // A new reference or NULL, taken over as it is: never throws (for cleanup paths,
    // where a failure must not replace the error being raised).
    static Ref consuming_maybe(PyObject* p) noexcept { return Ref(p); }
    static Ref owning(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    Ref copy() const { return owning(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline PyObject* borrow(PyObject* p) { return p; }
inline PyObject* borrow(const Ref& r) { return r.get(); }

inline bool truth(PyObject* obj) { return require_ok(PyObject_IsTrue(obj)) != 0; }

// Calls `callable` with positional arguments only (vectorcall, no tuple built).
template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, borrow(args)...};
    return Ref::consuming(
        PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// The same through an owning reference, which keeps the callable alive for the
// whole call even when the call rebinds the name it was found under.
template <class... Args>
Ref call(const Ref& callable, const Args&... args) {
    return call(callable.get(), args...);
}

// Runs `step`; an error of the kind `kind` (by default any ordinary error, an
// Exception) is cleared and reported as false. Other errors (interrupts) pass on.
template <class Step>
bool unless_error(PyObject* kind, Step&& step) {
    try {
        step();
        return true;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(kind)) throw;
        PyErr_Clear();
        return false;
    }
}
template <class Step>
bool unless_error(Step&& step) {
    return unless_error(PyExc_Exception, std::forward<Step>(step));
}

// Runs `step` while an error is being raised (a cleanup), keeping that error
// whatever the step does.
template <class Step>
void keeping_error(Step&& step) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    try {
        step();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::consuming(PyObject_GetAttr(obj, name)); }

// The interpreter's `a <op> b`, taken as a truth value (as `if a <op> b:` does).
// Unlike PyObject_RichCompareBool there is no shortcut for identical objects, so
// `x != x` is true for a NaN, as it is in Python.
inline bool compare(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::consuming(PyObject_RichCompare(a, b, op));
    return truth(result.get());
}

// `a, b, ... = obj` with exactly n targets, with the interpreter's messages.
inline std::vector<Ref> unpack(PyObject* obj, Py_ssize_t n) {
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        // Only an object that is not iterable at all gets this message; a TypeError
        // raised by an __iter__ of its own reaches the caller as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        throw PyErrOccurred{};
    }
    Ref iter = Ref::consuming(it);
    std::vector<Ref> items;
    while (static_cast<Py_ssize_t>(items.size()) < n) {
        Ref item = Ref::consuming_or_end(PyIter_Next(it));
        if (!item) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                         static_cast<Py_ssize_t>(items.size()));
            throw PyErrOccurred{};
        }
        items.push_back(std::move(item));
    }
    if (Ref extra = Ref::consuming_or_end(PyIter_Next(it))) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw PyErrOccurred{};
    }
    return items;
}

// A new list of the given objects, in order.
inline Ref list_of(std::initializer_list<PyObject*> items) {
    Ref list = Ref::consuming(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Ref::owning(item).release());
    return list;
}

inline Ref new_int(long long v) { return Ref::consuming(PyLong_FromLongLong(v)); }
inline Ref new_float(double v) { return Ref::consuming(PyFloat_FromDouble(v)); }
inline Ref new_str(const char* s) { return Ref::consuming(PyUnicode_FromString(s)); }
inline Ref interned(const char* s) { return Ref::consuming(PyUnicode_InternFromString(s)); }

// An attribute name interned at its first use and kept for the process: lookups by
// it reuse one object (a name made afresh for every lookup would also churn the
// interpreter's attribute cache).
#define TV_NAME(text)                                                       \
    ([] {                                                                   \
        static PyObject* const name = ::tv::immortal(::tv::interned(text)); \
        return name;                                                        \
    }())

// A module-lifetime object made once at load (interned names, constants). It is
// never released: both modules live until the process ends.
inline PyObject* immortal(Ref r) { return r.release(); }

// Closes `file` after `result` (a new reference, or NULL with an error set) was
// taken from it, as `with open(...)` does: the file is closed on every path; an
// error of the close wins, with the work's error as its context.
inline Ref closing(PyObject* file, PyObject* result) {
    Ref value = Ref::consuming_maybe(result);
    Ref work_error = Ref::consuming_maybe(value ? nullptr : PyErr_GetRaisedException());
    Ref closed = Ref::consuming_maybe(PyObject_CallMethodNoArgs(file, TV_NAME("close")));
    if (!closed) {
        if (work_error) {
            PyObject* close_error = PyErr_GetRaisedException();
            PyException_SetContext(close_error, work_error.release());
            PyErr_SetRaisedException(close_error);
        }
        throw PyErrOccurred{};
    }
    if (work_error) {
        PyErr_SetRaisedException(work_error.release());
        throw PyErrOccurred{};
    }
    return value;
}

}  // namespace tv
