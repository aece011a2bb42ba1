// One level of the high in the live session, walked row by row (live.hpp).
#pragma once

#include "level.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace tv::odds {

constexpr int64_t no_row = std::numeric_limits<int64_t>::max();

struct LiveLevel {
    int64_t budget = 0;         // units from the high down to the floor
    int64_t start_deficit = 0;  // the deficit at which the balance is the starting balance
    int64_t limit_m = no_row;   // a stake 2mu with m >= limit_m is above the table limit
    int64_t word_m = no_row;    // m >= word_m: half the stake is above it ("Table Limit")
    bool conservative = false;
    bool plain = false;   // the reference walk (live.hpp)
    bool finest = false;  // the row walk drops no more than the plain one (the top level: its largest stake)
};

// What one visit of a level, entered at its reset, comes to.
struct LiveExits {
    std::vector<double> up;               // [j]: chance the visit ends with a win lifting the high by j
    std::vector<double> stop_at;          // [d]: chance the session ends in the visit d units below the high
    double leave = 0;                     // chance the visit does not come back to its own reset,
                                          // summed from those exits (1 - up[0] loses digits as up[0] nears 1)
    double word[4] = {0, 0, 0, 0};        // the outcome words of the session's ends in the visit (live.hpp's order)
    double word_units[4] = {0, 0, 0, 0};  // the same ends' chance times their balance, in units above the start
    double limit = 0;                     // chance the loop ends at its table-limit test
    double limit_tied = 0;                // of those, the ends the close names "Tied" (else "Table Limit")
    double spins = 0;                     // expected spins of a visit
    double stake_m = 0;                   // expected sum of m over its spins (each stakes 2mu)
    int64_t largest_m = 0;
    int64_t states = 0;  // cells carried
    int64_t sweeps = 0;  // Conservative: sweeps of the rows
};

// What the last three Conservative levels walked of a class carried in all, by their
// budgets: the next level's solve of its cycles starts from them.
struct CarriedBefore {
    std::vector<double> y[3];  // the oldest first
    int64_t b[3] = {0, 0, 0};
    int kept = 0;
    void keep(int64_t budget, const std::vector<double>& carried) {
        y[0] = std::move(y[1]);
        y[1] = std::move(y[2]);
        y[2] = carried;
        b[0] = b[1];
        b[1] = b[2];
        b[2] = budget;
        kept = kept < 3 ? kept + 1 : 3;
    }
};

// `carried`, when given, holds what the Conservative levels walked before carried, and
// is left holding this level's too.
LiveExits walk_live_level(const LiveLevel& level, const std::atomic<bool>* stop = nullptr,
                          CarriedBefore* carried = nullptr);

}  // namespace tv::odds
