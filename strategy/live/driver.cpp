// The live session driver: settings, the light-table wait, the live window, and the
// main loop while the balance lies between the loss floor and the goal and the
// stake is within the table limit.
#include "../entry.hpp"
#include "../host.hpp"
#include "session.hpp"

namespace tv {

namespace live {

Ref float_constant(double value) { return new_float(value); }

namespace {

// While the host reports the table as light: mute it and say so, once, then wait.
void wait_while_light(Session& s) {
    bool mute_called = false;
    bool message_told = false;
    while (truth(host::is_light(s.casino, s.table).get())) {
        if (!mute_called) {
            host::mute(s.casino, s.table);
            mute_called = true;
        }
        if (!message_told) {
            host::speak_message();
            ns::sleep(Ref::consuming(PyLong_FromLong(7)).get());
            host::speak_message();
            message_told = true;
        }
        ns::sleep(float_constant(wait_pause).get());
    }
}

void open_live_window(Session& s) {
    s.live_graph = host::new_live_graph(new_str("Live Stats").get(), constant::strategy_name,
                                        new_str("assets/Brisko_logo.ico").get(), s.initial_balance);
    Ref counts = list_of({constant::int_0});
    Ref balances = list_of({s.initial_balance});
    host::update_graph(s.live_graph.get(), constant::strategy_name, counts.get(), balances.get(),
                       constant::int_0);
    host::keep_alive(s.live_graph.get());
}

// The loop goes on while the next stake fits above the loss floor, the balance is
// below the goal, and the rounded stake is within the table limit.
// Each test is written as the loop states it (balance >= floor + stake), not as its
// negation: the two differ for unordered values such as a NaN.
bool loop_may_go_on(Session& s) {
    PyNum initial = num(s.initial_balance);
    if (!(s.balance >= initial - num(s.max_loss) + s.bet_amount)) return false;
    if (!(s.balance < initial + num(s.goal))) return false;
    Ref limit = host::table_limit(s.casino, s.table);
    return compare(round2(s.bet_amount).get(), limit.get(), Py_LE);
}

}  // namespace
}  // namespace live

Ref Tarvolen_Strategy(P casino, P table, P currency, P base_unit, P initial_balance, P goal,
                      P max_loss, P number, P to_addr, P version, P liveStats) {
    using namespace live;
    // A stake that is not above 0 could never end the session: refuse it first,
    // before the settings file is read or emptied.
    PyNum starting_stake = round2(times<2>(num(base_unit)));
    if (!starting_stake.above_zero()) {
        PyErr_Format(PyExc_ValueError,
                     "base_unit %R gives a starting stake of %R; the stake must be above 0",
                     base_unit, starting_stake.get());
        throw PyErrOccurred{};
    }
    Session s{casino, table, currency, base_unit, initial_balance, goal, max_loss, to_addr, version,
              truth(liveStats), {}, {}, {}, {}, {}, {}, {}, 1, 2, true, true, 1, {}, {}, {}, {}};

    Ref settings = compare(number, constant::int_0, Py_EQ) ? settings_from_file() : Ref::owning(number);
    s.option = Ref::consuming(PyObject_GetItem(settings.get(), constant::int_0));
    s.scan_times = Ref::consuming(PyObject_GetItem(settings.get(), constant::int_1));
    s.mode = Ref::consuming(PyObject_GetItem(settings.get(), constant::int_2));

    s.start = ns::clock();
    s.balance = round2(num(initial_balance));
    s.last_balance = s.balance;
    s.bet_amount = round2(times<2>(num(base_unit)));
    s.spins = Ref::consuming(PyList_New(0));
    s.balances = Ref::consuming(PyList_New(0));

    wait_while_light(s);
    if (s.live_stats) open_live_window(s);
    while (loop_may_go_on(s)) bet_cycle(s);
    close_session(s);
    return Ref::owning(Py_None);
}

}  // namespace tv
