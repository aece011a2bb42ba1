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

// Pause between two tries of a waiting loop, so that waiting does not burn a core.
constexpr double wait_pause = 0.1;

Ref join(PyObject* a, PyObject* b) {
    Ref fn = getattr(ns::attribute(name::os, name::path).get(), name::join);
    return call(fn.get(), a, b);
}

void empty_file(PyObject* file_path) {
    Ref file = call(builtins::open, file_path, new_str("w"));
    Ref closed = Ref::consuming(PyObject_CallMethodNoArgs(file.get(), name::close));
}

// scan_times from the file's "wait": blank values mean no scan, anything else goes
// through the interpreter's integer conversion (ValueError for "abc" or "2.5").
Ref scan_times_from_wait(PyObject* wait) {
    Ref space = new_str(" ");
    Ref empty = new_str("");
    for (PyObject* blank : {Py_False, space.get(), empty.get(), Py_None}) {
        if (compare(wait, blank, Py_EQ)) return Ref::owning(constant::int_0);
    }
    return Ref::consuming(PyNumber_Long(wait));
}

// The settings from the host page's file. The file is emptied once its settings
// are understood, so a file whose "wait" does not convert keeps the user's settings.
// A file that is empty when first read is not emptied again: settings that the
// host writes in the meantime would otherwise be lost.
Ref settings_from_file() {
    Ref appdata = call(ns::attribute(name::os, name::getenv).get(), new_str("APPDATA"));
    Ref user_data_path = join(appdata.get(), new_str("Orvanta_Roulette").get());
    {
        Ref makedirs = ns::attribute(name::os, name::makedirs);
        Ref kwnames = Ref::consuming(PyTuple_Pack(1, name::exist_ok));
        PyObject* argv[] = {nullptr, user_data_path.get(), Py_True};
        Ref made = Ref::consuming(PyObject_Vectorcall(makedirs.get(), argv + 1,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    }
    Ref file_path = join(user_data_path.get(), new_str("form_data.txt").get());
    auto read = [&] { return call(ns::lookup(name::read_data_from_file), file_path); };

    Ref data = read();
    const bool waiting = data.get() == Py_None;
    while (compare(data.get(), Py_None, Py_EQ)) {
        ns::sleep(float_constant(wait_pause).get());
        data = read();
    }
    Ref items = call(ns::lookup(name::process_data), data);
    std::vector<Ref> settings = unpack(items.get(), 3);  // option, wait, mode
    Ref scan_times = scan_times_from_wait(settings[1].get());
    if (!waiting) empty_file(file_path.get());
    return list_of({settings[0].get(), scan_times.get(), settings[2].get()});
}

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
bool loop_may_go_on(Session& s) {
    PyNum initial = num(s.initial_balance);
    if (s.balance < initial - num(s.max_loss) + s.bet_amount) return false;
    if (!(s.balance < initial + num(s.goal))) return false;
    Ref limits = host::max_bets(s.casino, s.table);
    Ref limit = Ref::consuming(PySequence_GetItem(limits.get(), 5));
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
