// The grid solve: the plain level-by-level solve over the whole state grid, kept as
// the reference the walk (chain_solve.cpp) is checked against. Callers ask for it
// with method="levels".
//
// Solved by levels of the high-water mark, from the top down: the high never
// falls, and a level is entered only at its reset state (h, h, 2u). Inside a level
// every step raises  8u*b + s*s  (a win by 4u*u, or by 8u*u when the stake is held;
// a loss by 16u*u), so the states below the high form a DAG, solved children
// first; the one way back to the reset state (a win landing exactly on the high)
// makes every value affine in the reset state's value, which then solves itself.
#include "chain.hpp"
#include "level.hpp"

#include <algorithm>

namespace tv::odds {

namespace {

// The figures of a state's value, by their place in Vec: the chance of reaching the
// goal, the expected final balance, the expected spins, the chance of a stake above
// the table limit, the chance of the fall, the expected stakes wagered.
enum Figure { goal_reached, final_balance, spins, above_limit, fall_seen, wagered, figure_count };

struct Vec {
    double v[figure_count] = {0, 0, 0, 0, 0, 0};
};

// A value that is affine in the value x of the level's reset state: a + b * x.
struct Affine {
    Vec a;
    Vec b;
};

Vec terminal(bool reached, int64_t balance) {
    Vec t;
    t.v[goal_reached] = reached ? 1.0 : 0.0;
    t.v[final_balance] = static_cast<double>(balance);
    return t;
}

class Solver {
public:
    explicit Solver(const Settings& s)
        : u_(s.base_unit),
          floor_(s.initial_balance - s.max_loss),
          target_(s.initial_balance + s.goal),
          initial_(s.initial_balance),
          limit_(s.table_limit),
          fall_(s.fall),
          stop_(s.stop) {
        // The lowest balance a live state can have (b >= floor + 2u), on the grid of
        // balances initial + k*u.
        int64_t lowest = floor_ + 2 * u_;
        int64_t k = lowest >= initial_ ? (lowest - initial_ + u_ - 1) / u_ : -((initial_ - lowest) / u_);
        b_min_ = initial_ + k * u_;
        nb_ = target_ > b_min_ ? (target_ - b_min_) / u_ + 1 : 1;
        ns_ = target_ > floor_ ? (target_ - floor_) / (2 * u_) + 1 : 1;
        levels_ = target_ > initial_ ? (target_ - initial_ + u_ - 1) / u_ : 0;
        // nb * ns > max_states, asked without forming the product (it may not fit).
        too_large_ = s.max_states <= 0 || nb_ > s.max_states / ns_;
    }

    bool too_large() const { return too_large_; }

    Result run() {
        Result r;
        r.too_large = too_large_;
        if (too_large_) return r;
        if (initial_ >= target_) return finish(r, terminal(true, initial_));
        if (initial_ < floor_ + 2 * u_) return finish(r, terminal(false, initial_));
        values_.assign(static_cast<size_t>(nb_ * ns_), Affine{});
        stamp_.assign(static_cast<size_t>(nb_ * ns_), -1);
        expanded_.assign(static_cast<size_t>(nb_ * ns_), false);
        solved_.assign(static_cast<size_t>(nb_ * ns_), false);
        level_value_.assign(static_cast<size_t>(levels_), Vec{});
        level_links_.assign(static_cast<size_t>(levels_), {});
        level_stake_.assign(static_cast<size_t>(levels_), 0);
        level_states_.assign(static_cast<size_t>(levels_), 0);
        for (int64_t k = levels_ - 1; k >= 0; --k) {
            stop_if_asked(stop_);
            solve_level(k);
        }
        // Which levels the session can reach, for the counts and the largest stake.
        std::vector<bool> reached(static_cast<size_t>(levels_), false);
        std::vector<int64_t> todo{0};
        reached[0] = true;
        while (!todo.empty()) {
            int64_t k = todo.back();
            todo.pop_back();
            r.states += level_states_[k];
            r.largest_stake = std::max(r.largest_stake, level_stake_[k]);
            ++r.levels;
            for (int64_t next : level_links_[k]) {
                if (!reached[next]) {
                    reached[next] = true;
                    todo.push_back(next);
                }
            }
        }
        return finish(r, level_value_[0]);
    }

private:
    Result finish(Result r, const Vec& v) {
        r.probability = v.v[goal_reached];
        r.expected_final = v.v[final_balance];
        r.expected_spins = v.v[spins];
        r.limit_probability = v.v[above_limit];
        r.fall_probability = v.v[fall_seen];
        r.expected_wagered = v.v[wagered];
        return r;
    }

    int64_t index(int64_t b, int64_t s) const { return ((b - b_min_) / u_) * ns_ + (s / (2 * u_) - 1); }
    bool stops(int64_t b, int64_t s) const { return b < floor_ + s || b >= target_; }

    // The value of the session at balance n right after a win that reached the high
    // h or went above it: the reset state of level n.
    Affine reset_value(int64_t n, int64_t h, int64_t level) {
        Affine v;
        if (n == h) {
            for (int i = 0; i < figure_count; ++i) v.b.v[i] = 1.0;
            return v;
        }
        if (n >= target_) {
            v.a = terminal(true, n);
            return v;
        }
        int64_t k = (n - initial_) / u_;
        level_links_[level].push_back(k);
        v.a = level_value_[k];
        return v;
    }

    // The value of state (b, s) of level h: a terminal, or the grid's. A final
    // balance that lies `fall` below the high counts as that fall.
    Affine child(int64_t b, int64_t s, int64_t h) const {
        Affine v;
        if (stops(b, s)) {
            v.a = terminal(b >= target_, b);
            if (fall_ > 0 && h - b >= fall_) v.a.v[fall_seen] = 1.0;
            return v;
        }
        return values_[index(b, s)];
    }

    // value = one spin + p_loss * loss child + p_win * win child. A watched event
    // (a stake above the table limit asked for; a fall of `fall` below the high:
    // the balance never stands above the high, so h - b is the fall from the
    // session's own high) has happened as soon as such a state is reached.
    Affine combine(int64_t b, int64_t h, int64_t s, const Affine& loss, const Affine& win) const {
        Affine v;
        for (int i = 0; i < figure_count; ++i) {
            v.a.v[i] = p_loss * loss.a.v[i] + p_win * win.a.v[i];
            v.b.v[i] = p_loss * loss.b.v[i] + p_win * win.b.v[i];
        }
        v.a.v[spins] += 1.0;
        v.a.v[wagered] += static_cast<double>(s);
        if (limit_ > 0 && s > limit_) {
            v.a.v[above_limit] = 1.0;
            v.b.v[above_limit] = 0.0;
        }
        if (fall_ > 0 && h - b >= fall_) {
            v.a.v[fall_seen] = 1.0;
            v.b.v[fall_seen] = 0.0;
        }
        return v;
    }

    void solve_level(int64_t level) {
        const int64_t h = initial_ + level * u_;
        const int64_t start_stake = 2 * u_;
        if (h < floor_ + start_stake) {  // the reset state itself stops the session
            level_value_[level] = terminal(false, h);
            return;
        }
        int64_t stake_max = start_stake, states = 1;
        // Post-order walk from the loss child of the reset state (its win goes up a level).
        std::vector<std::pair<int64_t, int64_t>> stack;
        // A state may stand on the stack twice; whichever comes up first is solved.
        auto visit = [&](int64_t b, int64_t s) {
            if (stops(b, s)) return;
            int64_t i = index(b, s);
            if (stamp_[i] != level) {
                stamp_[i] = static_cast<int32_t>(level);
                expanded_[i] = false;
                solved_[i] = false;
            }
            if (!solved_[i]) stack.emplace_back(b, s);
        };
        visit(h - start_stake, start_stake + 4 * u_);
        for (uint32_t turn = 1; !stack.empty(); ++turn) {
            if (turn % 65536 == 0) stop_if_asked(stop_);
            auto [b, s] = stack.back();
            int64_t i = index(b, s);
            if (solved_[i]) {
                stack.pop_back();
                continue;
            }
            const int64_t lb = b - s, ls = s + 4 * u_;
            const int64_t n = b + s / 2, ws = std::max(s - 2 * u_, start_stake);
            if (!expanded_[i]) {
                // Children first (the walk is a DAG, see the header).
                expanded_[i] = true;
                size_t before = stack.size();
                visit(lb, ls);
                if (n < h) visit(n, ws);
                if (stack.size() != before) continue;
            }
            stack.pop_back();
            Affine win = n < h ? child(n, ws, h) : reset_value(n, h, level);
            values_[i] = combine(b, h, s, child(lb, ls, h), win);
            solved_[i] = true;
            stake_max = std::max(stake_max, s);
            ++states;
        }
        Affine start =
            combine(h, h, start_stake, child(h - start_stake, start_stake + 4 * u_, h), reset_value(h + u_, h, level));
        Vec x;
        for (int c = 0; c < figure_count; ++c) x.v[c] = start.a.v[c] / (1.0 - start.b.v[c]);
        level_value_[level] = x;
        level_stake_[level] = stake_max;
        level_states_[level] = states;
    }

    int64_t u_, floor_, target_, initial_, limit_, fall_;
    const std::atomic<bool>* stop_;
    int64_t b_min_ = 0, nb_ = 0, ns_ = 0, levels_ = 0;
    bool too_large_ = false;
    std::vector<Affine> values_;
    std::vector<int32_t> stamp_;
    std::vector<bool> expanded_;
    std::vector<bool> solved_;
    std::vector<Vec> level_value_;
    std::vector<std::vector<int64_t>> level_links_;
    std::vector<int64_t> level_stake_;
    std::vector<int64_t> level_states_;
};

}  // namespace

Result solve_by_grid(const Settings& settings) { return Solver(settings).run(); }

bool grid_too_large(const Settings& settings) { return Solver(settings).too_large(); }

}  // namespace tv::odds
