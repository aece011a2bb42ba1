// Interned names and constant objects of the strategy module, made once at load.
#pragma once

#include "../common/py.hpp"

// Every name the strategy looks up: namespace bindings, host operations, attributes.
#define TV_STRATEGY_NAMES(X)                                                                  \
    X(Brisko) X(Live_Graph) X(Percentages) X(time) X(datetime) X(os) X(json)                  \
    X(read_data_from_file) X(process_data) X(scan_n_numbers) X(get_roulette_numbers)          \
    X(Tarvolen_Simulator) X(Tarvolen_Percentage)                                              \
    X(is_light) X(mute) X(speak_message) X(can_I_bet) X(bet_time_closed) X(result_check)      \
    X(save_last_results) X(is_there_a_difference) X(max_bets) X(get_base_units)               \
    X(optimize_bet_placement) X(find_best_combination) X(click_at_base_unit) X(click_on_twelve) \
    X(click_on_column) X(click_at_double) X(click_on_black) X(click_at_undo) X(format_time)   \
    X(save_balance) X(save_data) X(send_email) X(from_addr)                                   \
    X(LiveGraph) X(update_graph) X(keep_alive) X(run) X(spin_wheel)                           \
    X(sleep) X(now) X(strftime) X(getenv) X(path) X(join) X(makedirs) X(stat) X(st_size)      \
    X(load) X(get) X(items) X(exist_ok) X(close)

namespace tv::name {
#define TV_DECLARE_NAME(n) extern PyObject* n;
TV_STRATEGY_NAMES(TV_DECLARE_NAME)
#undef TV_DECLARE_NAME
}  // namespace tv::name

namespace tv::constant {
// Small integers and texts that the function bodies use.
extern PyObject* int_0;
extern PyObject* int_1;
extern PyObject* int_2;
extern PyObject* int_3;
extern PyObject* int_4;
extern PyObject* int_5;
extern PyObject* targets[37];  // the integers 0 to 36, for membership tests by equality
extern PyObject* yes;
extern PyObject* no;
extern PyObject* Dozens;
extern PyObject* Columns;
extern PyObject* Conservative;
extern PyObject* Stake_us;
extern PyObject* Old_way;
extern PyObject* strategy_name;  // "Tarvolen"
}  // namespace tv::constant

// The built-ins resolved at load, and `print`, resolved at its first use.
namespace tv::builtins {
extern PyObject* open;
extern PyObject* range;
extern PyObject* min;
extern PyObject* ValueError;
extern PyObject* round;
extern PyObject* max;
PyObject* print();  // borrowed; throws PyErrOccurred when missing
}  // namespace tv::builtins

namespace tv {
// Makes the names, the constants and the built-ins; part of the exec step.
void make_strategy_constants();
}  // namespace tv
