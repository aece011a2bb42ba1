// One level of the high-water mark, walked on its own.
//
// Count amounts in base units u and write the stake as 2mu. Inside the level of a
// high h, after t spins since the level's reset, the balance stands
//
//     d = m(m-1)/2 - t
//
// units below the high: the reset has t = 0, m = 1, d = 0; a loss adds a spin, 2 to
// m and 2m to d, a win below the high adds a spin, takes 1 from m and m from d, and
// both keep the identity. So the level is a walk of m alone, one spin at a time.
// With l losses and w wins since the reset, m = 1 + 2l - w and t = l + w, so
// m + t = 1 + 3l: after t spins only every third m is possible.
//
// A win that takes d to 0 or below lands on or above the high: the visit ends there,
// at the reset of the level j = m - d units higher (j = 0: back at this level's own
// reset). Below the high the stake steps down to 2(m-1)u, and m - 1 >= 1 there (m = 1
// below the high would mean d = -t < 0), so the rule "never below the starting
// stake" never binds inside a level.
//
// The session stops before a spin when b < floor + s, which here reads
// d + 2m > budget, with budget = floor((h - floor) / u): that is all a level knows
// of its high. Only a loss can stop it there (a win lowers d + 2m).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace tv::odds {

// a / b rounded down (the division of C++ rounds towards zero).
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr double p_win = 24.0 / 37.0;
constexpr double p_loss = 13.0 / 37.0;

// Events a walk watches besides its exits; 0 leaves one unwatched.
struct Watches {
    int64_t limit_m = 0;  // a spin played with m >= limit_m asks for a stake above the table limit
    int64_t fall_d = 0;   // a state with d >= fall_d stands that far below the high
};

// A watched event seen from one visit of a level: the chance that the visit ends at
// each exit upward without having seen it, and the chance that it sees it.
struct Watched {
    std::vector<double> up;
    double seen = 0;
};

// What one visit of a level, entered at its reset, comes to.
struct LevelExits {
    std::vector<double> up;    // [j]: chance the visit ends with a win lifting the high by j units
    double floor = 0;          // chance it stops because the next stake would pass the loss limit
    double floor_deficit = 0;  // sum over those stops of chance * d
    double spins = 0;          // expected spins of a visit
    double stake_m = 0;        // expected sum of m over its spins (each stakes 2mu)
    int64_t states = 0;        // states the walk carried
    int64_t largest_m = 0;     // largest m of a spin played
    Watched limit, fall;       // kept when watched

    // Kept when asked, for the session's distribution:
    std::vector<double> floor_at;       // [d]: chance of stopping d units below the high
    std::vector<int64_t> up_j_after;    // [t-1]: the j of the win that ends the visit after t spins, -1: none
    std::vector<double> up_after;       // [t-1]: its chance
    std::vector<double> floor_after;    // [t-1]: chance of stopping at the floor after t spins
    std::vector<double> playing_after;  // [t]: chance the visit still plays a spin after t spins (the last: 0)
};

struct WalkRecords {
    bool floor_at = false;  // the stops at the floor by depth
    bool timeline = false;  // every exit by its spin count
};

// `stop`, when set, ends the walk early with the exception Stopped (chain.hpp).
LevelExits walk_level(int64_t budget, const Watches& watches, WalkRecords records,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace tv::odds
