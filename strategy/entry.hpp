// The bodies of the module's eight functions, called by the entry points of
// module.cpp with arguments already bound (borrowed references).
#pragma once

#include "../common/py.hpp"

namespace tv {


// Bet targets and the strategy without a table.
Ref get_roulette_numbers(PyObject* option, PyObject* first, PyObject* second);
// The kind of target: true for "Dozens", false for "Columns", else the ValueError
// "Invalid option. Use 'Dozen' or 'Column'.".
bool option_is_dozens(PyObject* option);
Ref Tarvolen_Simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);
Ref Tarvolen_Percentage(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss, PyObject* username,
                        PyObject* already_checked);
Ref Tarvolen_Optimal_Base_Unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* initial_balance, PyObject* goal,
                               PyObject* max_loss, PyObject* username);

// Live play.
Ref read_data_from_file(PyObject* file_path);
Ref process_data(PyObject* data);
Ref scan_n_numbers(PyObject* casino, PyObject* table, PyObject* currency, PyObject* balance, PyObject* initial_balance, PyObject* version,
                   PyObject* scan_times, PyObject* categories, PyObject* just_start);
Ref Tarvolen_Strategy(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                      PyObject* max_loss, PyObject* number, PyObject* to_addr, PyObject* version, PyObject* liveStats);

// The module's own function objects, so that a caller that finds our own built-in
// under a name can call the C++ body directly (nothing observable changes).
namespace bound_at_load {
extern PyObject* Tarvolen_Simulator;
extern PyObject* Tarvolen_Percentage;
}  // namespace bound_at_load

}  // namespace tv
