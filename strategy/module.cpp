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

// One signature per function that takes its parameters by position or by name.
#define TV_SIGNATURE(fn, ...)                                                  \
    const char* const fn##_params[] = {__VA_ARGS__};                           \
    constexpr Py_ssize_t fn##_count = sizeof fn##_params / sizeof fn##_params[0]; \
    PyObject* fn##_interned[fn##_count];                                       \
    Signature fn##_sig = {#fn, fn##_params, fn##_count, fn##_interned};

TV_SIGNATURE(scan_n_numbers, "casino", "table", "currency", "balance", "initial_balance", "version",
             "scan_times", "categories", "just_start")
TV_SIGNATURE(get_roulette_numbers, "option", "first", "second")
TV_SIGNATURE(Tarvolen_Strategy, "casino", "table", "currency", "base_unit", "initial_balance", "goal",
             "max_loss", "number", "to_addr", "version", "liveStats")
TV_SIGNATURE(Tarvolen_Simulator, "base_unit", "initial_balance", "goal", "max_loss")
TV_SIGNATURE(Tarvolen_Percentage, "base_unit", "initial_balance", "goal", "max_loss", "username",
             "already_checked")
TV_SIGNATURE(Tarvolen_Optimal_Base_Unit, "casino", "table", "currency", "initial_balance", "goal",
             "max_loss", "username")
#undef TV_SIGNATURE

PyObject* py_read_data_from_file(PyObject*, PyObject* file_path) {
    return guarded([&] { return read_data_from_file(file_path); });
}

PyObject* py_process_data(PyObject*, PyObject* data) {
    return guarded([&] { return process_data(data); });
}

PyObject* py_scan_n_numbers(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* a[scan_n_numbers_count];
        bind_arguments(scan_n_numbers_sig, args, kwargs, a);
        return scan_n_numbers(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    });
}

PyObject* py_get_roulette_numbers(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* a[get_roulette_numbers_count];
        bind_arguments(get_roulette_numbers_sig, args, kwargs, a);
        return get_roulette_numbers(a[0], a[1], a[2]);
    });
}

PyObject* py_Tarvolen_Strategy(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* a[Tarvolen_Strategy_count];
        bind_arguments(Tarvolen_Strategy_sig, args, kwargs, a);
        return Tarvolen_Strategy(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
    });
}

PyObject* py_Tarvolen_Simulator(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* a[Tarvolen_Simulator_count];
        bind_arguments(Tarvolen_Simulator_sig, args, kwargs, a);
        return Tarvolen_Simulator(a[0], a[1], a[2], a[3]);
    });
}

PyObject* py_Tarvolen_Percentage(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* a[Tarvolen_Percentage_count];
        bind_arguments(Tarvolen_Percentage_sig, args, kwargs, a);
        return Tarvolen_Percentage(a[0], a[1], a[2], a[3], a[4], a[5]);
    });
}

PyObject* py_Tarvolen_Optimal_Base_Unit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* a[Tarvolen_Optimal_Base_Unit_count];
        bind_arguments(Tarvolen_Optimal_Base_Unit_sig, args, kwargs, a);
        return Tarvolen_Optimal_Base_Unit(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    });
}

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
    {nullptr, nullptr, 0, nullptr}};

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
    for (Signature* sig : {&scan_n_numbers_sig, &get_roulette_numbers_sig, &Tarvolen_Strategy_sig,
                           &Tarvolen_Simulator_sig, &Tarvolen_Percentage_sig,
                           &Tarvolen_Optimal_Base_Unit_sig}) {
        prepare_signature(*sig);
    }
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
