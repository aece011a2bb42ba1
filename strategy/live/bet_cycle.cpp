// One pass of the live session: place the stake when betting is open, pause, and
// once betting has closed and opened again, read the number, settle it, move the
// progression and rotate the targets.
#include "../entry.hpp"
#include "../host.hpp"
#include "session.hpp"

namespace tv::live {

namespace {

Ref target(long choice) { return Ref::owning(constant::small_int[choice]); }

Ref targets_numbers(Session& s) {
    Ref first = target(s.first_choice);
    Ref second = target(s.second_choice);
    return call_in_order(ns::lookup(name::get_roulette_numbers),
                         TargetsArgs{.option = s.option.get(), .first = first.get(), .second = second.get()});
}

// One chip on each target, each click followed by a short pause.
void click_targets(Session& s) {
    Ref (*click)(PyObject*, PyObject*, PyObject*) = nullptr;
    if (compare(s.option.get(), constant::Dozens, Py_EQ)) {
        click = host::click_on_twelve;
    } else if (compare(s.option.get(), constant::Columns, Py_EQ)) {
        click = host::click_on_column;
    } else {
        return;
    }
    Ref pause = new_float(click_pause);
    click(s.casino, s.table, target(s.first_choice).get());
    ns::sleep(pause.get());
    click(s.casino, s.table, target(s.second_choice).get());
    ns::sleep(pause.get());
}

// `range(count)`: the interpreter's integer conversion, and its TypeError.
Py_ssize_t repetitions(PyObject* count) {
    Ref index = Ref::consuming(PyNumber_Index(count));
    Py_ssize_t n = PyLong_AsSsize_t(index.get());
    if (n == -1 && PyErr_Occurred()) throw PyErrOccurred{};
    return n;
}

void select_chip(Session& s, PyObject* chip) {
    host::click_at_base_unit(s.casino, s.table, s.currency, chip, s.balance.get(), s.initial_balance, s.version);
}

// Count plan: for each chip value, its count of chips on each target.
void place_by_counts(Session& s) {
    PyNum half_stake = round2(half(s.bet_amount));
    Ref counts = host::find_best_combination(s.casino, s.table, s.currency, half_stake.get(), s.version);
    Ref items = Ref::consuming(PyObject_CallMethodNoArgs(counts.get(), name::items));
    Ref it = Ref::consuming(PyObject_GetIter(items.get()));
    while (Ref item = Ref::consuming_or_end(PyIter_Next(it.get()))) {
        std::vector<Ref> pair = unpack(item.get(), 2);  // chip value, count
        select_chip(s, pair[0].get());
        for (Py_ssize_t n = repetitions(pair[1].get()), k = 0; k < n; ++k) click_targets(s);
    }
}

// Step plan: step j selects chip bets[j] (0: none) and puts it on both targets,
// then presses the double button doubles[j] times.
void place_by_steps(Session& s, PyObject* plan) {
    std::vector<Ref> parts = unpack(plan, 2);
    PyObject* bets = parts[0].get();
    PyObject* doubles = parts[1].get();
    Ref press_pause = new_float(compare(s.casino, constant::Stake_us, Py_EQ) ? double_pause_at_stake_us : double_pause);
    const Py_ssize_t steps = PyObject_Length(bets);
    if (steps < 0) throw PyErrOccurred{};
    for (Py_ssize_t j = 0; j < steps; ++j) {
        Ref index = Ref::consuming(PyLong_FromSsize_t(j));
        Ref chip = Ref::consuming(PyObject_GetItem(bets, index.get()));
        if (compare(chip.get(), constant::small_int[0], Py_NE)) {
            select_chip(s, chip.get());
            click_targets(s);
        }
        Ref presses = Ref::consuming(PyObject_GetItem(doubles, index.get()));
        if (compare(presses.get(), constant::small_int[0], Py_NE)) {
            for (Py_ssize_t n = repetitions(presses.get()), k = 0; k < n; ++k) {
                host::click_at_double(s.casino, s.table, s.initial_balance, s.version);
                ns::sleep(press_pause.get());
            }
        }
    }
}

void place_stake(Session& s) {
    require_ok(PyList_Append(s.spins.get(), Ref::consuming(PyLong_FromLong(s.spin - 1)).get()));
    require_ok(PyList_Append(s.balances.get(), s.balance.get()));
    // The first placement records its point; the window shows it with the next one.
    if (!s.just_start && s.live_stats) {
        host::update_graph(s.live_graph.get(), constant::strategy_name, s.spins.get(), s.balances.get(),
                           round2(s.bet_amount).get());
        host::keep_alive(s.live_graph.get());
    }
    s.winning_numbers = targets_numbers(s);
    if (compare(s.scan_times.get(), constant::small_int[0], Py_GT) && s.scan) {
        PyObject* just_start = s.just_start ? constant::small_int[1] : constant::small_int[0];
        call_in_order(ns::lookup(name::scan_n_numbers), ScanArgs{.casino = s.casino,
                                                                 .table = s.table,
                                                                 .currency = s.currency,
                                                                 .balance = s.balance.get(),
                                                                 .initial_balance = s.initial_balance,
                                                                 .version = s.version,
                                                                 .scan_times = s.scan_times.get(),
                                                                 .categories = s.winning_numbers.get(),
                                                                 .just_start = just_start});
    }
    Ref plan = host::optimize_bet_placement(s.casino, s.table, s.currency, constant::small_int[2],
                                            round2(s.bet_amount).get(), s.version);
    if (compare(plan.get(), constant::Old_way, Py_EQ)) {
        place_by_counts(s);
    } else {
        place_by_steps(s, plan.get());
    }
    // The whole stake comes off once per placement, whatever the clicks did.
    s.balance = round2(s.balance - s.bet_amount);
}

// A win returns three times the winning target's half of the stake.
void settle_win(Session& s) {
    s.balance = round2(s.balance + half(times<3>(s.bet_amount)));
    if (s.balance >= round2(s.last_balance)) {
        // Back at the high: the high moves up and the stake resets.
        s.last_balance = round2(s.balance);
        s.bet_amount = starting_stake(num(s.base_unit));
        s.scan = true;
    } else if (compare(s.mode.get(), constant::Conservative, Py_EQ)) {
        // Conservative: when one more win at this stake would overshoot the high,
        // cut the stake to twice the gap, so that the next win lands on the high.
        PyNum difference = round2(s.last_balance - s.balance);
        if (s.balance - round2(s.bet_amount) + round2(half(times<3>(s.bet_amount))) > s.last_balance) {
            s.bet_amount = round2(times<2>(difference));
        }
    }
}

void settle_loss(Session& s) {
    s.bet_amount = s.bet_amount + step_up(num(s.base_unit));
    s.scan = false;
}

// After every result both targets move on by one: (1, 2) -> (2, 3) -> (3, 1).
void rotate_targets(Session& s) {
    s.first_choice = s.first_choice % 3 + 1;
    s.second_choice = s.second_choice % 3 + 1;
    s.winning_numbers = targets_numbers(s);
}

}  // namespace

void bet_cycle(Session& s) {
    if (truth(host::can_I_bet(s.casino, s.table).get())) place_stake(s);
    ns::sleep(constant::small_int[pass_pause]);
    s.just_start = false;

    if (!truth(host::bet_time_closed(s.casino, s.table).get())) return;
    if (!truth(host::can_I_bet(s.casino, s.table).get())) return;
    // A result before the session's first stake settles nothing.
    if (!s.winning_numbers) return;
    ++s.spin;
    Ref result = host::result_check(s.casino, s.table, constant::small_int[1]);
    int won = PySequence_Contains(s.winning_numbers.get(), result.get());
    if (won < 0) throw PyErrOccurred{};
    if (won) {
        settle_win(s);
    } else {
        settle_loss(s);
    }
    rotate_targets(s);
}

}  // namespace tv::live
