// The chance of reaching the goal, from 10000 simulated sessions, and the search
// of the table's chips for the base unit with the best chance.
#include "../../common/frame.hpp"
#include "../entry.hpp"
#include "../host.hpp"
#include "../number.hpp"
#include "simulator.hpp"

namespace tv {

namespace {

constexpr long repetition = 10000;
constexpr long signal_check_sessions = 256;

// One session through whatever `Tarvolen_Simulator` is bound to now.
bool session_says_yes(const SimulatorArgs& session) {
    Ref simulator = ns::lookup(name::Tarvolen_Simulator);
    if (simulator.get() == bound_at_load::Tarvolen_Simulator) return simulate_session(session);
    Ref answer = call_in_order(simulator, session);
    return compare(answer.get(), constant::yes, Py_EQ);
}

Ref estimate(const PercentageArgs& a) {
    Ref percentage = ns::lookup(name::Tarvolen_Percentage);
    if (percentage.get() == bound_at_load::Tarvolen_Percentage) return Tarvolen_Percentage(a);
    return call_in_order(percentage, a);
}

}  // namespace

// The username is taken and not used.
Ref Tarvolen_Percentage(const PercentageArgs& a) {
    if (!truth(a.already_checked)) print_line("Please wait while calculating the probability ...");
    const SimulatorArgs session{
        .base_unit = a.base_unit, .initial_balance = a.initial_balance, .goal = a.goal, .max_loss = a.max_loss};
    long result = 0;
    for (long i = 0; i < repetition; ++i) {
        // Sessions that end before their first spin never look at the wheel, where
        // a pending Ctrl-C is noticed: look here too, now and then.
        if (i % signal_check_sessions == 0) require_ok(PyErr_CheckSignals());
        if (session_says_yes(session)) ++result;
    }
    // round(result * 100 / repetition, 2): an integer product, then a true division.
    return new_float(round2(static_cast<double>(result * 100) / static_cast<double>(repetition)));
}

Ref Tarvolen_Optimal_Base_Unit(const OptimalBaseUnitArgs& a) {
    print_line("Please wait while calculating the optimal base unit ...");
    Ref percentages = Ref::consuming(PyList_New(0));
    Ref base_units = host::get_base_units(a.casino, a.table, a.currency);
    Ref candidates = Ref::consuming(PyObject_GetIter(base_units.get()));
    while (Ref base_unit = Ref::consuming_or_end(PyIter_Next(candidates.get()))) {
        require_ok(PyErr_CheckSignals());  // a long list of ineligible chips runs no session
        PyObject* bu = base_unit.get();
        // Eligible when the unit fits the goal, the balance and the loss limit (in
        // this order), and its starting stake is above 0 (a zero stake never ends).
        bool eligible = compare(bu, a.goal, Py_LE) && compare(bu, a.initial_balance, Py_LE) &&
                        compare(bu, a.max_loss, Py_LE) && starting_stake(PyNum::of(bu)).above_zero();
        Ref value = eligible ? estimate({.base_unit = bu,
                                         .initial_balance = a.initial_balance,
                                         .goal = a.goal,
                                         .max_loss = a.max_loss,
                                         .username = a.username,
                                         .already_checked = Py_True})
                             : new_float(0.0);
        require_ok(PyList_Append(percentages.get(), value.get()));
    }
    Ref max_percentage = call(builtins::max, percentages);
    Py_ssize_t index = PySequence_Index(percentages.get(), max_percentage.get());
    if (index < 0) throw PyErrOccurred{};
    Ref chosen = Ref::consuming(PyObject_GetItem(base_units.get(), new_int(index).get()));
    return Ref::consuming(PyTuple_Pack(2, chosen.get(), max_percentage.get()));
}

}  // namespace tv
