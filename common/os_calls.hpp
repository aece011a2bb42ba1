// The interpreter's own `os` and `time`, as the frame's machinery uses them (the
// strategy's functions use the `os` and `time` of their namespace instead).
#pragma once

#include "py.hpp"

namespace tv {

// The modules the installer works with, imported once and kept for the process.
inline PyObject* os_module() {
    static PyObject* os = nullptr;
    if (os == nullptr) os = immortal(Ref::consuming(PyImport_ImportModule("os")));
    return os;
}
inline PyObject* time_module() {
    static PyObject* time = nullptr;
    if (time == nullptr) time = immortal(Ref::consuming(PyImport_ImportModule("time")));
    return time;
}

inline Ref os_fn(PyObject* name) { return getattr(os_module(), name); }
inline Ref os_path_fn(PyObject* name) { return getattr(getattr(os_module(), TV_NAME("path")).get(), name); }
// An integer constant of `os`, or 0 where this system has none (O_NONBLOCK, O_BINARY).
inline long os_flag(const char* name) {
    Ref value = Ref::consuming_maybe(PyObject_GetAttrString(os_module(), name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred{};
        PyErr_Clear();
        return 0;
    }
    long flag = PyLong_AsLong(value.get());
    if (flag == -1 && PyErr_Occurred()) throw PyErrOccurred{};
    return flag;
}

// Refuses anything but a regular file behind an opened descriptor (a FIFO, a device
// or a folder), with OSError "'<path>' is not a regular file". Judged on the
// descriptor, so nothing can be swapped in between.
inline void require_regular(PyObject* fd, PyObject* path) {
    Ref status = call(os_fn(TV_NAME("fstat")), fd);
    const long mode = PyLong_AsLong(getattr(status.get(), TV_NAME("st_mode")).get());
    if (mode == -1 && PyErr_Occurred()) throw PyErrOccurred{};
    constexpr long file_type = 0170000, regular = 0100000;
    if ((mode & file_type) != regular) {
        PyErr_Format(PyExc_OSError, "%R is not a regular file", path);
        throw PyErrOccurred{};
    }
}

inline void pause(double seconds) { call(getattr(time_module(), TV_NAME("sleep")), new_float(seconds)); }

}  // namespace tv
