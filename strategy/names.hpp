// Interned names and constant objects of the strategy module, made once at load.
// Each fact is one list: a name, text or built-in is added in one place only.
#pragma once

#include "../common/py.hpp"

// The lists below are laid out by hand, a few related names to a line.
// clang-format off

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

// The texts the function bodies use: (constant, text).
#define TV_STRATEGY_TEXTS(X)                                                                  \
    X(yes, "yes") X(no, "no") X(Dozens, "Dozens") X(Columns, "Columns")                       \
    X(Conservative, "Conservative") X(Stake_us, "Stake_us") X(Old_way, "Old way")             \
    X(strategy_name, "Tarvolen")

// The built-ins resolved at load, in the order in which they are resolved.
#define TV_STRATEGY_BUILTINS(X) X(open) X(range) X(min) X(ValueError) X(round) X(max)
// clang-format on

namespace tv::name {
#define TV_DECLARE_NAME(n) extern PyObject* n;
TV_STRATEGY_NAMES(TV_DECLARE_NAME)
#undef TV_DECLARE_NAME
}  // namespace tv::name

namespace tv::constant {
// The integers 0 to 36: the small integers of the arithmetic (the 2 of `x / 2`, the
// 5 of `max_bets()[5]`) and the wheel's numbers for membership tests by equality.
extern PyObject* small_int[37];
#define TV_DECLARE_TEXT(n, text) extern PyObject* n;
TV_STRATEGY_TEXTS(TV_DECLARE_TEXT)
#undef TV_DECLARE_TEXT
}  // namespace tv::constant

// The built-ins resolved at load (`print` is resolved at its first use: see
// print_line).
namespace tv::builtins {
#define TV_DECLARE_BUILTIN(n) extern PyObject* n;
TV_STRATEGY_BUILTINS(TV_DECLARE_BUILTIN)
#undef TV_DECLARE_BUILTIN
}  // namespace tv::builtins

namespace tv {
// Makes the names, the constants and the built-ins; part of the exec step.
void make_strategy_constants();
}  // namespace tv
