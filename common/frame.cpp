#include "frame.hpp"

#include "boundary.hpp"

#include <frameobject.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace tv {

namespace {

// The first create step in the process records its interpreter; any other
// interpreter is refused, since the module keeps process-wide statics.
bool check_single_interpreter(ModuleFrame& frame) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return false;
    if (frame.interpreter == -1) {
        frame.interpreter = current;
        return true;
    }
    if (frame.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return false;
    }
    return true;
}

// Copies one attribute of the import specification onto the module. A missing
// attribute is skipped; None is skipped only where `allow_none` is false.
void copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred{};
        PyErr_Clear();
        return;
    }
    Ref owned = Ref::consuming(value);
    if (allow_none || value != Py_None) require_ok(PyDict_SetItemString(module_dict, to, value));
}

// The running interpreter's major.minor, as "3.12".
void runtime_version(char* out, size_t size) {
    std::snprintf(out, size, "%d.%d", static_cast<int>((Py_Version >> 24) & 0xFF),
                  static_cast<int>((Py_Version >> 16) & 0xFF));
}

// Warns (RuntimeWarning) when the running interpreter is not the one the module was
// built for; fails only when warnings of that kind are configured as errors.
void check_version(const ModuleFrame& frame) {
    char running[16];
    runtime_version(running, sizeof running);
    const char* version = Py_GetVersion();
    const size_t n = std::strlen(frame.built_for);
    const bool same = std::strncmp(version, frame.built_for, n) == 0 && !(version[n] >= '0' && version[n] <= '9');
    if (same) return;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", frame.built_for,
                  frame.name, running);
    require_ok(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// Adds a traceback entry named "init <module>" to the error being raised. Making the
// entry must not replace that error: whatever fails on the way is dropped.
void add_init_traceback(const ModuleFrame& frame) {
    char funcname[160];
    std::snprintf(funcname, sizeof funcname, "init %s", frame.name);
    Ref raised = Ref::consuming_maybe(PyErr_GetRaisedException());
    Ref code = Ref::consuming_maybe(reinterpret_cast<PyObject*>(PyCode_NewEmpty(frame.name, funcname, 1)));
    Ref globals = Ref::consuming_maybe(PyDict_New());
    Ref frame_object;
    if (code && globals) {
        frame_object = Ref::consuming_maybe(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
    if (frame_object) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame_object.get()));
}

}  // namespace

PyObject* frame_create(ModuleFrame& frame, PyObject* spec) {
    return guarded([&]() -> Ref {
        if (!check_single_interpreter(frame)) throw PyErrOccurred{};
        if (frame.module != nullptr) return Ref::owning(frame.module);
        Ref name = getattr(spec, TV_NAME("name"));
        Ref module = Ref::consuming(PyModule_NewObject(name.get()));
        PyObject* dict = require(PyModule_GetDict(module.get()));
        copy_spec_attribute(spec, dict, "loader", "__loader__", true);
        copy_spec_attribute(spec, dict, "origin", "__file__", true);
        copy_spec_attribute(spec, dict, "parent", "__package__", true);
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false);
        return module;
    });
}

int frame_exec(ModuleFrame& frame, PyObject* module) {
    if (frame.module != nullptr) {
        if (frame.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     frame.name);
        return -1;
    }
    const int status = guarded(-1, [&] {
        check_version(frame);
        frame.module = Ref::owning(module).release();
        frame.exec_work(module);
        return 0;
    });
    if (status == 0) return 0;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", frame.name);
    add_init_traceback(frame);
    // Forget the half-made module, so that a later import starts again.
    Ref failed = Ref::consuming_maybe(std::exchange(frame.module, nullptr));
    return -1;
}

void bind_functions(PyObject* module, PyMethodDef* table, PyObject** made) {
    Ref module_name = Ref::consuming(PyModule_GetNameObject(module));
    for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) {
        Ref fn = Ref::consuming(PyCFunction_NewEx(def, module, module_name.get()));
        require_ok(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
        // The caller keeps its own reference: a name rebound in the namespace must not
        // free the object, or a new object at the same address would pass for ours.
        if (made != nullptr) *made++ = Ref::owning(fn.get()).release();
    }
}

Ref import_module(PyObject* module, const char* name) {
    Ref py_name = new_str(name);
    PyObject* globals = PyModule_GetDict(module);
    return Ref::consuming(PyImport_ImportModuleLevelObject(py_name.get(), globals, nullptr, nullptr, 0));
}

Ref import_from(PyObject* module, const char* module_name, const char* name) {
    Ref py_module_name = new_str(module_name);
    Ref py_name = new_str(name);
    Ref fromlist = Ref::consuming(PyTuple_Pack(1, py_name.get()));
    PyObject* globals = PyModule_GetDict(module);
    Ref source =
        Ref::consuming(PyImport_ImportModuleLevelObject(py_module_name.get(), globals, nullptr, fromlist.get(), 0));
    PyObject* value = PyObject_GetAttr(source.get(), py_name.get());
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", py_name.get());
        }
        throw PyErrOccurred{};
    }
    return Ref::consuming(value);
}

void bind(PyObject* module, const char* name, PyObject* value) {
    require_ok(PyModule_AddObjectRef(module, name, value));
}

Ref builtin(PyObject* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* value = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw PyErrOccurred{};
    }
    return Ref::owning(value);
}

Ref builtin(const char* name) { return builtin(new_str(name).get()); }

void print_line(PyObject* text) {
    static PyObject* print = nullptr;
    if (print == nullptr) print = immortal(builtin("print"));
    call(print, text);
}

}  // namespace tv
