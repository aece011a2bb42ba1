// The table scan: wait on the live table for a streak of results outside the bet
// targets. While waiting at casinos other than "Stake_us", a chip is put on black
// and taken back on every spin, so the table keeps the session's seat.
#include "../entry.hpp"
#include "../host.hpp"
#include "session.hpp"

namespace tv {

namespace {

// The chip-and-undo step: the smallest chip on black, taken back a moment later.
void chip_and_undo(const ScanArgs& a) {
    Ref chips = host::get_base_units(a.casino, a.table, a.currency);
    Ref smallest = call(builtins::min, chips);
    host::click_at_base_unit(a.casino, a.table, a.currency, smallest.get(), a.balance, a.initial_balance, a.version);
    host::click_on_black(a.casino, a.table);
    ns::sleep(live::undo_pause);
    host::click_at_undo(a.casino, a.table, a.balance, a.initial_balance);
}

// The streak of results outside the categories, as the scan reads the table.
class Streak {
public:
    Streak(PyObject* casino, PyObject* table, PyObject* categories)
        : casino_(casino), table_(table), categories_(categories) {}

    Py_ssize_t length() const { return length_; }

    // The opening look-back: results 1 to scan_times, newest first, each a miss
    // that lengthens the streak, until the first hit (which is not counted).
    void look_back(PyObject* scan_times) {
        Ref times = call(builtins::range, constant::small_int[1],
                         Ref::consuming(PyNumber_Add(scan_times, constant::small_int[1])));
        Ref it = Ref::consuming(PyObject_GetIter(times.get()));
        while (Ref i = Ref::consuming_or_end(PyIter_Next(it.get()))) {
            if (hit(host::result_check(casino_, table_, i.get()).get())) break;
            ++length_;
        }
    }

    // The newest result: a hit starts the streak again, a miss lengthens it.
    void count_newest() {
        length_ = hit(host::result_check(casino_, table_, constant::small_int[1]).get()) ? 0 : length_ + 1;
    }

private:
    bool hit(PyObject* result) const { return require_ok(PySequence_Contains(categories_, result)) == 1; }

    PyObject* casino_;
    PyObject* table_;
    PyObject* categories_;
    Py_ssize_t length_ = 0;  // the results of the current streak: only their count matters
};

}  // namespace

// One pass per spin: betting opens, the table says whether a new result is there,
// the results are read, and the scan ends once the streak has its length; else the
// seat is kept (chip and undo, not at "Stake_us") and betting closes.
Ref scan_n_numbers(const ScanArgs& a) {
    PyObject* const casino = a.casino;
    PyObject* const table = a.table;
    const bool stake_us = compare(casino, constant::Stake_us, Py_EQ);
    bool just_start = compare(a.just_start, Py_True, Py_EQ);
    Streak streak(casino, table, a.categories);

    host::save_last_results(casino, table);
    for (;;) {
        host::can_I_bet(casino, table);
        const bool difference = truth(host::is_there_a_difference(casino, table).get());
        if (stake_us && difference) host::save_last_results(casino, table);

        if (stake_us) {
            // At "Stake_us" only a pass whose table shows a difference reads, except
            // the first, which reads the newest result whatever the table says.
            if (just_start || difference) streak.count_newest();
        } else if (just_start) {
            streak.look_back(a.scan_times);
        } else {
            streak.count_newest();
        }
        just_start = false;

        if (compare(Ref::consuming(PyLong_FromSsize_t(streak.length())).get(), a.scan_times, Py_EQ)) {
            return Ref::owning(Py_None);
        }
        if (!stake_us) chip_and_undo(a);
        host::bet_time_closed(casino, table);
    }
}

}  // namespace tv
