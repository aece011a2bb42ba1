// The bodies of the module's eight functions, called by the entry points of
// module.cpp with arguments already bound (borrowed references).
#pragma once

#include "../common/binding.hpp"
#include "../common/py.hpp"

// The parameters of each function taken by position or by name, in their order.
// clang-format off
#define TV_TARGETS_PARAMS(X) X(option) X(first) X(second)
#define TV_SIMULATOR_PARAMS(X) X(base_unit) X(initial_balance) X(goal) X(max_loss)
#define TV_PERCENTAGE_PARAMS(X) \
    X(base_unit) X(initial_balance) X(goal) X(max_loss) X(username) X(already_checked)
#define TV_OPTIMAL_BASE_UNIT_PARAMS(X) \
    X(casino) X(table) X(currency) X(initial_balance) X(goal) X(max_loss) X(username)
#define TV_SCAN_PARAMS(X)                                                                     \
    X(casino) X(table) X(currency) X(balance) X(initial_balance) X(version) X(scan_times) \
    X(categories) X(just_start)
#define TV_STRATEGY_PARAMS(X)                                                                 \
    X(casino) X(table) X(currency) X(base_unit) X(initial_balance) X(goal) X(max_loss)    \
    X(number) X(to_addr) X(version) X(liveStats)
// clang-format on

namespace tv {

TV_ARGUMENTS(TargetsArgs, TV_TARGETS_PARAMS)
TV_ARGUMENTS(SimulatorArgs, TV_SIMULATOR_PARAMS)
TV_ARGUMENTS(PercentageArgs, TV_PERCENTAGE_PARAMS)
TV_ARGUMENTS(OptimalBaseUnitArgs, TV_OPTIMAL_BASE_UNIT_PARAMS)
TV_ARGUMENTS(ScanArgs, TV_SCAN_PARAMS)
TV_ARGUMENTS(StrategyArgs, TV_STRATEGY_PARAMS)

// Bet targets and the strategy without a table.
Ref get_roulette_numbers(const TargetsArgs& a);
// The kind of target: true for "Dozens", false for "Columns", else the ValueError
// "Invalid option. Use 'Dozen' or 'Column'.".
bool option_is_dozens(PyObject* option);
Ref Tarvolen_Simulator(const SimulatorArgs& a);
Ref Tarvolen_Percentage(const PercentageArgs& a);
Ref Tarvolen_Optimal_Base_Unit(const OptimalBaseUnitArgs& a);

// Live play.
Ref read_data_from_file(PyObject* file_path);
Ref process_data(PyObject* data);
Ref scan_n_numbers(const ScanArgs& a);
Ref Tarvolen_Strategy(const StrategyArgs& a);

// The module's own function objects, so that a caller that finds our own built-in
// under a name can call the C++ body directly (nothing observable changes).
namespace bound_at_load {
extern PyObject* Tarvolen_Simulator;
extern PyObject* Tarvolen_Percentage;
}  // namespace bound_at_load

}  // namespace tv
