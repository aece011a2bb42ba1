// The session solved by the chain's shape: every level of the high walked on its
// own (level.hpp), two threads sharing the levels, then one upward pass that
// counts the visits of each level and adds up what they lead to.
#include "chain.hpp"

#include "chain_shape.hpp"
#include "level.hpp"
#include "level_threads.hpp"

#include <algorithm>
#include <atomic>

namespace tv::odds {

namespace {

// Walks every level and hands each level's exits to `take` in the order of the
// levels. `threads` = 2 shares the levels with one more thread, each taking the next
// level not yet taken (one thread does it all if the other cannot start).
template <class Take>
void walk_levels(const Shape& sh, WalkRecords records, int threads, Take&& take) {
    std::atomic<int64_t> next{0};
    walk_levels_in_order<LevelExits>(
        threads,
        [&](int, int, const std::atomic<bool>& failed, auto& give) {
            while (!failed.load()) {
                const int64_t level = next.fetch_add(1);
                if (level >= sh.levels) return;
                give(level, walk_level(sh.budget0 + level, sh.watches, records, sh.stop));
            }
        },
        take);
}

// The visits of a level, taken out of the ring of arrivals: the level is entered by
// its arrivals (from below, or at the start) and again each time a visit returns to
// its reset, with chance up[0], so its visits are its arrivals / (1 - up[0]).
double visits(std::vector<double>& arrivals, int64_t level, const std::vector<double>& up) {
    double& here = arrivals[static_cast<size_t>(level) % arrivals.size()];
    const double v = here / (1.0 - (up.empty() ? 0.0 : up[0]));
    here = 0.0;
    return v;
}

// One watched event across the session: the visits of each level that have not yet
// seen it, and the chance it has been seen.
class WatchedAscent {
public:
    explicit WatchedAscent(int64_t window) : arrivals_(static_cast<size_t>(window), 0.0) {}

    void start() { arrivals_[0] = 1.0; }

    void take(int64_t level, int64_t levels, const Watched& w) {
        const size_t window = arrivals_.size();
        const double v = visits(arrivals_, level, w.up);
        seen_ += v * w.seen;
        for (size_t j = 1; j < w.up.size() && level + static_cast<int64_t>(j) < levels; ++j) {
            arrivals_[(static_cast<size_t>(level) + j) % window] += v * w.up[j];
        }
    }

    double seen() const { return seen_; }

private:
    std::vector<double> arrivals_;  // ring over the levels in reach
    double seen_ = 0;
};

// The upward pass: level L is entered from below (or at the start) and again each
// time a visit returns to its reset, so its visits are its arrivals / (1 - chance of
// returning); each exit upward adds to the arrivals of the level it reaches, and
// the goal, the floor, the spins and the stakes add up as the levels are taken.
class Ascent {
public:
    Ascent(const Shape& sh, bool balances)
        : sh_(sh), arrivals_(static_cast<size_t>(reach(sh)), 0.0), limit_(reach(sh)), fall_(reach(sh)) {
        arrivals_[0] = 1.0;
        limit_.start();
        fall_.start();
        if (balances) {
            // Final balances initial + k*u: k from -budget0 (the floor) to the top of the
            // highest level plus its largest win. That win is bounded by the top level's
            // budget, not by the levels left (which cap the arrivals' window): with a
            // loss limit far above the goal it lifts the balance well past the goal.
            lowest_k_ = -sh.budget0;
            const int64_t largest_lift = (sh.budget0 + sh.levels) / 2 + 2;
            balance_.assign(static_cast<size_t>(sh.budget0 + sh.levels + largest_lift + 2), 0.0);
        }
    }

    void take(int64_t level, const LevelExits& e) {
        const size_t window = arrivals_.size();
        const double visits = odds::visits(arrivals_, level, e.up);
        for (size_t j = 1; j < e.up.size(); ++j) {
            const int64_t to = level + static_cast<int64_t>(j);
            const double p = visits * e.up[j];
            if (to < sh_.levels) {
                arrivals_[static_cast<size_t>(to) % window] += p;
            } else {
                goal_ += p;
                profit_units_ += p * static_cast<double>(to);
                if (!balance_.empty()) balance_at(to) += p;
            }
        }
        // A stop at the floor d units below this high ends the session at
        // initial + (level - d) units.
        profit_units_ += visits * (e.floor * static_cast<double>(level) - e.floor_deficit);
        for (size_t d = 0; d < e.floor_at.size(); ++d) {
            balance_at(level - static_cast<int64_t>(d)) += visits * e.floor_at[d];
        }
        spins_ += visits * e.spins;
        stake_m_ += visits * e.stake_m;
        states_ += e.states;
        largest_m_ = std::max(largest_m_, e.largest_m);
        if (sh_.watches.limit_m > 0) limit_.take(level, sh_.levels, e.limit);
        if (sh_.watches.fall_d > 0) fall_.take(level, sh_.levels, e.fall);
    }

    Result result(const Settings& s) const {
        Result r;
        r.probability = goal_;
        r.expected_final = static_cast<double>(s.initial_balance) + profit_units_ * static_cast<double>(sh_.u);
        r.expected_spins = spins_;
        r.expected_wagered = stake_m_ * 2.0 * static_cast<double>(sh_.u);
        r.limit_probability = limit_.seen();
        r.fall_probability = fall_.seen();
        r.largest_stake = 2 * sh_.u * largest_m_;
        r.states = states_;
        r.levels = sh_.levels;
        return r;
    }

    std::vector<std::pair<int64_t, double>> final_balances(const Settings& s) const {
        std::vector<std::pair<int64_t, double>> out;
        for (size_t i = 0; i < balance_.size(); ++i) {
            if (balance_[i] > 0) {
                const int64_t k = lowest_k_ + static_cast<int64_t>(i);
                out.emplace_back(s.initial_balance + k * sh_.u, balance_[i]);
            }
        }
        return out;
    }

private:
    // Checked: a balance outside the table is a fault of ours, reported, never a write
    // past its end.
    double& balance_at(int64_t k) { return balance_.at(static_cast<size_t>(k - lowest_k_)); }

    const Shape sh_;
    std::vector<double> arrivals_;  // ring over the levels in reach
    WatchedAscent limit_, fall_;
    double goal_ = 0, profit_units_ = 0, spins_ = 0, stake_m_ = 0;
    int64_t states_ = 0, largest_m_ = 0;
    int64_t lowest_k_ = 0;
    std::vector<double> balance_;
};

// The solve's figures when the session ends before its first spin.
Result at_once(const Settings& s, const Shape& sh) {
    Result r;
    r.probability = sh.reached_at_once ? 1.0 : 0.0;
    r.expected_final = static_cast<double>(s.initial_balance);
    return r;
}

bool worth_a_thread(const Cost& c) { return c.seconds > 2e-3; }

}  // namespace

Result solve(const Settings& s) {
    const Shape sh = shape_of(s);
    if (sh.reached_at_once || sh.stopped_at_once) return at_once(s, sh);
    Ascent ascent(sh, false);
    walk_levels(sh, WalkRecords{}, worth_a_thread(solve_cost(s)) ? 2 : 1,
                [&](int64_t level, LevelExits& e) { ascent.take(level, e); });
    return ascent.result(s);
}

Distribution distribution(const Settings& s, bool spins, double tail) {
    Distribution out;
    const Shape sh = shape_of(s);
    if (sh.reached_at_once || sh.stopped_at_once) {
        out.result = at_once(s, sh);
        out.final_balance.emplace_back(s.initial_balance, 1.0);
        out.ends_at_spin.assign(1, 1.0);
        return out;
    }
    Ascent ascent(sh, true);
    int64_t lift = 0;
    walk_levels(sh, WalkRecords{true, false}, worth_a_thread(solve_cost(s)) ? 2 : 1, [&](int64_t level, LevelExits& e) {
        ascent.take(level, e);
        lift = std::max(lift, static_cast<int64_t>(e.up.size()) - 1);
    });
    out.result = ascent.result(s);
    out.final_balance = ascent.final_balances(s);
    if (spins) count_spins(sh, lift, out.result.expected_spins, tail, out);
    return out;
}

}  // namespace tv::odds
