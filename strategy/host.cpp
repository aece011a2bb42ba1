#include "host.hpp"

namespace tv::host {

Ref send_email(PyObject* const* report, PyObject* from_addr) {
    constexpr Py_ssize_t count = 11;
    Ref fn = ns::attribute(name::Brisko, name::send_email);
    Ref kwnames = Ref::consuming(PyTuple_Pack(1, name::from_addr));
    PyObject* argv[count + 2] = {nullptr};
    for (Py_ssize_t i = 0; i < count; ++i) argv[i + 1] = report[i];
    argv[count + 1] = from_addr;
    return Ref::consuming(PyObject_Vectorcall(
        fn.get(), argv + 1, static_cast<size_t>(count) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace tv::host
