// The live session as an absorbing Markov chain, solved exactly: the session a player
// stakes money on, as the live loop plays it, in Standard and Conservative play, with
// or without a table limit, ending in one of its four outcome words.
//
// What the chain assumes:
//  * one placement and one result per pass of the loop: the host's `can_I_bet` and
//    `bet_time_closed` wait for the table's next phase, so every pass stakes once and
//    settles that stake (a pass that finds betting still open after its pause would
//    stake again; the chain has no such pass);
//  * amounts in whole cents, and the arithmetic of whole cents. For amounts that
//    binary floats hold exactly (base units 0.5, 1, 5 with whole balances) the module's
//    own float arithmetic is this arithmetic; for others the two can part at exact
//    ties (a balance of exactly the goal that the floats compute a hair above it);
//  * a fair single-zero wheel: a spin wins with 24/37 (one of the two targets comes up)
//    and loses with 13/37.
//
// The rules, in cents, with b the balance, h the high, s the stake (both targets
// together), I the starting balance, G the goal, L the loss limit, T the table limit:
//  * before every spin the loop goes on only while b >= I - L + s, then b < I + G, then
//    s <= T, tested in that order (the first that fails ends it);
//  * a spin stakes s: a loss leaves b - s and the stake s + 4u; a win leaves b + s/2.
//    A win that reaches the high (b >= h) raises the high to b and resets the stake to
//    2u. Below the high Standard play keeps the stake; Conservative play cuts it to
//    twice the gap, 2(h - b), when one more win at the stake would pass the high
//    (b + s/2 > h), and keeps it otherwise;
//  * the close names the outcome: "Won" when b >= I + G; else "Lost" when
//    b < I - L + s and b differs from I; else "Table Limit" when s/2 > T; else "Tied".
//    A session the table limit stops with a stake above T but at most 2T is "Tied".
//
// The shape. Count amounts in base units u and write the stake as 2mu. The high only
// rises and a level of the high is entered only at its reset (deficit 0, m = 1);
// within a level the state is the deficit d below the high and m. A loss takes (d, m)
// to (d + 2m, m + 2); a win takes d to d - m, and at d - m <= 0 the visit ends at the
// reset of the level m - d units higher (0: this level's own reset). The loop's floor
// test reads d + 2m <= budget, budget = floor((h - I + L) / u): a level knows of its
// high only its budget. The table limit bounds m alone.
//
// Standard play: m only grows inside a level (a win keeps it), so the states of a
// level form rows of one m, each entered only from the row below by a loss: one pass
// over the rows solves a level (live_level.cpp).
// Conservative play: the cut takes a win at d in (m, 2m) to (d - m, d - m), a cell of a
// lower row, from which the next win lands exactly on the high. So a Conservative win
// never passes the high (only the first loss's state (2, 3) lifts it, by one unit), and
// the cuts close cycles through the cells (k, k); the rows are swept again from the
// cuts that fell below, each sweep carrying at most 13/37 of what the last one carried
// (a cut cell's next spin goes on only if it loses).
#pragma once

#include "chain.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace tv::odds {

struct LiveSettings {
    int64_t base_unit;        // cents
    int64_t initial_balance;  // cents
    int64_t goal;             // cents, >= 0
    int64_t max_loss;         // cents
    bool has_limit = false;   // a table limit is given
    int64_t table_limit = 0;  // cents, >= 0, when given
    bool conservative = false;
    const std::atomic<bool>* stop = nullptr;  // set: stop as soon as possible (throws Stopped)
};

// The four outcome words of the close, in its order.
enum Word { won, lost, table_limit_word, tied, words };

struct LiveResult {
    double outcome[words] = {0, 0, 0, 0};  // the chance of each word
    // Each word's part of the expected profit (cents): the chance of each of its final
    // balances times the money that balance made, summed; the four add up to the expected
    // profit. "Lost" is what the other three leave of it.
    double outcome_profit[words] = {0, 0, 0, 0};
    double expected_final = 0;  // cents
    double expected_spins = 0;
    double expected_visits = 0;        // of the high: the start and every return to a reset, each with a bet
    double expected_wagered = 0;       // cents
    double limit_tied = 0;             // chance the loop ends at its table-limit test and the close names it "Tied"
    double limit_ends = 0;             // chance the loop ends at its table-limit test
    double lose_most = 0;              // chance of losing at least 80 % of the loss limit
    double mean_loss_when_missed = 0;  // cents; the mean of I - final over the sessions not "Won"
    bool some_missed = false;          // some session is not "Won" (else that mean is of none)
    int64_t largest_stake = 0;         // cents, of a spin played with a chance above 1e-300
    int64_t states = 0;                // states carried, all sweeps of all levels
    int64_t levels = 0;                // levels of the high below the goal
    int64_t sweeps = 0;                // Conservative: sweeps of the rows, all levels
    std::vector<std::pair<int64_t, double>> final_balance;  // (cents, chance), ascending
};

// `plain`: the straightforward solve of the same structure, kept as the reference the
// fast one is checked and timed against: every level's rows walked cell by cell on
// one thread, the Conservative cuts swept until they carry nothing.
LiveResult solve_live(const LiveSettings& settings, bool plain = false);

// The seconds and bytes solve_live takes, from the settings alone (`plain`: the
// reference solve's, on one core).
Cost live_cost(const LiveSettings& settings, bool plain = false);

// One cell of a map of live sessions at one base unit, balance, mode and table limit:
// its goal and loss limit (cents), and what solve_live_map gives it.
struct LiveMapCell {
    int64_t goal = 0;
    int64_t max_loss = 0;
    double won = 0;             // the chance of "Won"
    double expected_final = 0;  // cents
};

// Every cell of the map solved at once: a level of the high knows of its high only its
// budget (loss limit / base unit + the level), so each budget that any cell's levels
// have is walked once, and every cell whose levels include it takes its exits. The
// figures are those of solve_live to within about 1e-13 (the Conservative cycles
// start from other levels below). `settings` gives the base unit, balance, mode, table
// limit and stop; its goal and loss limit are the cells'.
void solve_live_map(const LiveSettings& settings, std::vector<LiveMapCell>& cells);
Cost live_map_cost(const LiveSettings& settings, const std::vector<LiveMapCell>& cells);

// The chance that the session ends after each number of spins, up to the first count
// at which less than `tail` of the sessions still play (that chance: `unfinished`),
// and the seconds that takes, given the session's expected spins (from solve_live).
void live_spin_counts(const LiveSettings& settings, double expected_spins, double tail, std::vector<double>& ends,
                      double& unfinished);
double live_spins_cost(const LiveSettings& settings, double expected_spins, double tail);

}  // namespace tv::odds
