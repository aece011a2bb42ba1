// The module Add_strategy_Tarvolen: the shared frame with the installer's own work.
#include "../common/frame.hpp"

namespace tv {
namespace {

PyObject* not_yet(const char* fn) {
    PyErr_Format(PyExc_NotImplementedError, "%s() is not implemented yet", fn);
    return nullptr;
}

PyObject* py_add_code_after_line(PyObject*, PyObject*, PyObject*) {
    return not_yet("add_code_after_line");
}
PyObject* py_add_code_after_two_lines(PyObject*, PyObject*, PyObject*) {
    return not_yet("add_code_after_two_lines");
}
PyObject* py_add_code_after_three_lines(PyObject*, PyObject*, PyObject*) {
    return not_yet("add_code_after_three_lines");
}

#define TV_KEYWORDS(fn) \
    {#fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_##fn)), METH_VARARGS | METH_KEYWORDS, nullptr}
PyMethodDef functions[] = {TV_KEYWORDS(add_code_after_line), TV_KEYWORDS(add_code_after_two_lines),
                           TV_KEYWORDS(add_code_after_three_lines), {nullptr, nullptr, 0, nullptr}};
#undef TV_KEYWORDS

void exec_work(PyObject* module) {
    bind(module, "os", import_module(module, "os").get());
    bind(module, "sys", import_module(module, "sys").get());
    bind_functions(module, functions);
}

ModuleFrame frame = {"Add_strategy_Tarvolen", TARVOLEN_BUILT_FOR, exec_work};

}  // namespace
}  // namespace tv

TV_DEFINE_MODULE(tv::frame, PyInit_Add_strategy_Tarvolen)
