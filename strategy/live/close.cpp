// The close of a live session: the last graph point, the outcome word, the
// duration, the records and the report mail, then the live window's turn.
#include <cstdlib>

#include "../entry.hpp"
#include "../host.hpp"
#include "session.hpp"

namespace tv::live {

namespace {

// The sender of the report mail that the build sets (CMake's TARVOLEN_FROM_ADDR), or
// ours when it sets none.
#ifdef TARVOLEN_FROM_ADDR
constexpr char built_sender[] = TARVOLEN_FROM_ADDR;
#else
constexpr char built_sender[] = "support@tarvolen.example";
#endif

// "Won", "Lost", "Table Limit" or "Tied": the first that holds. The table limit is
// asked for only when neither of the first two holds, and is measured against one
// target's share of the stake.
Ref outcome(Session& s) {
    PyNum initial = num(s.initial_balance);
    if (s.balance >= initial + num(s.goal)) return new_str("Won");
    if (s.balance < initial - num(s.max_loss) + round2(s.bet_amount) &&
        compare(s.balance.get(), s.initial_balance, Py_NE)) {
        return new_str("Lost");
    }
    Ref limit = host::table_limit(s.casino, s.table);
    if (compare(half(s.bet_amount).get(), limit.get(), Py_GT)) return new_str("Table Limit");
    return new_str("Tied");
}

// The sender of the report mail: the build's setting, unless TARVOLEN_FROM_ADDR
// is set in the environment.
Ref sender_address() {
    Ref from_env = call(ns::attribute(name::os, name::getenv).get(), new_str("TARVOLEN_FROM_ADDR"));
    if (from_env.get() != Py_None && truth(from_env.get())) return from_env;
    return new_str(built_sender);
}

}  // namespace

void close_session(Session& s) {
    require_ok(PyList_Append(s.spins.get(), Ref::consuming(PyLong_FromLong(s.spin - 1)).get()));
    require_ok(PyList_Append(s.balances.get(), s.balance.get()));
    if (s.live_stats) {
        host::update_graph(s.live_graph.get(), constant::strategy_name, s.spins.get(), s.balances.get(),
                           round2(s.bet_amount).get());
        host::keep_alive(s.live_graph.get());
    }
    Ref result = outcome(s);

    Ref end = ns::clock();
    Ref elapsed = Ref::consuming(PyNumber_Subtract(end.get(), s.start.get()));
    Ref seconds = Ref::consuming(PyNumber_Long(elapsed.get()));
    Ref total_time = host::format_time(seconds.get());

    Ref today = call(ns::attribute(name::datetime, name::now).get());
    Ref formatted_date = call(getattr(today.get(), name::strftime).get(), new_str("%d/%m/%Y"));

    host::save_balance(s.spins.get());
    host::save_balance(s.balances.get());
    Ref record = list_of({formatted_date.get(), s.casino, constant::strategy_name, s.base_unit, s.initial_balance,
                          s.goal, s.balance.get(), result.get(), total_time.get()});
    host::save_data(record.get());
    PyObject* report[] = {
        s.casino,        s.table, s.to_addr,        result.get(),           s.currency, s.base_unit, s.initial_balance,
        s.balance.get(), s.goal,  total_time.get(), constant::strategy_name};
    host::send_email(report, sender_address().get());
    if (s.live_stats) host::run_window(s.live_graph.get());
}

}  // namespace tv::live
