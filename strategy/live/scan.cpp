// The table scan: wait on the live table for a streak of results outside the bet
// targets. While waiting at casinos other than "Stake_us", a chip is put on black
// and taken back on every spin, so the table keeps the session's seat.
#include "../entry.hpp"
#include "../host.hpp"
#include "session.hpp"

namespace tv {

namespace {

// The chip-and-undo step: the smallest chip on black, taken back 0.1 s later.
void chip_and_undo(P casino, P table, P currency, P balance, P initial_balance, P version) {
    Ref chips = host::get_base_units(casino, table, currency);
    Ref smallest = call(builtins::min, chips);
    host::click_at_base_unit(casino, table, currency, smallest.get(), balance, initial_balance, version);
    host::click_on_black(casino, table);
    ns::sleep(live::float_constant(0.1).get());
    host::click_at_undo(casino, table, balance, initial_balance);
}

}  // namespace

Ref scan_n_numbers(P casino, P table, P currency, P balance, P initial_balance, P version,
                   P scan_times, P categories, P just_start_arg) {
    const bool stake_us = compare(casino, constant::Stake_us, Py_EQ);
    bool just_start = compare(just_start_arg, Py_True, Py_EQ);
    Py_ssize_t streak = 0;  // the results of the current streak: only their count matters
    auto count_result = [&](PyObject* result) {
        int hit = PySequence_Contains(categories, result);
        if (hit < 0) throw PyErrOccurred{};
        streak = hit ? 0 : streak + 1;
    };
    auto newest_result = [&] { return host::result_check(casino, table, constant::int_1); };

    host::save_last_results(casino, table);
    for (;;) {
        host::can_I_bet(casino, table);
        const bool difference = truth(host::is_there_a_difference(casino, table).get());
        if (stake_us && difference) host::save_last_results(casino, table);

        if (just_start && !stake_us) {
            // Look back over up to scan_times results; a hit ends the look-back.
            Ref times = call(builtins::range, constant::int_1,
                             Ref::consuming(PyNumber_Add(scan_times, constant::int_1)));
            Ref it = Ref::consuming(PyObject_GetIter(times.get()));
            while (Ref i = Ref::consuming_or_end(PyIter_Next(it.get()))) {
                Ref result = host::result_check(casino, table, i.get());
                int hit = PySequence_Contains(categories, result.get());
                if (hit < 0) throw PyErrOccurred{};
                if (hit) break;
                ++streak;
            }
            just_start = false;
        } else if (stake_us && just_start) {
            count_result(newest_result().get());
            just_start = false;
        } else if (stake_us) {
            if (difference) count_result(newest_result().get());
        } else {
            count_result(newest_result().get());
        }

        if (compare(Ref::consuming(PyLong_FromSsize_t(streak)).get(), scan_times, Py_EQ)) {
            return Ref::owning(Py_None);
        }
        if (!stake_us) chip_and_undo(casino, table, currency, balance, initial_balance, version);
        host::bet_time_closed(casino, table);
    }
}

}  // namespace tv
