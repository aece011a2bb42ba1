// The one error boundary between our C++ and the interpreter. Every function that
// the interpreter calls (module functions, the create and exec steps) runs its body
// through `guarded`, so that no C++ exception ever crosses into the interpreter or
// reaches std::terminate:
//  * PyErrOccurred: the Python error already set passes through unchanged;
//  * std::bad_alloc: MemoryError;
//  * any other C++ exception: SystemError naming it (chained to a Python error that
//    was pending when it was thrown, so nothing is hidden).
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "py.hpp"

namespace tv {

namespace detail {
inline void raise_cpp_exception(const char* what, const char* type) {
    PyObject* pending = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, "unexpected C++ exception %s: %s", type, what);
    if (pending != nullptr) {
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetContext(raised, pending);  // steals `pending`
        PyErr_SetRaisedException(raised);
    }
}
}  // namespace detail

// Runs `body` and returns its result; on any exception, `failure` with a Python
// error set. `body` returns what the interpreter expects (a new reference, a
// status), or a `Ref` that is handed over.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        if constexpr (std::is_same_v<decltype(body()), Ref>) {
            return body().release();
        } else {
            return body();
        }
    } catch (const PyErrOccurred&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        detail::raise_cpp_exception(e.what(), typeid(e).name());
    } catch (...) {
        detail::raise_cpp_exception("(not derived from std::exception)", "of unknown type");
    }
    return failure;
}

// The common case: a module function that returns a new reference.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    return guarded(static_cast<PyObject*>(nullptr), std::forward<Body>(body));
}

}  // namespace tv
