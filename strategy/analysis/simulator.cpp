// The simulated session: always the first and the third dozen, the stake starting
// at 2 base units, 4 more after every loss, back to 2 when the balance regains its
// high, and 2 fewer after a win that stays below the high.
#include "simulator.hpp"

#include "../entry.hpp"
#include "../namespace.hpp"
#include "../number.hpp"

namespace tv {

namespace {

// How often a run of spins looks for a pending Ctrl-C: the wheel may be a C
// function, and then no Python code runs that would notice the signal. The count
// runs across sessions, so an estimate of many short sessions checks as often as
// one long session does.
constexpr unsigned signal_check_interval = 4096;

// The host's wheel, `Percentages.spin_wheel`, looked up through the namespace at
// every spin. When `Percentages` is a plain module, its attribute is the entry of
// its dictionary (the module type defines no attribute of that name), so reading
// the dictionary is the same lookup, only quicker; anything else gets the full
// attribute lookup, as does a module whose dictionary lacks the name.
//
// A spin then only re-reads the two dictionaries when one of them has changed
// since the last spin: both are watched (the interpreter reports every change of a
// watched dictionary), and any change makes the next spin look both names up again.
// The module's type is checked at every spin, since assigning `__class__` changes
// no dictionary.
class Wheel {
public:
    // One spin: true when the number drawn lies in the first or the third dozen.
    bool spin_wins() {
        if (++spins_ % signal_check_interval == 0) require_ok(PyErr_CheckSignals());
        PyObject* cached = cached_spin_wheel();
        // A strong reference: the call may rebind the name and drop the last one.
        Ref spin_wheel =
            cached != nullptr ? Ref::owning(cached) : getattr(ns::lookup(name::Percentages).get(), name::spin_wheel);
        Ref number = Ref::consuming(PyObject_CallNoArgs(spin_wheel.get()));
        return wins(number.get());
    }

private:
    static int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
        ++generation_;
        return 0;
    }

    // The wheel as last read from the dictionaries, while neither has changed, or NULL.
    PyObject* cached_spin_wheel() {
        if (cached_ != nullptr && seen_generation_ == generation_ && Py_IS_TYPE(module_, &PyModule_Type)) {
            return cached_;
        }
        cached_ = nullptr;
        if (watcher_ == -2) {
            watcher_ = PyDict_AddWatcher(on_change);
            if (watcher_ < 0) PyErr_Clear();  // no watcher to be had: look up at every spin
        }
        if (watcher_ < 0) return nullptr;
        PyObject* percentages = PyDict_GetItemWithError(ns::dict(), name::Percentages);
        if (percentages == nullptr || !Py_IS_TYPE(percentages, &PyModule_Type)) {
            if (PyErr_Occurred()) throw PyErrOccurred{};
            return nullptr;
        }
        PyObject* module_dict = PyModule_GetDict(percentages);
        PyObject* fn = PyDict_GetItemWithError(module_dict, name::spin_wheel);
        if (fn == nullptr) {
            if (PyErr_Occurred()) throw PyErrOccurred{};
            return nullptr;
        }
        require_ok(PyDict_Watch(watcher_, ns::dict()));
        require_ok(PyDict_Watch(watcher_, module_dict));
        module_ = percentages;
        cached_ = fn;
        seen_generation_ = generation_;
        return fn;
    }

    // Membership in [1..12] or else in [25..36], by equality as a list tests it.
    static bool wins(PyObject* number) {
        if (PyLong_CheckExact(number)) {
            int overflow = 0;
            long v = PyLong_AsLongAndOverflow(number, &overflow);
            return overflow == 0 && ((v >= 1 && v <= 12) || (v >= 25 && v <= 36));
        }
        if (PyFloat_CheckExact(number)) {
            double v = PyFloat_AS_DOUBLE(number);
            return v == std::floor(v) && ((v >= 1 && v <= 12) || (v >= 25 && v <= 36));
        }
        for (int lo : {1, 25}) {
            for (int n = lo; n < lo + 12; ++n) {
                int eq = PyObject_RichCompareBool(constant::small_int[n], number, Py_EQ);
                if (eq < 0) throw PyErrOccurred{};
                if (eq) return true;
            }
        }
        return false;
    }

    static inline unsigned spins_ = 0;  // every spin of the process, under the interpreter lock
    // Borrowed: valid while the watched dictionaries are unchanged, which keeps
    // both objects referenced by them.
    PyObject* module_ = nullptr;
    PyObject* cached_ = nullptr;
    uint64_t seen_generation_ = 0;
    static inline uint64_t generation_ = 0;
    static inline int watcher_ = -2;  // -2: not asked for yet
};

template <class N>
struct SessionAmounts {
    N balance;
    N last_balance;
    N bet_amount;
};

enum class Outcome { finished, needs_general_arithmetic };

// The session's loop, from a given state. With the fast numbers it hands over
// (before a step, with nothing half done) once an amount leaves the bound in
// which the fast arithmetic is exact.
template <class N>
Outcome play(const N& base_unit, const N& initial_balance, const N& goal, const N& max_loss, SessionAmounts<N>& s,
             Wheel& wheel) {
    for (;;) {
        if constexpr (N::bounded) {
            if (!s.balance.within_bound() || !s.last_balance.within_bound() || !s.bet_amount.within_bound()) {
                return Outcome::needs_general_arithmetic;
            }
        }
        // Stop when the next stake no longer fits above the loss floor, or at the goal.
        if (s.balance < initial_balance - max_loss + s.bet_amount) break;
        if (s.balance >= initial_balance + goal) break;

        s.balance = round2(s.balance - s.bet_amount);
        if (wheel.spin_wins()) {
            // The winning dozen returns its half of the stake three times over.
            s.balance = round2(s.balance + half(times<3>(s.bet_amount)));
            if (s.balance >= round2(s.last_balance)) {
                s.last_balance = round2(s.balance);
                s.bet_amount = starting_stake(base_unit);
            } else {
                // One unit per dozen less, but never below the starting stake.
                N starting = starting_stake(base_unit);
                N lowered = s.bet_amount - starting;
                s.bet_amount = lowered < starting ? starting : lowered;
            }
        } else {
            s.bet_amount = s.bet_amount + step_up(base_unit);
        }
    }
    return Outcome::finished;
}

template <class N>
SessionAmounts<N> opening_amounts(const N& base_unit, const N& initial_balance, PyObject* base_unit_obj) {
    N balance = round2(initial_balance);
    N last_balance = round2(balance);
    N bet_amount = checked_starting_stake(base_unit, base_unit_obj);
    return {std::move(balance), std::move(last_balance), std::move(bet_amount)};
}

// x is neither a NaN nor an infinity, by the number's own operators (so that any
// number type is judged by its own arithmetic): a NaN differs from itself, and an
// infinity other than 0 is its own double.
bool finite(const PyNum& x) {
    if (!compare(x.get(), x.get(), Py_EQ)) return false;
    return !(compare(x.get(), constant::small_int[0], Py_NE) && compare((x + x).get(), x.get(), Py_EQ));
}

// end + step == end: the step is lost in the rounding of amounts as large as end.
// The session itself adds its stake only to its balance and to the loss floor, so an
// end of another number type (a float goal beside a Decimal stake) may not add to
// the step at all: then the step is not lost to that end's rounding, and the check
// must not raise an error the session would never meet.
bool step_is_lost(const PyNum& end, const PyNum& step) {
    Ref sum = Ref::consuming_maybe(PyNumber_Add(end.get(), step.get()));
    if (!sum) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrOccurred{};
        PyErr_Clear();
        return false;
    }
    return compare(sum.get(), end.get(), Py_EQ);
}

// Amounts with which a session that starts can never end are refused before its
// first spin: a balance that is not finite never moves, and without a loss floor
// (initial_balance - max_loss a NaN or minus infinity) a session that misses its
// goal plays for ever. Only the general arithmetic can meet such values: the fast
// numbers are finite by construction, and small enough that no step is lost.
void refuse_endless_session(const PyNum& initial_balance, const PyNum& goal, const PyNum& max_loss,
                            const SessionAmounts<PyNum>& s, PyObject* initial_obj, PyObject* goal_obj,
                            PyObject* max_loss_obj) {
    // The session's own stop tests, as its loop makes them: no spin at all.
    if (s.balance < initial_balance - max_loss + s.bet_amount) return;
    if (s.balance >= initial_balance + goal) return;
    if (!finite(s.balance)) {
        PyErr_Format(PyExc_ValueError, "initial_balance %R is not a finite amount: the session could never end",
                     initial_obj);
        throw PyErrOccurred{};
    }
    PyNum floor = initial_balance - max_loss;
    if (!compare(floor.get(), floor.get(), Py_EQ) || (!finite(floor) && floor < s.balance)) {
        PyErr_Format(PyExc_ValueError, "max_loss %R leaves no loss floor: the session could never end", max_loss_obj);
        throw PyErrOccurred{};
    }
    // Amounts so large that the smallest change of the balance, half the starting
    // stake, is lost in their rounding (a float of 1e20 minus 2 is still 1e20): the
    // balance could never get from one to the other.
    PyNum smallest_step = half(s.bet_amount);
    struct Named {
        PyNum amount;
        const char* name;
        PyObject* given;
    };
    const Named ends[] = {{s.balance, "initial_balance", initial_obj},
                          {floor, "max_loss", max_loss_obj},
                          {initial_balance + goal, "goal", goal_obj}};
    for (const Named& end : ends) {
        if (finite(end.amount) && step_is_lost(end.amount, smallest_step)) {
            PyErr_Format(PyExc_ValueError,
                         "%s %R makes amounts too large for the stake of %R to change: the session could never end",
                         end.name, end.given, s.bet_amount.to_object().get());
            throw PyErrOccurred{};
        }
    }
}

bool reached_goal_general(const SimulatorArgs& a, SessionAmounts<PyNum>& s, Wheel& wheel, bool fresh) {
    PyNum bu = PyNum::of(a.base_unit), ib = PyNum::of(a.initial_balance), g = PyNum::of(a.goal),
          ml = PyNum::of(a.max_loss);
    if (fresh) refuse_endless_session(ib, g, ml, s, a.initial_balance, a.goal, a.max_loss);
    play(bu, ib, g, ml, s, wheel);
    return s.balance >= ib + g;
}

}  // namespace

bool simulate_session(const SimulatorArgs& a) {
    Wheel wheel;
    FastNum bu, ib, g, ml;
    if (FastNum::from(a.base_unit, bu) && FastNum::from(a.initial_balance, ib) && FastNum::from(a.goal, g) &&
        FastNum::from(a.max_loss, ml)) {
        SessionAmounts<FastNum> s = opening_amounts(bu, ib, a.base_unit);
        if (play(bu, ib, g, ml, s, wheel) == Outcome::finished) return s.balance >= ib + g;
        // Carry on exactly where the fast arithmetic stopped.
        SessionAmounts<PyNum> general{PyNum(s.balance.to_object()), PyNum(s.last_balance.to_object()),
                                      PyNum(s.bet_amount.to_object())};
        return reached_goal_general(a, general, wheel, false);
    }
    SessionAmounts<PyNum> s = opening_amounts(PyNum::of(a.base_unit), PyNum::of(a.initial_balance), a.base_unit);
    return reached_goal_general(a, s, wheel, true);
}

Ref Tarvolen_Simulator(const SimulatorArgs& a) {
    bool yes = simulate_session(a);
    return Ref::owning(yes ? constant::yes : constant::no);
}

}  // namespace tv
