// What a solve of the simulated session costs, from the settings alone: the walk's
// seconds and bytes, and the seconds of its spin counts.
#include "chain.hpp"

#include "chain_shape.hpp"

#include <algorithm>
#include <cmath>

namespace tv::odds {

namespace {

// The work of the walk, from the settings: per level about 7.4 * budget spins of a
// window of about sqrt(2 * budget) / 3 states, 0.95 * budget^1.5 states in all.
struct Work {
    double spins = 0;   // spins walked, all levels
    double states = 0;  // states carried, all levels
};

Work work_of(const Shape& sh) {
    Work w;
    if (sh.reached_at_once || sh.stopped_at_once) return w;
    const double b0 = static_cast<double>(sh.budget0), n = static_cast<double>(sh.levels);
    // Sums over L < levels of (b0 + L) and (b0 + L)^1.5, by their integrals.
    const double lo = b0 - 0.5, hi = b0 + n - 0.5;
    w.spins = 7.4 * (hi * hi - lo * lo) / 2.0 + 10.0 * n;
    w.states = 0.95 * (std::pow(hi, 2.5) - std::pow(std::max(lo, 0.0), 2.5)) / 2.5 + n;
    return w;
}

constexpr double seconds_per_spin = 15e-9;    // the window's edges: exits, watches, trimming
constexpr double seconds_per_state = 1.5e-9;  // one state of one channel
constexpr double seconds_per_level = 1e-6;

}  // namespace

Cost solve_cost(const Settings& s) {
    const Shape sh = shape_of(s);
    const Work w = work_of(sh);
    const double channels = static_cast<double>(watched_channels(sh));
    Cost c;
    c.seconds = (w.spins * seconds_per_spin + w.states * channels * seconds_per_state +
                 static_cast<double>(sh.levels) * seconds_per_level) /
                2.0;
    const double top_budget = static_cast<double>(sh.budget0) + static_cast<double>(sh.levels);
    c.bytes = 8.0 * (static_cast<double>(reach(sh)) * channels        // arrivals
                     + 2.0 * 2.0 * channels * (top_budget / 6.0 + 8)  // two workers' walks
                     + 2.0 * top_budget);                             // exits upward of the levels waiting
    return c;
}

Cost grid_cost(const Settings& s) {
    const Shape sh = shape_of(s);
    Cost c;
    if (sh.reached_at_once || sh.stopped_at_once) return c;
    const double b0 = static_cast<double>(sh.budget0), n = static_cast<double>(sh.levels);
    // A level of budget B reaches about 0.05 B^2 states, about 0.2 us each; the sum
    // over the levels of B^2 by its integral.
    const double lo = b0 - 0.5, hi = b0 + n - 0.5;
    c.seconds = 0.05 * (hi * hi * hi - lo * lo * lo) / 3.0 * 0.2e-6 + n * 1e-6;
    // The grid: balances from the floor to the target by stakes up to their gap, each
    // cell a value affine in the reset's (twelve doubles) and its marks.
    const double balances = b0 + n + 1, stakes = (b0 + n) / 2 + 1;
    c.bytes = balances * stakes * (12.0 * 8.0 + 4.0 + 0.25) + n * 100.0;
    return c;
}

double spins_cost(const Settings& s, double expected_spins, double tail) {
    const Shape sh = shape_of(s);
    if (sh.reached_at_once || sh.stopped_at_once) return 0;
    const double horizon = first_horizon(expected_spins, tail);
    // Each level spreads every spin of its timeline (followed for about 2.2 * budget
    // spins) over the horizon, about 0.45 ns a count, on two threads; the walks come on
    // top (once for the balances, once more as the spins are counted).
    const double timeline = 2.2 * (static_cast<double>(sh.budget0) + static_cast<double>(sh.levels) / 2);
    const double spreads = static_cast<double>(sh.levels) * horizon * std::min(horizon, timeline) / 2.0;
    return spreads * 0.45e-9 / 2 + 2 * solve_cost(s).seconds;
}

}  // namespace tv::odds
