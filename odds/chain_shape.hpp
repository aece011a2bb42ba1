// The simulated session's chain counted in base units, shared by the three parts of
// its walk: the solve with its upward pass (chain_solve.cpp), the cost model
// (chain_cost.cpp) and the spin counts (chain_spins.cpp).
#pragma once

#include "chain.hpp"
#include "level.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tv::odds {

// The settings counted in base units. Level L is the high h = initial + L*u; the
// levels below the target are L < levels, and level L's budget (whole units from
// its high down to the floor) is budget0 + L.
struct Shape {
    const std::atomic<bool>* stop = nullptr;
    int64_t u = 0;
    int64_t levels = 0;
    int64_t budget0 = 0;
    Watches watches;
    bool reached_at_once = false;  // the balance starts at the target
    bool stopped_at_once = false;  // the starting stake does not fit above the floor
};

inline Shape shape_of(const Settings& s) {
    Shape sh;
    sh.stop = s.stop;
    sh.u = s.base_unit;
    sh.levels = s.goal > 0 ? (s.goal - 1) / s.base_unit + 1 : 0;
    sh.budget0 = floor_div(s.max_loss, s.base_unit);
    // A stake 2mu is above the limit when m > limit / 2u.
    if (s.table_limit > 0) sh.watches.limit_m = s.table_limit / (2 * s.base_unit) + 1;
    if (s.fall > 0) sh.watches.fall_d = (s.fall - 1) / s.base_unit + 1;
    sh.reached_at_once = sh.levels == 0;
    sh.stopped_at_once = !sh.reached_at_once && sh.budget0 < 2;
    return sh;
}

inline int64_t watched_channels(const Shape& sh) { return 1 + (sh.watches.limit_m > 0) + (sh.watches.fall_d > 0); }

// The highest level a visit can reach from level L is L + j with j < m <= budget/2,
// so arrivals need a window of that many levels above the one being taken.
inline int64_t reach(const Shape& sh) {
    const int64_t top_budget = sh.budget0 + sh.levels;
    return std::min(sh.levels, top_budget / 2 + 2);
}

// A first horizon for the spin counts, from the expected spins (chain_spins.cpp).
double first_horizon(double expected_spins, double tail);

// Counts the spins until less than `tail` still play, into `out` (chain_spins.cpp);
// `lift` is the largest lift of the high by any win of any level.
void count_spins(const Shape& sh, int64_t lift, double expected_spins, double tail, Distribution& out);

}  // namespace tv::odds
