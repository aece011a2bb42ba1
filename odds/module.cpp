// The module tarvolen_odds: the exact odds of the simulated session.
#include "../common/py.hpp"
#include "chain.hpp"

#include <cmath>

namespace tv {
namespace {

// Whole cents of a number given in the host's units, or -1 when it is not a whole
// number of cents (the exact solution needs the cents grid).
bool whole_cents(PyObject* value, int64_t& cents) {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrOccurred{};
    double c = std::nearbyint(v * 100.0);
    if (!std::isfinite(v) || std::fabs(c) > 1e15 || std::fabs(c - v * 100.0) > 1e-6) return false;
    cents = static_cast<int64_t>(c);
    return true;
}

PyObject* py_exact(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "table_limit",
                                  "max_states", "fall", nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None, *fall = Py_None;
    long long max_states = 20'000'000;  // cells of the state grid, 64 bytes each
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OLO:exact", const_cast<char**>(names), &bu, &ib,
                                     &g, &ml, &limit, &max_states, &fall)) {
        return nullptr;
    }
    try {
        odds::Settings s{};
        s.max_states = max_states;
        if (!whole_cents(bu, s.base_unit) || !whole_cents(ib, s.initial_balance) || !whole_cents(g, s.goal) ||
            !whole_cents(ml, s.max_loss) || (limit != Py_None && !whole_cents(limit, s.table_limit)) ||
            (fall != Py_None && !whole_cents(fall, s.fall))) {
            PyErr_SetString(PyExc_ValueError, "exact odds need amounts in whole cents");
            return nullptr;
        }
        if (s.base_unit <= 0 || s.goal < 0) {
            PyErr_SetString(PyExc_ValueError, "exact odds need a base unit above 0 and a goal of 0 or more");
            return nullptr;
        }
        odds::Result r;
        Py_BEGIN_ALLOW_THREADS
        r = odds::solve(s);
        Py_END_ALLOW_THREADS
        if (r.too_large) {
            PyErr_Format(PyExc_MemoryError, "the chain is too large to solve exactly (more than %lld states)",
                         max_states);
            return nullptr;
        }
        return Py_BuildValue("{s:d,s:d,s:d,s:d,s:d,s:L,s:L,s:L}", "probability", r.probability,
                             "expected_profit", (r.expected_final - static_cast<double>(s.initial_balance)) / 100.0,
                             "expected_final_balance", r.expected_final / 100.0, "expected_spins",
                             r.expected_spins, "limit_probability", r.limit_probability, "largest_stake_cents",
                             static_cast<long long>(r.largest_stake), "states", static_cast<long long>(r.states),
                             "levels", static_cast<long long>(r.levels));
    } catch (const PyErrOccurred&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// distribution(...) -> {"final_balance": [(balance, p)], "ends_at_spin": [p0, p1, ...],
// "unfinished": p}: the session's outcome spin by spin.
PyObject* py_distribution(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "max_live_states",
                                  "tail", nullptr};
    PyObject *bu, *ib, *g, *ml;
    long long max_live = 100'000;
    double tail = 1e-9;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|Ld:distribution", const_cast<char**>(names), &bu, &ib,
                                     &g, &ml, &max_live, &tail)) {
        return nullptr;
    }
    try {
        odds::Settings s{};
        if (!whole_cents(bu, s.base_unit) || !whole_cents(ib, s.initial_balance) || !whole_cents(g, s.goal) ||
            !whole_cents(ml, s.max_loss) || s.base_unit <= 0) {
            PyErr_SetString(PyExc_ValueError, "exact odds need amounts in whole cents and a base unit above 0");
            return nullptr;
        }
        odds::Distribution d;
        Py_BEGIN_ALLOW_THREADS
        d = odds::distribution(s, max_live, tail);
        Py_END_ALLOW_THREADS
        if (d.too_large) {
            PyErr_Format(PyExc_MemoryError, "more than %lld states in play at once: too large to follow exactly",
                         max_live);
            return nullptr;
        }
        Ref finals = Ref::consuming(PyList_New(static_cast<Py_ssize_t>(d.final_balance.size())));
        for (size_t i = 0; i < d.final_balance.size(); ++i) {
            PyList_SET_ITEM(finals.get(), static_cast<Py_ssize_t>(i),
                            require(Py_BuildValue("(dd)", static_cast<double>(d.final_balance[i].first) / 100.0,
                                                  d.final_balance[i].second)));
        }
        Ref spins = Ref::consuming(PyList_New(static_cast<Py_ssize_t>(d.ends_at_spin.size())));
        for (size_t i = 0; i < d.ends_at_spin.size(); ++i) {
            PyList_SET_ITEM(spins.get(), static_cast<Py_ssize_t>(i), new_float(d.ends_at_spin[i]).release());
        }
        return Py_BuildValue("{s:O,s:O,s:d}", "final_balance", finals.get(), "ends_at_spin", spins.get(),
                             "unfinished", d.unfinished);
    } catch (const PyErrOccurred&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef methods[] = {
    {"distribution", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_distribution)),
     METH_VARARGS | METH_KEYWORDS,
     "distribution(base_unit, initial_balance, goal, max_loss, max_live_states=100000, tail=1e-9)\n"
     "The chance that the session ends at each spin count and at each final balance."},
    {"exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_exact)),
     METH_VARARGS | METH_KEYWORDS,
     "exact(base_unit, initial_balance, goal, max_loss, table_limit=None, max_states=20000000, fall=None)\n"
     "The exact odds of the simulated session (whole-cent amounts). MemoryError when the\n"
     "state grid would have more than max_states cells (64 bytes each). limit_probability is the\n"
     "chance of a stake above table_limit, or of a fall of `fall` below the session's high."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "tarvolen_odds", "Exact odds of the Tarvolen session.", 0, methods,
                   slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tv

PyMODINIT_FUNC PyInit_tarvolen_odds(void) { return PyModuleDef_Init(&tv::def); }
