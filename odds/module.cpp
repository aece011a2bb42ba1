// The module tarvolen_odds: the exact odds of the simulated session.
#include "../common/py.hpp"
#include "chain.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tv {
namespace {

// Whole cents of a number given in the host's units; false when it is not a whole
// number of cents (the exact solution needs the cents grid).
bool whole_cents(PyObject* value, int64_t& cents) {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrOccurred{};
    double c = std::nearbyint(v * 100.0);
    if (!std::isfinite(v) || std::fabs(c) > 1e15 || std::fabs(c - v * 100.0) > 1e-6) return false;
    cents = static_cast<int64_t>(c);
    return true;
}

[[noreturn]] void refuse(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrOccurred{};
}

// The four amounts every entry point takes, checked.
odds::Settings settings_of(PyObject* bu, PyObject* ib, PyObject* g, PyObject* ml) {
    odds::Settings s{};
    if (!whole_cents(bu, s.base_unit) || !whole_cents(ib, s.initial_balance) || !whole_cents(g, s.goal) ||
        !whole_cents(ml, s.max_loss)) {
        refuse(PyExc_ValueError, "exact odds need amounts in whole cents");
    }
    if (s.base_unit <= 0 || s.goal < 0) {
        refuse(PyExc_ValueError, "exact odds need a base unit above 0 and a goal of 0 or more");
    }
    return s;
}

void watch(PyObject* limit, PyObject* fall, odds::Settings& s) {
    if ((limit != Py_None && !whole_cents(limit, s.table_limit)) || (fall != Py_None && !whole_cents(fall, s.fall))) {
        refuse(PyExc_ValueError, "exact odds need amounts in whole cents");
    }
}

// A solve that would take longer than allowed is refused before it starts: once
// started it runs to its end, with the interpreter lock released.
void refuse_if_too_long(double seconds, double max_seconds, const char* what) {
    if (seconds > max_seconds) {
        char message[300];
        std::snprintf(message, sizeof message, "%s would take about %.3g s on two cores, more than max_seconds=%g",
                      what, seconds, max_seconds);
        refuse(PyExc_ValueError, message);
    }
}

// No C++ exception may cross the released interpreter lock: `run_released` runs the
// work without the lock, catches whatever it throws inside, and `raise_failure` turns it into
// a Python error once the lock is held again.
struct Failure {
    enum class Kind { none, no_memory, too_large, other } kind = Kind::none;
    char what[200] = {};
};

template <class Work>
Failure run_released(Work&& work) {
    Failure failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (const std::bad_alloc&) {
        failure.kind = Failure::Kind::no_memory;
    } catch (const std::length_error& e) {
        failure.kind = Failure::Kind::too_large;
        std::snprintf(failure.what, sizeof failure.what, "%s", e.what());
    } catch (const std::exception& e) {
        failure.kind = Failure::Kind::other;
        std::snprintf(failure.what, sizeof failure.what, "%s", e.what());
    } catch (...) {
        failure.kind = Failure::Kind::other;
        std::snprintf(failure.what, sizeof failure.what, "an unknown C++ exception");
    }
    Py_END_ALLOW_THREADS
    return failure;
}

void raise_failure(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Kind::none:
            return;
        case Failure::Kind::no_memory:
            PyErr_NoMemory();
            break;
        case Failure::Kind::too_large:
            PyErr_Format(PyExc_MemoryError, "the chain is too large to hold in memory (%s)", failure.what);
            break;
        case Failure::Kind::other:
            PyErr_Format(PyExc_RuntimeError, "the exact solve failed: %s", failure.what);
            break;
    }
    throw PyErrOccurred{};
}

Ref figures(const odds::Settings& s, const odds::Result& r, const char* method) {
    return Ref::consuming(Py_BuildValue(
        "{s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:L,s:L,s:L,s:s}", "probability", r.probability, "expected_profit",
        (r.expected_final - static_cast<double>(s.initial_balance)) / 100.0, "expected_final_balance",
        r.expected_final / 100.0, "expected_spins", r.expected_spins, "expected_wagered", r.expected_wagered / 100.0,
        "limit_probability", r.limit_probability, "fall_probability", r.fall_probability, "largest_stake_cents",
        static_cast<long long>(r.largest_stake), "states", static_cast<long long>(r.states), "levels",
        static_cast<long long>(r.levels), "method", method));
}

PyObject* py_exact(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "table_limit", "max_states",
                                  "fall", "method", "max_seconds", nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None, *fall = Py_None;
    long long max_states = 20'000'000;
    const char* method = "walk";
    double max_seconds = 60.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OLO$sd:exact", const_cast<char**>(names), &bu, &ib, &g,
                                     &ml, &limit, &max_states, &fall, &method, &max_seconds)) {
        return nullptr;
    }
    try {
        odds::Settings s = settings_of(bu, ib, g, ml);
        watch(limit, fall, s);
        s.max_states = max_states;
        const bool by_grid = std::strcmp(method, "levels") == 0;
        if (!by_grid && std::strcmp(method, "walk") != 0) {
            refuse(PyExc_ValueError, "method is 'walk' (the default) or 'levels' (the plain solve over the grid)");
        }
        if (!by_grid) refuse_if_too_long(odds::solve_cost(s).seconds, max_seconds, "solving exactly");
        odds::Result r;
        raise_failure(run_released([&] { r = by_grid ? odds::solve_by_grid(s) : odds::solve(s); }));
        if (r.too_large) {
            PyErr_Format(PyExc_MemoryError, "the chain is too large to solve exactly (more than %lld states)",
                         max_states);
            return nullptr;
        }
        return figures(s, r, method).release();
    } catch (const PyErrOccurred&) {
        return nullptr;
    }
}

// cost(...) -> {"seconds": s, "bytes": b}: what exact(...) would take.
PyObject* py_cost(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "table_limit", "fall",
                                  nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None, *fall = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O$O:cost", const_cast<char**>(names), &bu, &ib, &g, &ml,
                                     &limit, &fall)) {
        return nullptr;
    }
    try {
        odds::Settings s = settings_of(bu, ib, g, ml);
        watch(limit, fall, s);
        const odds::Cost c = odds::solve_cost(s);
        return Py_BuildValue("{s:d,s:d}", "seconds", c.seconds, "bytes", c.bytes);
    } catch (const PyErrOccurred&) {
        return nullptr;
    }
}

Ref final_balances(const odds::Distribution& d) {
    Ref finals = Ref::consuming(PyList_New(static_cast<Py_ssize_t>(d.final_balance.size())));
    for (size_t i = 0; i < d.final_balance.size(); ++i) {
        PyList_SET_ITEM(finals.get(), static_cast<Py_ssize_t>(i),
                        require(Py_BuildValue("(dd)", static_cast<double>(d.final_balance[i].first) / 100.0,
                                              d.final_balance[i].second)));
    }
    return finals;
}

Ref floats(const std::vector<double>& values) {
    Ref list = Ref::consuming(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_float(values[i]).release());
    }
    return list;
}

// distribution(...) -> {"final_balance": [(balance, p)], "ends_at_spin": [p0, p1, ...],
// "unfinished": p, plus exact(...)'s figures}: the session's outcome in full.
PyObject* py_distribution(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "tail", "spins",
                                  "max_seconds", nullptr};
    PyObject *bu, *ib, *g, *ml;
    double tail = 1e-12, max_seconds = 60.0;
    int spins = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$dpd:distribution", const_cast<char**>(names), &bu, &ib,
                                     &g, &ml, &tail, &spins, &max_seconds)) {
        return nullptr;
    }
    try {
        odds::Settings s = settings_of(bu, ib, g, ml);
        // The spin counts have no end: they are followed until less than `tail` of
        // the sessions are still playing, so `tail` must be above 0.
        if (!(tail > 0.0 && tail < 1.0)) refuse(PyExc_ValueError, "tail must be above 0 and below 1");
        refuse_if_too_long(odds::solve_cost(s).seconds, max_seconds, "the exact distribution");
        odds::Distribution d;
        if (spins) {
            // The spin counts' cost needs the session's expected spins: one plain solve first.
            odds::Result r;
            raise_failure(run_released([&] { r = odds::solve(s); }));
            refuse_if_too_long(odds::spins_cost(s, r.expected_spins, tail), max_seconds,
                               "counting the spins exactly (spins=False leaves them out)");
        }
        raise_failure(run_released([&] { d = odds::distribution(s, spins != 0, tail); }));
        Ref result = figures(s, d.result, "walk");
        require_ok(PyDict_SetItemString(result.get(), "final_balance", final_balances(d).get()));
        if (spins) {
            require_ok(PyDict_SetItemString(result.get(), "ends_at_spin", floats(d.ends_at_spin).get()));
            require_ok(PyDict_SetItemString(result.get(), "unfinished", new_float(d.unfinished).get()));
        }
        return result.release();
    } catch (const PyErrOccurred&) {
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_exact)),
     METH_VARARGS | METH_KEYWORDS,
     "exact(base_unit, initial_balance, goal, max_loss, table_limit=None, max_states=20000000, fall=None, *,\n"
     "      method='walk', max_seconds=60)\n"
     "The exact odds of the simulated session (whole-cent amounts). limit_probability is the chance\n"
     "that a stake above table_limit is asked for, fall_probability the chance of standing `fall` or\n"
     "more below the session's own high. method='walk' follows the chain's shape and refuses (ValueError)\n"
     "a solve that would take longer than max_seconds; method='levels' is the plain level-by-level solve\n"
     "over the state grid, refused (MemoryError) when the grid would pass max_states cells (64 bytes each)."},
    {"distribution", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_distribution)),
     METH_VARARGS | METH_KEYWORDS,
     "distribution(base_unit, initial_balance, goal, max_loss, *, tail=1e-12, spins=True, max_seconds=60)\n"
     "exact(...)'s figures and the session's outcome in full: final_balance, the chance of every final\n"
     "balance (exact); ends_at_spin, the chance that the session ends after each number of spins, up to\n"
     "the first count at which less than `tail` of the sessions still play (that chance is `unfinished`).\n"
     "spins=False leaves the spin counts out (they cost most)."},
    {"cost", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_cost)), METH_VARARGS | METH_KEYWORDS,
     "cost(base_unit, initial_balance, goal, max_loss, table_limit=None, *, fall=None)\n"
     "What exact(...) would take, estimated from the settings: {'seconds': ..., 'bytes': ...}."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "tarvolen_odds", "Exact odds of the Tarvolen session.", 0, methods,
                   slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tv

PyMODINIT_FUNC PyInit_tarvolen_odds(void) { return PyModuleDef_Init(&tv::def); }
