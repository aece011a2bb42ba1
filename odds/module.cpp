// The module tarvolen_odds: the exact odds of the simulated session, and of the live
// session as the player plays it (live.hpp states what that chain assumes).
#include "../common/boundary.hpp"
#include "../common/py.hpp"
#include "chain.hpp"
#include "live.hpp"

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

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // no min and max macros over std::min and std::max
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

// The text of a macro's value.
#define TV_TEXT2(x) #x
#define TV_TEXT(x) TV_TEXT2(x)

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

constexpr char not_whole_cents[] = "exact odds need amounts in whole cents";

// The four amounts every entry point takes, checked.
odds::Settings settings_of(PyObject* bu, PyObject* ib, PyObject* g, PyObject* ml) {
    odds::Settings s{};
    if (!whole_cents(bu, s.base_unit) || !whole_cents(ib, s.initial_balance) || !whole_cents(g, s.goal) ||
        !whole_cents(ml, s.max_loss)) {
        refuse(PyExc_ValueError, not_whole_cents);
    }
    if (s.base_unit <= 0 || s.goal < 0) {
        refuse(PyExc_ValueError, "exact odds need a base unit above 0 and a goal of 0 or more");
    }
    return s;
}

void watch(PyObject* limit, PyObject* fall, odds::Settings& s) {
    if ((limit != Py_None && !whole_cents(limit, s.table_limit)) || (fall != Py_None && !whole_cents(fall, s.fall))) {
        refuse(PyExc_ValueError, not_whole_cents);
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

void refuse_if_too_long(double seconds, double max_seconds, const char* what, const char* cores = "two cores") {
    // A NaN compares false with every time, so it would let any solve through.
    if (std::isnan(max_seconds)) refuse(PyExc_ValueError, "max_seconds must be a number of seconds, not NaN");
    if (seconds > max_seconds) {
        char message[300];
        std::snprintf(message, sizeof message, "%s would take about %.3g s on %s, more than max_seconds=%g", what,
                      seconds, cores, max_seconds);
        refuse(PyExc_ValueError, message);
    }
}

// The bytes this process may hold: the machine's memory, and on POSIX the process's
// own limits of address space and data (ulimit -v, ulimit -d); on Windows the
// machine's memory and the process's address space.
double memory_within_reach() {
    double bytes = INFINITY;
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        bytes = std::fmin(static_cast<double>(status.ullTotalPhys), static_cast<double>(status.ullTotalVirtual));
    }
#else
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) bytes = static_cast<double>(pages) * static_cast<double>(page);
    for (int limit : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit held{};
        if (getrlimit(limit, &held) == 0 && held.rlim_cur != RLIM_INFINITY) {
            bytes = std::fmin(bytes, static_cast<double>(held.rlim_cur));
        }
    }
#endif
    return bytes;
}

// A solve that would hold more than the process may is refused before it starts,
// rather than failing to allocate somewhere inside it.
void refuse_if_too_large(double bytes, const char* what) {
    const double reach = memory_within_reach();
    if (bytes > reach) {
        char message[300];
        std::snprintf(message, sizeof message,
                      "%s would hold about %.3g GB in memory, more than the %.3g GB this process may use", what,
                      bytes / 1e9, reach / 1e9);
        refuse(PyExc_ValueError, message);
    }
}

// Both refusals of a solve, time first.
void refuse_beyond(const odds::Cost& cost, double max_seconds, const char* what, const char* cores) {
    refuse_if_too_long(cost.seconds, max_seconds, what, cores);
    refuse_if_too_large(cost.bytes, what);
}

// The spin counts have no end: they are followed until less than `tail` of the
// sessions are still playing, so `tail` must be above 0.
void refuse_unless_a_tail(double tail) {
    if (!(tail > 0.0 && tail < 1.0)) refuse(PyExc_ValueError, "tail must be above 0 and below 1");
}

constexpr char spins_too_long[] = "counting the spins exactly (spins=False leaves them out)";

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
            PyErr_SetString(PyExc_MemoryError, "the exact solve ran out of memory");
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

[[noreturn]] void too_large_grid(long long max_states) {
    PyErr_Format(PyExc_MemoryError, "the chain is too large to solve exactly (more than %lld states)", max_states);
    throw PyErrOccurred{};
}

Ref figures(const odds::Settings& s, const odds::Result& r, const char* method) {
    return Ref::consuming(
        Py_BuildValue("{s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:L,s:L,s:L,s:s}", "probability", r.probability, "expected_profit",
                      (r.expected_final - static_cast<double>(s.initial_balance)) / 100.0, "expected_final_balance",
                      r.expected_final / 100.0, "expected_spins", r.expected_spins, "expected_wagered",
                      r.expected_wagered / 100.0, "limit_probability", r.limit_probability, "fall_probability",
                      r.fall_probability, "largest_stake_cents", static_cast<long long>(r.largest_stake), "states",
                      static_cast<long long>(r.states), "levels", static_cast<long long>(r.levels), "method", method));
}

PyObject* py_exact(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {
        "base_unit", "initial_balance", "goal",        "max_loss", "table_limit", "max_states",
        "fall",      "method",          "max_seconds", nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None, *fall = Py_None;
    long long max_states = odds::default_max_states;
    const char* method = "walk";
    double max_seconds = 60.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OLO$sd:exact", const_cast<char**>(names), &bu, &ib, &g, &ml,
                                     &limit, &max_states, &fall, &method, &max_seconds)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        odds::Settings s = settings_of(bu, ib, g, ml);
        watch(limit, fall, s);
        s.max_states = max_states;
        // "levels" names the grid solve, solve_by_grid: the word callers have always used.
        const bool by_grid = std::strcmp(method, "levels") == 0;
        if (!by_grid && std::strcmp(method, "walk") != 0) {
            refuse(PyExc_ValueError, "method is 'walk' (the default) or 'levels' (the plain solve over the grid)");
        }
        // A grid past max_states is refused as too large, as callers have always been told.
        if (by_grid && odds::grid_too_large(s)) too_large_grid(max_states);
        const odds::Cost cost = by_grid ? odds::grid_cost(s) : odds::solve_cost(s);
        refuse_beyond(cost, max_seconds, by_grid ? "solving exactly over the grid" : "solving exactly",
                      by_grid ? "one core" : "two cores");
        const double seconds = cost.seconds;
        odds::Result r;
        raise_failure(run_released(
            [&](const std::atomic<bool>* stop) {
                s.stop = stop;
                r = by_grid ? odds::solve_by_grid(s) : odds::solve(s);
            },
            seconds > long_enough_to_interrupt));
        if (r.too_large) too_large_grid(max_states);
        return figures(s, r, method);
    });
}

// cost(...) -> {"seconds": s, "bytes": b}: what exact(...) would take.
PyObject* py_cost(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "table_limit", "fall", nullptr};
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
    static const char* names[] = {"base_unit", "initial_balance", "goal",        "max_loss",
                                  "tail",      "spins",           "max_seconds", nullptr};
    PyObject *bu, *ib, *g, *ml;
    double tail = 1e-12, max_seconds = 60.0;
    int spins = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$dpd:distribution", const_cast<char**>(names), &bu, &ib, &g,
                                     &ml, &tail, &spins, &max_seconds)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        odds::Settings s = settings_of(bu, ib, g, ml);
        refuse_unless_a_tail(tail);
        const odds::Cost cost = odds::solve_cost(s);
        refuse_beyond(cost, max_seconds, "the exact distribution", "two cores");
        double seconds = cost.seconds;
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
            refuse_if_too_long(seconds, max_seconds, spins_too_long);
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

// ---- the live session ----------------------------------------------------------

const char* const word_names[odds::words] = {"Won", "Lost", "Table Limit", "Tied"};

struct LiveCall {
    odds::LiveSettings settings{};
    bool plain = false;
    const char* mode = "Standard";
    const char* method = "rows";
};

// The settings of live(...), live_distribution(...) and live_cost(...), checked.
LiveCall live_call(PyObject* bu, PyObject* ib, PyObject* g, PyObject* ml, const char* mode, PyObject* limit,
                   const char* method) {
    const odds::Settings s = settings_of(bu, ib, g, ml);
    LiveCall call;
    call.settings = odds::LiveSettings{
        .base_unit = s.base_unit, .initial_balance = s.initial_balance, .goal = s.goal, .max_loss = s.max_loss};
    if (limit != Py_None) {
        if (!whole_cents(limit, call.settings.table_limit)) refuse(PyExc_ValueError, not_whole_cents);
        // Every stake is above a limit of 0 or less: refused, as exact(...) refuses it.
        if (call.settings.table_limit <= 0) refuse(PyExc_ValueError, "the table limit must be above 0");
        call.settings.has_limit = true;
    }
    if (std::strcmp(mode, "Conservative") == 0) {
        call.settings.conservative = true;
    } else if (std::strcmp(mode, "Standard") != 0) {
        refuse(PyExc_ValueError, "mode is 'Standard' (the default) or 'Conservative'");
    }
    call.mode = mode;
    if (std::strcmp(method, "plain") == 0) {
        call.plain = true;
    } else if (std::strcmp(method, "rows") != 0) {
        refuse(PyExc_ValueError, "method is 'rows' (the default) or 'plain' (the straightforward solve)");
    }
    call.method = method;
    return call;
}

odds::LiveResult live_solved(LiveCall& call, double max_seconds) {
    const odds::Cost cost = odds::live_cost(call.settings, call.plain);
    refuse_beyond(cost, max_seconds,
                  call.plain ? "the straightforward solve of the live session" : "solving the live session exactly",
                  call.plain ? "one core" : "up to eight cores");
    const double seconds = cost.seconds;
    odds::LiveResult r;
    raise_failure(run_released(
        [&](const std::atomic<bool>* stop) {
            call.settings.stop = stop;
            r = odds::solve_live(call.settings, call.plain);
        },
        call.plain || seconds > long_enough_to_interrupt));
    return r;
}

Ref live_figures(const LiveCall& call, const odds::LiveResult& r) {
    Ref outcomes = Ref::consuming(PyDict_New());
    Ref outcome_profit = Ref::consuming(PyDict_New());
    for (int w = 0; w < odds::words; ++w) {
        require_ok(PyDict_SetItemString(outcomes.get(), word_names[w], new_float(r.outcome[w]).get()));
        require_ok(
            PyDict_SetItemString(outcome_profit.get(), word_names[w], new_float(r.outcome_profit[w] / 100.0).get()));
    }
    const double initial = static_cast<double>(call.settings.initial_balance);
    // A mean over no session is no figure: None where every session is "Won".
    Ref missed = r.some_missed ? new_float(r.mean_loss_when_missed / 100.0) : Ref::owning(Py_None);
    Ref result = Ref::consuming(Py_BuildValue(
        "{s:O,s:O,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:O,s:L,s:L,s:L,s:L,s:s,s:s}", "outcomes", outcomes.get(),
        "outcome_profit", outcome_profit.get(), "probability", r.outcome[odds::won], "expected_profit",
        (r.expected_final - initial) / 100.0, "expected_final_balance", r.expected_final / 100.0, "expected_spins",
        r.expected_spins, "expected_bets_at_high", r.expected_visits, "expected_wagered", r.expected_wagered / 100.0,
        "limit_probability", r.limit_ends, "limit_tied_probability", r.limit_tied, "lose_most_probability", r.lose_most,
        "mean_loss_when_missed", missed.get(), "largest_stake_cents", static_cast<long long>(r.largest_stake), "states",
        static_cast<long long>(r.states), "levels", static_cast<long long>(r.levels), "sweeps",
        static_cast<long long>(r.sweeps), "mode", call.mode, "method", call.method));
    return result;
}

#define LIVE_ARGUMENTS "base_unit", "balance", "goal", "max_loss", "mode", "table_limit"

PyObject* py_live(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {LIVE_ARGUMENTS, "max_seconds", "method", nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None;
    const char* mode = "Standard";
    const char* method = "rows";
    double max_seconds = 60.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$sOds:live", const_cast<char**>(names), &bu, &ib, &g, &ml,
                                     &mode, &limit, &max_seconds, &method)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        LiveCall call = live_call(bu, ib, g, ml, mode, limit, method);
        return live_figures(call, live_solved(call, max_seconds));
    });
}

// live_distribution(...) -> live(...)'s figures, "final_balance": [(balance, p)], and
// (spins=True) "ends_at_spin": [p0, p1, ...] with "unfinished": p.
PyObject* py_live_distribution(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {LIVE_ARGUMENTS, "tail", "spins", "max_seconds", "method", nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None;
    const char* mode = "Standard";
    const char* method = "rows";
    double tail = 1e-12, max_seconds = 60.0;
    int spins = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$sOdpds:live_distribution", const_cast<char**>(names), &bu,
                                     &ib, &g, &ml, &mode, &limit, &tail, &spins, &max_seconds, &method)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        LiveCall call = live_call(bu, ib, g, ml, mode, limit, method);
        refuse_unless_a_tail(tail);
        const odds::LiveResult r = live_solved(call, max_seconds);
        std::vector<double> ends;
        double unfinished = 0;
        if (spins) {
            const double seconds = odds::live_spins_cost(call.settings, r.expected_spins, tail);
            refuse_if_too_long(seconds, max_seconds, spins_too_long);
            raise_failure(run_released(
                [&](const std::atomic<bool>* stop) {
                    call.settings.stop = stop;
                    odds::live_spin_counts(call.settings, r.expected_spins, tail, ends, unfinished);
                },
                seconds > long_enough_to_interrupt));
        }
        Ref result = live_figures(call, r);
        odds::Distribution d;
        d.final_balance = r.final_balance;
        require_ok(PyDict_SetItemString(result.get(), "final_balance", final_balances(d).get()));
        if (spins) {
            require_ok(PyDict_SetItemString(result.get(), "ends_at_spin", floats(ends).get()));
            require_ok(PyDict_SetItemString(result.get(), "unfinished", new_float(unfinished).get()));
        }
        return result;
    });
}

// live_cost(...) -> {"seconds": s, "bytes": b}: what live(...) would take.
PyObject* py_live_cost(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {LIVE_ARGUMENTS, nullptr};
    PyObject *bu, *ib, *g, *ml, *limit = Py_None;
    const char* mode = "Standard";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$sO:live_cost", const_cast<char**>(names), &bu, &ib, &g, &ml,
                                     &mode, &limit)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        const LiveCall call = live_call(bu, ib, g, ml, mode, limit, "rows");
        const odds::Cost c = odds::live_cost(call.settings);
        return Ref::consuming(Py_BuildValue("{s:d,s:d}", "seconds", c.seconds, "bytes", c.bytes));
    });
}

// The cells of live_map(...) and live_map_cost(...): every goal with every loss limit,
// each pair checked as live(...) checks its amounts.
struct MapCall {
    LiveCall call;
    std::vector<odds::LiveMapCell> cells;
    Py_ssize_t goals = 0, losses = 0;
};

MapCall map_call(PyObject* bu, PyObject* ib, PyObject* goals, PyObject* losses, const char* mode, PyObject* limit) {
    // Lists of our own: converting an amount runs Python code, which could change the
    // caller's sequences under us.
    if (!PySequence_Check(goals) || PyUnicode_Check(goals) || PyBytes_Check(goals) || !PySequence_Check(losses) ||
        PyUnicode_Check(losses) || PyBytes_Check(losses)) {
        refuse(PyExc_TypeError, "goals and max_losses must be sequences of amounts");
    }
    Ref g = Ref::consuming(PySequence_List(goals));
    Ref l = Ref::consuming(PySequence_List(losses));
    MapCall map;
    map.goals = PyList_GET_SIZE(g.get());
    map.losses = PyList_GET_SIZE(l.get());
    if (map.goals * map.losses > 10000) refuse(PyExc_ValueError, "a map has at most 10,000 cells");
    for (Py_ssize_t i = 0; i < map.goals; ++i) {
        for (Py_ssize_t j = 0; j < map.losses; ++j) {
            map.call = live_call(bu, ib, PyList_GET_ITEM(g.get(), i), PyList_GET_ITEM(l.get(), j), mode, limit, "rows");
            map.cells.push_back(
                odds::LiveMapCell{.goal = map.call.settings.goal, .max_loss = map.call.settings.max_loss});
        }
    }
    if (map.cells.empty()) {  // the settings still checked, as a cell of them would be
        const Ref zero = Ref::consuming(PyLong_FromLong(0));
        map.call = live_call(bu, ib, zero.get(), zero.get(), mode, limit, "rows");
    }
    return map;
}

#define MAP_ARGUMENTS "base_unit", "balance", "goals", "max_losses", "mode", "table_limit"

// live_map(...) -> [[{"probability": p, "expected_profit": x} for each loss limit] for each goal].
PyObject* py_live_map(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {MAP_ARGUMENTS, "max_seconds", nullptr};
    PyObject *bu, *ib, *goals, *losses, *limit = Py_None;
    const char* mode = "Standard";
    double max_seconds = 60.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$sOd:live_map", const_cast<char**>(names), &bu, &ib, &goals,
                                     &losses, &mode, &limit, &max_seconds)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        MapCall map = map_call(bu, ib, goals, losses, mode, limit);
        const odds::Cost cost = odds::live_map_cost(map.call.settings, map.cells);
        refuse_beyond(cost, max_seconds, "solving the map of live sessions exactly", "up to eight cores");
        raise_failure(run_released(
            [&](const std::atomic<bool>* stop) {
                map.call.settings.stop = stop;
                odds::solve_live_map(map.call.settings, map.cells);
            },
            cost.seconds > long_enough_to_interrupt));
        const double initial = static_cast<double>(map.call.settings.initial_balance);
        Ref rows = Ref::consuming(PyList_New(map.goals));
        for (Py_ssize_t i = 0; i < map.goals; ++i) {
            Ref row = Ref::consuming(PyList_New(map.losses));
            for (Py_ssize_t j = 0; j < map.losses; ++j) {
                const odds::LiveMapCell& c = map.cells[static_cast<size_t>(i * map.losses + j)];
                Ref cell = Ref::consuming(Py_BuildValue("{s:d,s:d}", "probability", c.won, "expected_profit",
                                                        (c.expected_final - initial) / 100.0));
                PyList_SET_ITEM(row.get(), j, cell.release());
            }
            PyList_SET_ITEM(rows.get(), i, row.release());
        }
        return rows;
    });
}

// live_map_cost(...) -> {"seconds": s, "bytes": b}: what live_map(...) would take.
PyObject* py_live_map_cost(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {MAP_ARGUMENTS, nullptr};
    PyObject *bu, *ib, *goals, *losses, *limit = Py_None;
    const char* mode = "Standard";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$sO:live_map_cost", const_cast<char**>(names), &bu, &ib,
                                     &goals, &losses, &mode, &limit)) {
        return nullptr;
    }
    return guarded([&]() -> Ref {
        const MapCall map = map_call(bu, ib, goals, losses, mode, limit);
        const odds::Cost c = odds::live_map_cost(map.call.settings, map.cells);
        return Ref::consuming(Py_BuildValue("{s:d,s:d}", "seconds", c.seconds, "bytes", c.bytes));
    });
}

PyMethodDef methods[] = {
    // The default of max_states stands in the text as a macro.
    // clang-format off
    {"exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_exact)),
     METH_VARARGS | METH_KEYWORDS,
     "exact(base_unit, initial_balance, goal, max_loss, table_limit=None, max_states=" TV_TEXT(TV_DEFAULT_MAX_STATES)
     ", fall=None, *,\n"
     "      method='walk', max_seconds=60)\n"
     "The exact odds of the simulated session (whole-cent amounts). limit_probability is the chance\n"
     "that a stake above table_limit is asked for, fall_probability the chance of standing `fall` or\n"
     "more below the session's own high. method='walk' follows the chain's shape; method='levels' is the\n"
     "plain level-by-level solve over the state grid, refused (MemoryError) when the grid would pass\n"
     "max_states cells (about 100 bytes each). Either is refused (ValueError) before it starts when it\n"
     "would take longer than max_seconds or hold more memory than the process may use."},
    // clang-format on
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
    {"live", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_live)), METH_VARARGS | METH_KEYWORDS,
     "live(base_unit, balance, goal, max_loss, *, mode='Standard', table_limit=None, max_seconds=60,\n"
     "     method='rows')\n"
     "The exact odds of the live session as the player plays it (whole-cent amounts), in Standard or\n"
     "Conservative play, with or without a table limit: outcomes, the chance of each outcome word the\n"
     "close names ('Won', 'Lost', 'Table Limit', 'Tied'); outcome_profit, each word's part of the expected\n"
     "profit (the chance of each final balance it closes with times the money made there, summed: a 'Tied'\n"
     "that the table limit stops can lose money); the expected profit, spins and amount wagered;\n"
     "limit_probability, the chance that the table limit ends the session (limit_tied_probability: and the\n"
     "close names it 'Tied', one target's share of the next stake being within the limit); lose_most_probability, of\n"
     "losing at least 80 % of the loss limit; mean_loss_when_missed (None when no session misses the goal);\n"
     "largest_stake_cents; expected_bets_at_high, the bets placed with the balance at its high (the first,\n"
     "and one after every win that regains the high): each is where a wait for misses in a row comes.\n"
     "The chain assumes one placement and one result per pass of the loop (the host's can_I_bet and\n"
     "bet_time_closed wait for the table) and the arithmetic of whole cents: for amounts that binary\n"
     "floats hold exactly (base units 0.5, 1, 5 with whole balances) that is the module's own\n"
     "arithmetic; for others the two can part at exact ties. method='plain' is the straightforward\n"
     "reference solve. Either is refused (ValueError) before it starts when it would take longer than\n"
     "max_seconds or hold more memory than the process may use."},
    {"live_distribution", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_live_distribution)),
     METH_VARARGS | METH_KEYWORDS,
     "live_distribution(base_unit, balance, goal, max_loss, *, mode='Standard', table_limit=None,\n"
     "                  tail=1e-12, spins=True, max_seconds=60, method='rows')\n"
     "live(...)'s figures and the session's outcome in full: final_balance, the chance of every final\n"
     "balance (exact); ends_at_spin, the chance that the session ends after each number of spins, up to\n"
     "the first count at which less than `tail` of the sessions still play (that chance is `unfinished`).\n"
     "spins=False leaves the spin counts out (they cost most; refused above max_seconds)."},
    {"live_cost", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_live_cost)),
     METH_VARARGS | METH_KEYWORDS,
     "live_cost(base_unit, balance, goal, max_loss, *, mode='Standard', table_limit=None)\n"
     "What live(...) would take, estimated from the settings: {'seconds': ..., 'bytes': ...}."},
    {"live_map", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_live_map)),
     METH_VARARGS | METH_KEYWORDS,
     "live_map(base_unit, balance, goals, max_losses, *, mode='Standard', table_limit=None, max_seconds=60)\n"
     "live(...)'s chance of 'Won' and expected profit for every goal with every loss limit, solved at\n"
     "once: [[{'probability': p, 'expected_profit': x} for each loss limit] for each goal]. A level of the\n"
     "high knows of its high only its budget, so each budget is walked once for every cell that has it:\n"
     "the whole map costs about what one session with the widest budgets does. The figures are live(...)'s\n"
     "to within about 1e-13. Refused (ValueError) before it starts when it would take longer than\n"
     "max_seconds."},
    {"live_map_cost", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_live_map_cost)),
     METH_VARARGS | METH_KEYWORDS,
     "live_map_cost(base_unit, balance, goals, max_losses, *, mode='Standard', table_limit=None)\n"
     "What live_map(...) would take, estimated from the settings: {'seconds': ..., 'bytes': ...}."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {{0, nullptr}};
const char module_doc[] =
    "Exact odds of the Tarvolen session.\n"
    "\n"
    "exact(), distribution() and cost() solve the simulated session of Tarvolen_Simulator (what\n"
    "Tarvolen_Percentage estimates). live(), live_distribution() and live_cost() solve the live session as\n"
    "Tarvolen_Strategy plays it, in Standard or Conservative play, with or without a table limit, ending\n"
    "in one of the close's words 'Won', 'Lost', 'Table Limit', 'Tied'; live_map() and live_map_cost() give\n"
    "the chance of 'Won' and the expected profit of a whole grid of goals x loss limits at once. The live\n"
    "chain assumes:\n"
    "  - one placement and one result per pass of the loop: the host's can_I_bet and bet_time_closed wait\n"
    "    for the table's next phase, as the live session relies on;\n"
    "  - amounts in whole cents, with the arithmetic of whole cents: for amounts that binary floats hold\n"
    "    exactly (base units 0.5, 1, 5 with whole balances) that is the module's own arithmetic; for\n"
    "    others the two can part at exact ties (base unit 0.1, balance 164.74, goal 15.3: a balance of\n"
    "    exactly 180.04 is the goal in cents, while 164.74 + 15.3 is 180.04000000000002 in floats);\n"
    "  - a fair single-zero wheel: a spin on two dozens (or columns) wins with 24/37.";

PyModuleDef def = {PyModuleDef_HEAD_INIT, "tarvolen_odds", module_doc, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tv

PyMODINIT_FUNC PyInit_tarvolen_odds(void) { return PyModuleDef_Init(&tv::def); }
