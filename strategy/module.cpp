// The module Tarvolen: its initialisation, its function table and the work of its
// exec step (constants, built-ins, imports).
#include <cstring>

#include "../common/binding.hpp"
#include "../common/boundary.hpp"
#include "../common/frame.hpp"
#include "entry.hpp"
#include "namespace.hpp"

namespace tv {

namespace bound_at_load {
PyObject* Tarvolen_Simulator = nullptr;
PyObject* Tarvolen_Percentage = nullptr;
}  // namespace bound_at_load

namespace {

PyObject* py_read_data_from_file(PyObject*, PyObject* file_path) {
    return guarded([&] { return read_data_from_file(file_path); });
}

PyObject* py_process_data(PyObject*, PyObject* data) {
    return guarded([&] { return process_data(data); });
}

// The entry point py_fn of a function fn(const Args&) that takes its parameters by
// position or by name, and its binding fn_binding.
#define TV_ENTRY_POINT(fn, Args)                                             \
    Binding<Args> fn##_binding{#fn};                                         \
    PyObject* py_##fn(PyObject*, PyObject* args, PyObject* kwargs) {         \
        return guarded([&] { return fn(fn##_binding.bind(args, kwargs)); }); \
    }

TV_ENTRY_POINT(scan_n_numbers, ScanArgs)
TV_ENTRY_POINT(get_roulette_numbers, TargetsArgs)
TV_ENTRY_POINT(Tarvolen_Strategy, StrategyArgs)
TV_ENTRY_POINT(Tarvolen_Simulator, SimulatorArgs)
TV_ENTRY_POINT(Tarvolen_Percentage, PercentageArgs)
TV_ENTRY_POINT(Tarvolen_Optimal_Base_Unit, OptimalBaseUnitArgs)
#undef TV_ENTRY_POINT

// The function table, in binding order. No function has a documentation string.
PyMethodDef functions[] = {
    {"read_data_from_file", py_read_data_from_file, METH_O, nullptr},
    {"process_data", py_process_data, METH_O, nullptr},
    TV_KEYWORDS(scan_n_numbers),
    TV_KEYWORDS(get_roulette_numbers),
    TV_KEYWORDS(Tarvolen_Strategy),
    TV_KEYWORDS(Tarvolen_Simulator),
    TV_KEYWORDS(Tarvolen_Percentage),
    TV_KEYWORDS(Tarvolen_Optimal_Base_Unit),
    {nullptr, nullptr, 0, nullptr},
};

constexpr int function_count = sizeof functions / sizeof functions[0] - 1;

// The position of a function in the table.
int function_index(const char* name) {
    int i = 0;
    while (i < function_count - 1 && std::strcmp(functions[i].ml_name, name) != 0) ++i;
    return i;
}

void exec_work(PyObject* module) {
    ns::set_module(module);
    make_strategy_constants();
    scan_n_numbers_binding.prepare();
    get_roulette_numbers_binding.prepare();
    Tarvolen_Strategy_binding.prepare();
    Tarvolen_Simulator_binding.prepare();
    Tarvolen_Percentage_binding.prepare();
    Tarvolen_Optimal_Base_Unit_binding.prepare();
    // The imports, in this order, each bound in the namespace at once.
    bind(module, "Brisko", import_module(module, "Brisko").get());
    bind(module, "Live_Graph", import_module(module, "Live_Graph").get());
    bind(module, "time", import_module(module, "time").get());
    bind(module, "datetime", import_from(module, "datetime", "datetime").get());
    bind(module, "Percentages", import_module(module, "Percentages").get());
    bind(module, "os", import_module(module, "os").get());
    bind(module, "json", import_module(module, "json").get());

    PyObject* made[function_count];
    bind_functions(module, functions, made);
    bound_at_load::Tarvolen_Simulator = made[function_index("Tarvolen_Simulator")];
    bound_at_load::Tarvolen_Percentage = made[function_index("Tarvolen_Percentage")];
}

ModuleFrame frame = {"Tarvolen", TARVOLEN_BUILT_FOR, exec_work};

}  // namespace
}  // namespace tv

TV_DEFINE_MODULE(tv::frame, PyInit_Tarvolen)
