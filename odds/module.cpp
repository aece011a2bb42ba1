// The module tarvolen_odds: the exact odds of the simulated session.
#include "../common/boundary.hpp"
#include "../common/py.hpp"
#include "chain.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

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
    // Inside the solve a limit of 0 means "no limit"; a table limit given as 0 (or
    // less) is one that every stake is above, so it is refused rather than read as none.
    if (limit != Py_None && s.table_limit <= 0) {
        refuse(PyExc_ValueError, "the table limit must be above 0");
    }
}

// A solve that would take longer than allowed is refused before it starts.
// Once started it runs with the interpreter lock released; one that may take longer
// than this is watched for Ctrl-C (a thread of its own costs about 50 us).
constexpr double long_enough_to_interrupt = 0.02;

void refuse_if_too_long(double seconds, double max_seconds, const char* what) {
    if (seconds > max_seconds) {
        char message[300];
        std::snprintf(message, sizeof message, "%s would take about %.3g s on two cores, more than max_seconds=%g",
                      what, seconds, max_seconds);
        refuse(PyExc_ValueError, message);
    }
}

// No C++ exception may cross the released interpreter lock: the work runs without
// the lock, whatever it throws is caught there, and `raise_failure` turns it into a
// Python error once the lock is held again.
struct Failure {
    enum class Kind { none, no_memory, too_large, other, interrupted } kind = Kind::none;
    char what[200] = {};
};

template <class Work>
void run_catching(Work& work, Failure& failure) noexcept {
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
    } catch (const odds::Stopped&) {
        failure.kind = Failure::Kind::interrupted;
    } catch (...) {
        failure.kind = Failure::Kind::other;
        std::snprintf(failure.what, sizeof failure.what, "an unknown C++ exception");
    }
}

// Runs `work(stop)` without the interpreter lock. Work that may be long runs on a
// thread of its own while this one waits, taking the lock back every 50 ms to let
// Ctrl-C through: a signal handler's error asks the work to stop (it does within a
// level of the high) and is raised once it has.
template <class Work>
Failure run_released(Work&& work, bool may_be_long) {
    Failure failure;
    std::atomic<bool> stop{false};
    auto with_stop = [&] { work(&stop); };
    bool interrupted = false;
    Py_BEGIN_ALLOW_THREADS
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread worker;
    if (may_be_long) {
        try {
            worker = std::thread([&] {
                run_catching(with_stop, failure);
                std::lock_guard<std::mutex> held(lock);
                done = true;
                finished.notify_one();
            });
        } catch (const std::system_error&) {  // no thread to spare: the work runs here
        }
    }
    if (worker.joinable()) {
        std::unique_lock<std::mutex> held(lock);
        while (!finished.wait_for(held, std::chrono::milliseconds(50), [&] { return done; })) {
            if (interrupted) continue;
            held.unlock();
            Py_BLOCK_THREADS
            interrupted = PyErr_CheckSignals() < 0;
            Py_UNBLOCK_THREADS
            if (interrupted) stop = true;
            held.lock();
        }
        held.unlock();
        worker.join();
    } else {
        run_catching(with_stop, failure);
    }
    Py_END_ALLOW_THREADS
    if (interrupted) failure.kind = Failure::Kind::interrupted;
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
        case Failure::Kind::interrupted:  // the signal handler's error is set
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
    return guarded([&]() -> Ref {
        odds::Settings s = settings_of(bu, ib, g, ml);
        watch(limit, fall, s);
        s.max_states = max_states;
        const bool by_grid = std::strcmp(method, "levels") == 0;
        if (!by_grid && std::strcmp(method, "walk") != 0) {
            refuse(PyExc_ValueError, "method is 'walk' (the default) or 'levels' (the plain solve over the grid)");
        }
        const double seconds = by_grid ? INFINITY : odds::solve_cost(s).seconds;
        if (!by_grid) refuse_if_too_long(seconds, max_seconds, "solving exactly");
        odds::Result r;
        raise_failure(run_released(
            [&](const std::atomic<bool>* stop) {
                s.stop = stop;
                r = by_grid ? odds::solve_by_grid(s) : odds::solve(s);
            },
            seconds > long_enough_to_interrupt));
        if (r.too_large) {
            PyErr_Format(PyExc_MemoryError, "the chain is too large to solve exactly (more than %lld states)",
                         max_states);
            throw PyErrOccurred{};
        }
        return figures(s, r, method);
    });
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
    return guarded([&]() -> Ref {
        odds::Settings s = settings_of(bu, ib, g, ml);
        watch(limit, fall, s);
        const odds::Cost c = odds::solve_cost(s);
        return Ref::consuming(Py_BuildValue("{s:d,s:d}", "seconds", c.seconds, "bytes", c.bytes));
    });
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
    return guarded([&]() -> Ref {
        odds::Settings s = settings_of(bu, ib, g, ml);
        // The spin counts have no end: they are followed until less than `tail` of
        // the sessions are still playing, so `tail` must be above 0.
        if (!(tail > 0.0 && tail < 1.0)) refuse(PyExc_ValueError, "tail must be above 0 and below 1");
        double seconds = odds::solve_cost(s).seconds;
        refuse_if_too_long(seconds, max_seconds, "the exact distribution");
        odds::Distribution d;
        if (spins) {
            // The spin counts' cost needs the session's expected spins: one plain solve first.
            odds::Result r;
            raise_failure(run_released(
                [&](const std::atomic<bool>* stop) {
                    s.stop = stop;
                    r = odds::solve(s);
                },
                seconds > long_enough_to_interrupt));
            seconds = odds::spins_cost(s, r.expected_spins, tail);
            refuse_if_too_long(seconds, max_seconds, "counting the spins exactly (spins=False leaves them out)");
        }
        raise_failure(run_released(
            [&](const std::atomic<bool>* stop) {
                s.stop = stop;
                d = odds::distribution(s, spins != 0, tail);
            },
            seconds > long_enough_to_interrupt));
        Ref result = figures(s, d.result, "walk");
        require_ok(PyDict_SetItemString(result.get(), "final_balance", final_balances(d).get()));
        if (spins) {
            require_ok(PyDict_SetItemString(result.get(), "ends_at_spin", floats(d.ends_at_spin).get()));
            require_ok(PyDict_SetItemString(result.get(), "unfinished", new_float(d.unfinished).get()));
        }
        return result;
    });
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
