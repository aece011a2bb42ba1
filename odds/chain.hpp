// The simulated session as an absorbing Markov chain, solved exactly.
//
// Amounts are whole cents. A state is (balance b, high-water mark h, stake s); a
// spin loses with probability 13/37 (b - s, h, s + 4u) and wins with 24/37, taking
// the balance to n = b + s/2: at or above the high it resets, (n, n, 2u); below it
// the stake steps down, (n, h, max(s - 2u, 2u)). The session stops before a spin
// when b < floor + s ("no") or b >= target ("yes").
//
// Solved by levels of the high-water mark, from the top down: the high never
// falls, and a level is entered only at its reset state (h, h, 2u). Inside a level
// every step raises  8u*b + s*s  (a win by 4u*u, or by 8u*u when the stake is held;
// a loss by 16u*u), so the states below the high form a DAG, solved children
// first; the one way back to the reset state (a win landing exactly on the high)
// makes every value affine in the reset state's value, which then solves itself.
#pragma once

#include <cstdint>
#include <vector>

namespace tv::odds {

struct Settings {
    int64_t base_unit;        // cents
    int64_t initial_balance;  // cents
    int64_t goal;             // cents
    int64_t max_loss;         // cents
    int64_t table_limit;      // cents; a stake above it counts as exceeding; <= 0: none
    int64_t fall = 0;         // cents; a fall this deep below the session's high counts; <= 0: none
    int64_t max_states;       // refuse larger chains
};

struct Result {
    double probability = 0;        // of reaching the goal
    double expected_final = 0;     // expected final balance, cents
    double expected_spins = 0;
    double limit_probability = 0;  // of ever being asked for a stake above the table limit,
                                   // or of falling `fall` below the high (either counts)
    int64_t largest_stake = 0;     // the largest stake of any reachable state, cents
    int64_t states = 0;            // reachable non-absorbing states
    int64_t levels = 0;            // levels of the high-water mark solved
    bool too_large = false;
};

Result solve(const Settings& settings);

}  // namespace tv::odds

namespace tv::odds {

// The session's outcome spin by spin: the chance that it ends at each spin count and
// at each final balance, from the chain's state distribution moved one spin at a
// time until less than `tail` of it is still playing.
struct Distribution {
    std::vector<std::pair<int64_t, double>> final_balance;  // (cents, probability), ascending
    std::vector<double> ends_at_spin;                       // [k] = chance the session ends after k spins
    double unfinished = 0;                                  // mass still playing when stopped
    bool too_large = false;
};

Distribution distribution(const Settings& settings, int64_t max_live_states, double tail);

}  // namespace tv::odds
