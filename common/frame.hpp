// The extension-module frame that both modules share: two-phase initialisation,
// the one-interpreter rule, once-per-process loading and the version warning.
//
// A module supplies its name and its own exec work; the frame does the rest.
// Both modules load once per process by design, so the frame keeps the loaded
// module object in a static `ModuleFrame` of the module that owns it.
#pragma once

#include "py.hpp"

namespace tv {

struct ModuleFrame {
    const char* name;                     // "Tarvolen", "Add_strategy_Tarvolen"
    const char* built_for;                // interpreter version the module was built for, "3.12"
    void (*exec_work)(PyObject* module);  // the module's own work; throws PyErrOccurred
    PyObject* module = nullptr;           // this process's module object, once the exec step ran
    int64_t interpreter = -1;             // the interpreter that first created the module
};

PyObject* frame_create(ModuleFrame& frame, PyObject* spec);
int frame_exec(ModuleFrame& frame, PyObject* module);

// Binds the functions of a NULL-terminated table into the module, in table order,
// as plain built-in functions whose __module__ is the module's name. When `made` is
// given, it receives a strong reference to each function, in table order.
void bind_functions(PyObject* module, PyMethodDef* table, PyObject** made = nullptr);

// An absolute import, the way `import name` runs in the module's body.
Ref import_module(PyObject* module, const char* name);
// `from module_name import name`: ImportError "cannot import name ..." when missing.
Ref import_from(PyObject* module, const char* module_name, const char* name);
// Binds `value` in the module's namespace under `name`.
void bind(PyObject* module, const char* name, PyObject* value);
// The built-in `name`, or NameError "name '...' is not defined".
Ref builtin(PyObject* name);
Ref builtin(const char* name);
// One line on standard output through the interpreter's `print`, which is resolved
// at its first use and kept.
void print_line(PyObject* text);
inline void print_line(const char* text) { print_line(new_str(text).get()); }

}  // namespace tv

// The version a module claims to be built for. A test build may claim another.
#ifndef TARVOLEN_BUILT_FOR
#define TARVOLEN_STR2(x) #x
#define TARVOLEN_STR(x) TARVOLEN_STR2(x)
#define TARVOLEN_BUILT_FOR TARVOLEN_STR(PY_MAJOR_VERSION) "." TARVOLEN_STR(PY_MINOR_VERSION)
#endif

// Defines the create and exec slots and the module definition for a frame, and the
// initialisation function that the interpreter's import machinery calls.
// clang-format off
#define TV_DEFINE_MODULE(FRAME, INIT_NAME)                                              \
    static PyObject* tv_frame_create_slot(PyObject* spec, PyModuleDef*) {              \
        return tv::frame_create(FRAME, spec);                                          \
    }                                                                                  \
    static int tv_frame_exec_slot(PyObject* module) { return tv::frame_exec(FRAME, module); } \
    static PyModuleDef_Slot tv_frame_slots[] = {                                       \
        {Py_mod_create, reinterpret_cast<void*>(tv_frame_create_slot)},               \
        {Py_mod_exec, reinterpret_cast<void*>(tv_frame_exec_slot)},                   \
        /* Loading in another interpreter is left to the create step, which refuses it */ \
        /* with the frame's own message; an interpreter with its own GIL is refused.  */ \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},          \
        {0, nullptr}};                                                                 \
    static PyModuleDef tv_frame_def = {PyModuleDef_HEAD_INIT, FRAME.name, nullptr, 0,  \
                                       nullptr, tv_frame_slots, nullptr, nullptr, nullptr}; \
    PyMODINIT_FUNC INIT_NAME(void) { return PyModuleDef_Init(&tv_frame_def); }
// clang-format on
