// The bodies of the module's eight functions, called by the entry points of
// module.cpp with arguments already bound (borrowed references).
#pragma once

#include "../common/py.hpp"

namespace tv {

using P = PyObject*;

// Bet targets and the strategy without a table.
Ref get_roulette_numbers(P option, P first, P second);
// The kind of target: true for "Dozens", false for "Columns", else the ValueError
// "Invalid option. Use 'Dozen' or 'Column'.".
bool option_is_dozens(P option);
Ref Tarvolen_Simulator(P base_unit, P initial_balance, P goal, P max_loss);
Ref Tarvolen_Percentage(P base_unit, P initial_balance, P goal, P max_loss, P username,
                        P already_checked);
Ref Tarvolen_Optimal_Base_Unit(P casino, P table, P currency, P initial_balance, P goal,
                               P max_loss, P username);

// Live play.
Ref read_data_from_file(P file_path);
Ref process_data(P data);
Ref scan_n_numbers(P casino, P table, P currency, P balance, P initial_balance, P version,
                   P scan_times, P categories, P just_start);
Ref Tarvolen_Strategy(P casino, P table, P currency, P base_unit, P initial_balance, P goal,
                      P max_loss, P number, P to_addr, P version, P liveStats);

// The module's own function objects, so that a caller that finds our own built-in
// under a name can call the C++ body directly (nothing observable changes).
namespace own {
extern PyObject* Tarvolen_Simulator;
extern PyObject* Tarvolen_Percentage;
}  // namespace own

}  // namespace tv
