// Argument binding for module functions that take their parameters by position or
// by name. All parameters are required; none has a default; nothing extra is taken.
#pragma once

#include <array>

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

// The arguments of one call of a function `Args` describes (see TV_ARGUMENTS), bound
// by position or by name under the function's name: the signature of such a function.
template <class Args>
class Binding {
public:
    explicit Binding(const char* function) : sig_{function, Args::names, Args::count, interned_} {}
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // Called once while loading.
    void prepare() { prepare_signature(sig_); }

    Args bind(PyObject* args, PyObject* kwargs) const {
        PyObject* bound[Args::count];
        bind_arguments(sig_, args, kwargs, bound);
        Args out;
        const std::array<PyObject**, Args::count> fields = out.fields();
        for (Py_ssize_t i = 0; i < Args::count; ++i) *fields[static_cast<size_t>(i)] = bound[i];
        return out;
    }

private:
    PyObject* interned_[Args::count] = {};
    Signature sig_;
};

// Calls `callable` with the arguments of `args` by position, in their order.
template <class Args>
Ref call_in_order(PyObject* callable, const Args& args) {
    const std::array<PyObject*, Args::count> values = args.in_order();
    PyObject* argv[Args::count + 1] = {nullptr};
    for (Py_ssize_t i = 0; i < Args::count; ++i) argv[i + 1] = values[static_cast<size_t>(i)];
    return Ref::consuming(PyObject_Vectorcall(
        callable, argv + 1, static_cast<size_t>(Args::count) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class Args>
Ref call_in_order(const Ref& callable, const Args& args) {
    return call_in_order(callable.get(), args);
}

}  // namespace tv

// The arguments of a function that takes its parameters by position or by name, as a
// struct of named fields. PARAMS(X) lists the parameters in their order, X(name) each:
// that list is the one place where the order is written. The struct has one borrowed
// reference per parameter, named as the parameter, and, for Binding and call_in_order,
// the names as text and the fields in that order.
#define TV_ARGUMENT_FIELD(p) PyObject* p = nullptr;
#define TV_ARGUMENT_NAME(p) #p,
#define TV_ARGUMENT_VALUE(p) p,
#define TV_ARGUMENT_ADDRESS(p) &p,
#define TV_ARGUMENTS(Struct, PARAMS)                                                          \
    struct Struct {                                                                           \
        PARAMS(TV_ARGUMENT_FIELD)                                                             \
        static constexpr const char* names[] = {PARAMS(TV_ARGUMENT_NAME)};                    \
        static constexpr Py_ssize_t count = sizeof names / sizeof names[0];                   \
        std::array<PyObject*, count> in_order() const { return {PARAMS(TV_ARGUMENT_VALUE)}; } \
        std::array<PyObject**, count> fields() { return {PARAMS(TV_ARGUMENT_ADDRESS)}; }      \
    };

// The function-table entry of a module function `fn` that takes its parameters by
// position or by name, implemented by `py_fn`.
// clang-format off
#define TV_KEYWORDS(fn)                                                                  \
    {#fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_##fn)),      \
     METH_VARARGS | METH_KEYWORDS, nullptr}
// clang-format on
