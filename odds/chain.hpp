// The simulated session as an absorbing Markov chain, solved exactly.
//
// Amounts are whole cents. A state is (balance b, high-water mark h, stake s); a
// spin loses with probability 13/37 (b - s, h, s + 4u) and wins with 24/37, taking
// the balance to n = b + s/2: at or above the high it resets, (n, n, 2u); below it
// the stake steps down, (n, h, max(s - 2u, 2u)). The session stops before a spin
// when b < floor + s ("no") or b >= target ("yes"), with floor = initial - max_loss
// and target = initial + goal.
//
// Two solvers. `solve` follows the chain's shape (level.hpp): the high never falls,
// every level of the high is entered only at its reset (h, h, 2u), and inside a
// level the state is a walk of the stake alone, so each level's exits are found on
// their own (two threads share the levels) and the levels are then combined in one
// upward pass. `solve_by_grid`, the grid solve (method="levels" to callers), is the
// plain level-by-level solve over the whole state grid, kept as the reference the
// walk is checked against.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace tv::odds {

// A solve asked to stop (from another thread) throws Stopped within a level of the
// high, or within a few thousand spins of a level's walk.
struct Stopped {};

// The largest state grid solve_by_grid takes when the caller names no other (a macro
// too, for the module's documentation text).
#define TV_DEFAULT_MAX_STATES 20000000
inline constexpr int64_t default_max_states = TV_DEFAULT_MAX_STATES;

struct Settings {
    int64_t base_unit;                        // cents
    int64_t initial_balance;                  // cents
    int64_t goal;                             // cents, >= 0
    int64_t max_loss;                         // cents
    int64_t table_limit = 0;                  // cents; a stake above it asked for is watched; <= 0: none
    int64_t fall = 0;                         // cents; a fall this deep below the session's high is watched; <= 0: none
    int64_t max_states = default_max_states;  // solve_by_grid only: refuse larger state grids
    const std::atomic<bool>* stop = nullptr;  // set: stop as soon as possible (throws Stopped)
};

inline void stop_if_asked(const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped{};
}

struct Result {
    double probability = 0;     // of reaching the goal
    double expected_final = 0;  // expected final balance, cents
    double expected_spins = 0;
    double expected_wagered = 0;   // expected sum of the stakes of a session, cents
    double limit_probability = 0;  // of ever being asked for a stake above the table limit
    double fall_probability = 0;   // of ever standing `fall` or more below the session's high
    int64_t largest_stake = 0;     // the largest stake the session asks for, cents (the walk: with a
                                   // chance above 1e-300; the grid: of any state it can reach)
    int64_t states = 0;            // non-absorbing states solved
    int64_t levels = 0;            // levels of the high-water mark solved
    bool too_large = false;        // solve_by_grid: the grid passes max_states
};

Result solve(const Settings& settings);
Result solve_by_grid(const Settings& settings);
// The grid solve_by_grid would need passes max_states (known before anything is held).
bool grid_too_large(const Settings& settings);

// What a solve will cost, from the settings alone, before any of it is done: the
// seconds `solve` takes on two cores of an ordinary machine (calibrated on this
// one; a refusal says the figure), and the bytes it holds at its peak.
struct Cost {
    double seconds = 0;
    double bytes = 0;
};
Cost solve_cost(const Settings& settings);
// The same for solve_by_grid, on one core: every level walks the states below its high
// that it reaches, a grid of nb * ns cells held whole.
Cost grid_cost(const Settings& settings);

// The session's outcome in full: the chance of each final balance, exactly, and
// (when counted) the chance that the session ends after each number of spins, up to
// the first count at which less than `tail` of the sessions are still playing.
struct Distribution {
    std::vector<std::pair<int64_t, double>> final_balance;  // (cents, probability), ascending
    std::vector<double> ends_at_spin;                       // [k] = chance the session ends after k spins
    double unfinished = 0;                                  // chance it plays ends_at_spin.size() spins or more
    Result result;                                          // the solve's figures, from the same walk
};

Distribution distribution(const Settings& settings, bool count_spins, double tail);

// The seconds the spin counts take on top of the walk, given the session's expected
// spins (from `solve`): they follow the session up to the tail, level by level.
double spins_cost(const Settings& settings, double expected_spins, double tail);

}  // namespace tv::odds
