// The live session driver: settings, the light-table wait, the live window, and the
// main loop while the balance lies between the loss floor and the goal and the
// stake is within the table limit.
#include "../entry.hpp"
#include "../host.hpp"
#include "session.hpp"

namespace tv {

namespace live {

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
            ns::sleep(constant::small_int[light_message_pause]);
            host::speak_message();
            message_told = true;
        }
        ns::sleep(wait_pause);
    }
}

void open_live_window(Session& s) {
    s.live_graph = host::new_live_graph(new_str("Live Stats").get(), constant::strategy_name,
                                        new_str("assets/Brisko_logo.ico").get(), s.initial_balance);
    Ref counts = list_of({constant::small_int[0]});
    Ref balances = list_of({s.initial_balance});
    host::update_graph(s.live_graph.get(), constant::strategy_name, counts.get(), balances.get(),
                       constant::small_int[0]);
    host::keep_alive(s.live_graph.get());
}

// A live table takes no stake beyond the account: a loss limit above the starting
// balance would let the session's balance go below zero and part from the real one.
// Compared as passed, since the loss floor is initial_balance - max_loss.
void refuse_loss_limit_above_balance(PyObject* initial_balance, PyObject* max_loss) {
    if (compare(max_loss, initial_balance, Py_GT)) {
        PyErr_Format(PyExc_ValueError,
                     "max_loss %R is above initial_balance %R: a live session stakes only money the balance "
                     "holds, so the loss limit must be at most the balance",
                     max_loss, initial_balance);
        throw PyErrOccurred{};
    }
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

Ref Tarvolen_Strategy(const StrategyArgs& a) {
    using namespace live;
    // A stake that is not above 0 could never end the session: refuse it first,
    // before the settings file is read or emptied.
    PyNum first_stake = checked_starting_stake(num(a.base_unit), a.base_unit);
    // A loss limit above the balance is refused at the same point.
    refuse_loss_limit_above_balance(a.initial_balance, a.max_loss);
    Session s{.casino = a.casino,
              .table = a.table,
              .currency = a.currency,
              .base_unit = a.base_unit,
              .initial_balance = a.initial_balance,
              .goal = a.goal,
              .max_loss = a.max_loss,
              .to_addr = a.to_addr,
              .version = a.version,
              .live_stats = truth(a.liveStats)};

    Ref settings = compare(a.number, constant::small_int[0], Py_EQ) ? settings_from_file() : Ref::owning(a.number);
    s.option = Ref::consuming(PyObject_GetItem(settings.get(), constant::small_int[0]));
    s.scan_times = Ref::consuming(PyObject_GetItem(settings.get(), constant::small_int[1]));
    s.mode = Ref::consuming(PyObject_GetItem(settings.get(), constant::small_int[2]));

    s.start = ns::clock();
    s.balance = round2(num(a.initial_balance));
    s.last_balance = s.balance;
    s.bet_amount = std::move(first_stake);
    s.spins = Ref::consuming(PyList_New(0));
    s.balances = Ref::consuming(PyList_New(0));

    wait_while_light(s);
    if (s.live_stats) open_live_window(s);
    while (loop_may_go_on(s)) bet_cycle(s);
    close_session(s);
    return Ref::owning(Py_None);
}

}  // namespace tv
