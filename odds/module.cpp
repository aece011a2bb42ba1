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
                                  "max_states", nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None;
    long long max_states = 20'000'000;  // cells of the state grid, 64 bytes each
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OL:exact", const_cast<char**>(names), &bu, &ib,
                                     &g, &ml, &limit, &max_states)) {
        return nullptr;
    }
    try {
        odds::Settings s{};
        s.max_states = max_states;
        if (!whole_cents(bu, s.base_unit) || !whole_cents(ib, s.initial_balance) || !whole_cents(g, s.goal) ||
            !whole_cents(ml, s.max_loss) || (limit != Py_None && !whole_cents(limit, s.table_limit))) {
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

PyMethodDef methods[] = {
    {"exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_exact)),
     METH_VARARGS | METH_KEYWORDS,
     "exact(base_unit, initial_balance, goal, max_loss, table_limit=None, max_states=20000000)\n"
     "The exact odds of the simulated session (whole-cent amounts). MemoryError when the\n"
     "state grid would have more than max_states cells (64 bytes each)."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "tarvolen_odds", "Exact odds of the Tarvolen session.", 0, methods,
                   slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tv

PyMODINIT_FUNC PyInit_tarvolen_odds(void) { return PyModuleDef_Init(&tv::def); }
