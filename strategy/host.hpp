// Every host operation the strategy calls, as one C++ function each. The host
// module is looked up in the module namespace and the operation taken from it as
// an attribute at the moment of each call; arguments go by position. Nothing is
// wrapped: a host error reaches the strategy's caller unchanged.
#pragma once

#include "namespace.hpp"

namespace tv::host {

template <class... Args>
Ref call_op(PyObject* module_name, PyObject* operation, const Args&... args) {
    Ref fn = ns::attribute(module_name, operation);
    return call(fn.get(), args...);
}

template <class... Args>
Ref brisko(PyObject* operation, const Args&... args) {
    return call_op(name::Brisko, operation, args...);
}

// Brisko: the table automation, records and mail.
inline Ref is_light(PyObject* casino, PyObject* table) { return brisko(name::is_light, casino, table); }
inline Ref mute(PyObject* casino, PyObject* table) { return brisko(name::mute, casino, table); }
inline Ref speak_message() { return brisko(name::speak_message); }
inline Ref can_I_bet(PyObject* casino, PyObject* table) { return brisko(name::can_I_bet, casino, table); }
inline Ref bet_time_closed(PyObject* casino, PyObject* table) { return brisko(name::bet_time_closed, casino, table); }
inline Ref result_check(PyObject* casino, PyObject* table, PyObject* i) {
    return brisko(name::result_check, casino, table, i);
}
inline Ref save_last_results(PyObject* casino, PyObject* table) {
    return brisko(name::save_last_results, casino, table);
}
inline Ref is_there_a_difference(PyObject* casino, PyObject* table) {
    return brisko(name::is_there_a_difference, casino, table);
}
inline Ref max_bets(PyObject* casino, PyObject* table) { return brisko(name::max_bets, casino, table); }
// The table limit on a whole stake: `max_bets(casino, table)[5]`, asked afresh, with
// the interpreter's item access (a sequence or a mapping answer both work).
inline Ref table_limit(PyObject* casino, PyObject* table) {
    Ref limits = max_bets(casino, table);
    return Ref::consuming(PyObject_GetItem(limits.get(), constant::small_int[5]));
}
inline Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) {
    return brisko(name::get_base_units, casino, table, currency);
}
inline Ref optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, PyObject* targets,
                                  PyObject* stake, PyObject* version) {
    return brisko(name::optimize_bet_placement, casino, table, currency, targets, stake, version);
}
inline Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* half_stake,
                                 PyObject* version) {
    return brisko(name::find_best_combination, casino, table, currency, half_stake, version);
}
inline Ref click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                              PyObject* initial_balance, PyObject* version) {
    return brisko(name::click_at_base_unit, casino, table, currency, chip, balance, initial_balance, version);
}
inline Ref click_on_twelve(PyObject* casino, PyObject* table, PyObject* target) {
    return brisko(name::click_on_twelve, casino, table, target);
}
inline Ref click_on_column(PyObject* casino, PyObject* table, PyObject* target) {
    return brisko(name::click_on_column, casino, table, target);
}
inline Ref click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
    return brisko(name::click_at_double, casino, table, initial_balance, version);
}
inline Ref click_on_black(PyObject* casino, PyObject* table) { return brisko(name::click_on_black, casino, table); }
inline Ref click_at_undo(PyObject* casino, PyObject* table, PyObject* balance, PyObject* initial_balance) {
    return brisko(name::click_at_undo, casino, table, balance, initial_balance);
}
inline Ref format_time(PyObject* seconds) { return brisko(name::format_time, seconds); }
inline Ref save_balance(PyObject* values) { return brisko(name::save_balance, values); }
inline Ref save_data(PyObject* record) { return brisko(name::save_data, record); }
// The report mail: eleven positional arguments and the sender as `from_addr`.
Ref send_email(PyObject* const* report, PyObject* from_addr);

// Live_Graph: the live statistics window.
inline Ref new_live_graph(PyObject* title, PyObject* strategy, PyObject* icon, PyObject* initial_balance) {
    return call_op(name::Live_Graph, name::LiveGraph, title, strategy, icon, initial_balance);
}
inline Ref update_graph(PyObject* window, PyObject* strategy, PyObject* counts, PyObject* balances, PyObject* stake) {
    Ref fn = getattr(window, name::update_graph);
    return call(fn.get(), strategy, counts, balances, stake);
}
inline Ref keep_alive(PyObject* window) { return call(getattr(window, name::keep_alive).get()); }
inline Ref run_window(PyObject* window) { return call(getattr(window, name::run).get()); }

// Percentages, the wheel simulation, is not here: the simulator's `Wheel` owns that
// call, with its watched-dictionary cache for the hot path.

}  // namespace tv::host
