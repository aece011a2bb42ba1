// The session solved by the chain's shape: every level of the high walked on its
// own (level.hpp), two threads sharing the levels, then one upward pass that
// counts the visits of each level and adds up what they lead to.
#include "chain.hpp"

#include "level.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tv::odds {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The settings counted in base units. Level L is the high h = initial + L*u; the
// levels below the target are L < levels, and level L's budget (whole units from
// its high down to the floor) is budget0 + L.
struct Shape {
    int64_t u = 0;
    int64_t levels = 0;
    int64_t budget0 = 0;
    Watches watches;
    bool reached_at_once = false;  // the balance starts at the target
    bool stopped_at_once = false;  // the starting stake does not fit above the floor
};

Shape shape_of(const Settings& s) {
    Shape sh;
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

int64_t watched_channels(const Shape& sh) {
    return 1 + (sh.watches.limit_m > 0) + (sh.watches.fall_d > 0);
}

// The highest level a visit can reach from level L is L + j with j < m <= budget/2,
// so arrivals need a window of that many levels above the one being taken.
int64_t reach(const Shape& sh) {
    const int64_t top_budget = sh.budget0 + sh.levels;
    return std::min(sh.levels, top_budget / 2 + 2);
}

// Walks every level and hands each level's exits to `take` in the order of the
// levels, under a lock, on whichever thread completes the next level in line.
// `threads` = 2 shares the levels with one more thread (one thread does it all if
// it cannot start). A failure on either thread stops both and is rethrown here.
template <class Take>
void walk_levels(const Shape& sh, WalkRecords records, int threads, Take&& take) {
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::map<int64_t, LevelExits> waiting;
    int64_t next_taken = 0;
    std::exception_ptr failure;
    auto work = [&]() noexcept {
        try {
            while (!failed.load()) {
                const int64_t level = next.fetch_add(1);
                if (level >= sh.levels) return;
                LevelExits exits = walk_level(sh.budget0 + level, sh.watches, records);
                std::lock_guard<std::mutex> held(lock);
                waiting.emplace(level, std::move(exits));
                while (!waiting.empty() && waiting.begin()->first == next_taken) {
                    take(next_taken, waiting.begin()->second);
                    waiting.erase(waiting.begin());
                    ++next_taken;
                }
            }
        } catch (...) {
            failed = true;
            std::lock_guard<std::mutex> held(lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::thread helper;
    if (threads > 1) {
        try {
            helper = std::thread(work);
        } catch (const std::system_error&) {
        }
    }
    work();
    if (helper.joinable()) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// One watched event across the session: the visits of each level that have not yet
// seen it, and the chance it has been seen.
class WatchedAscent {
public:
    explicit WatchedAscent(int64_t window) : arrivals_(static_cast<size_t>(window), 0.0) {}

    void start() { arrivals_[0] = 1.0; }

    void take(int64_t level, int64_t levels, const Watched& w) {
        const size_t window = arrivals_.size();
        double& here = arrivals_[static_cast<size_t>(level) % window];
        const double visits = here / (1.0 - (w.up.empty() ? 0.0 : w.up[0]));
        here = 0.0;
        seen_ += visits * w.seen;
        for (size_t j = 1; j < w.up.size() && level + static_cast<int64_t>(j) < levels; ++j) {
            arrivals_[(static_cast<size_t>(level) + j) % window] += visits * w.up[j];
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
    Ascent(const Settings& s, const Shape& sh, bool balances)
        : sh_(sh), arrivals_(static_cast<size_t>(reach(sh)), 0.0), limit_(reach(sh)), fall_(reach(sh)) {
        arrivals_[0] = 1.0;
        limit_.start();
        fall_.start();
        if (balances) {
            // Final balances initial + k*u: k from -budget0 (the floor) to the top of the
            // highest level plus its largest win.
            lowest_k_ = -sh.budget0;
            balance_.assign(static_cast<size_t>(sh.budget0 + sh.levels + reach(sh) + 2), 0.0);
        }
        (void)s;
    }

    void take(int64_t level, const LevelExits& e) {
        const size_t window = arrivals_.size();
        double& here = arrivals_[static_cast<size_t>(level) % window];
        const double visits = here / (1.0 - (e.up.empty() ? 0.0 : e.up[0]));
        here = 0.0;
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
        for (size_t d = 0; d < e.floor_at.size(); ++d) balance_at(level - static_cast<int64_t>(d)) += visits * e.floor_at[d];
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
    double& balance_at(int64_t k) { return balance_[static_cast<size_t>(k - lowest_k_)]; }

    const Shape sh_;
    std::vector<double> arrivals_;  // ring over the levels in reach
    WatchedAscent limit_, fall_;
    double goal_ = 0, profit_units_ = 0, spins_ = 0, stake_m_ = 0;
    int64_t states_ = 0, largest_m_ = 0;
    int64_t lowest_k_ = 0;
    std::vector<double> balance_;
};

Result at_once(const Settings& s, const Shape& sh) {
    Result r;
    r.probability = sh.reached_at_once ? 1.0 : 0.0;
    r.expected_final = static_cast<double>(s.initial_balance);
    return r;
}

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

constexpr double seconds_per_spin = 15e-9;   // the window's edges: exits, watches, trimming
constexpr double seconds_per_state = 1.5e-9; // one state of one channel
constexpr double seconds_per_level = 1e-6;

bool worth_a_thread(const Cost& c) { return c.seconds > 2e-3; }

}  // namespace

Cost solve_cost(const Settings& s) {
    const Shape sh = shape_of(s);
    const Work w = work_of(sh);
    const double channels = static_cast<double>(watched_channels(sh));
    Cost c;
    c.seconds = (w.spins * seconds_per_spin + w.states * channels * seconds_per_state +
                 static_cast<double>(sh.levels) * seconds_per_level) / 2.0;
    const double top_budget = static_cast<double>(sh.budget0) + static_cast<double>(sh.levels);
    c.bytes = 8.0 * (static_cast<double>(reach(sh)) * channels         // arrivals
                     + 2.0 * 2.0 * channels * (top_budget / 6.0 + 8)  // two workers' walks
                     + 2.0 * top_budget);                              // exits upward of the levels waiting
    return c;
}

Result solve(const Settings& s) {
    const Shape sh = shape_of(s);
    if (sh.reached_at_once || sh.stopped_at_once) return at_once(s, sh);
    Ascent ascent(s, sh, false);
    walk_levels(sh, WalkRecords{}, worth_a_thread(solve_cost(s)) ? 2 : 1,
                [&](int64_t level, LevelExits& e) { ascent.take(level, e); });
    return ascent.result(s);
}

namespace {

// The chance that the session ends after each number of spins below `horizon`, from
// the levels' timelines: level L is entered after τ spins with chance entered_L[τ]
// (from below, or back at its own reset), and a visit entered after τ spins that
// ends after t more leads to τ + t.
class SpinCounts {
public:
    SpinCounts(const Shape& sh, const std::vector<LevelExits>& levels) : sh_(sh), levels_(levels) {}

    void run(size_t horizon) {
        ends_.assign(horizon, 0.0);
        unfinished_ = 0;
        const size_t window = static_cast<size_t>(reach(sh_));
        std::vector<std::vector<double>> entered(window, std::vector<double>(horizon, 0.0));
        entered[0][0] = 1.0;
        for (int64_t level = 0; level < sh_.levels; ++level) {
            std::vector<double>& here = entered[static_cast<size_t>(level) % window];
            const LevelExits& e = levels_[static_cast<size_t>(level)];
            add_returns(e, here);
            for (size_t t = 1; t <= e.up_j_after.size() && t < horizon; ++t) {
                const int64_t j = e.up_j_after[t - 1];
                double ending = e.floor_after[t - 1];
                if (j >= 1 && level + j < sh_.levels) {
                    spread(here, t, e.up_after[t - 1], entered[static_cast<size_t>(level + j) % window]);
                } else if (j >= 1) {
                    ending += e.up_after[t - 1];
                }
                if (ending > 0) spread(here, t, ending, ends_);
            }
            // Still playing at the horizon: entered after τ spins, playing after horizon - 1 - τ more.
            const std::vector<double>& playing = e.playing_after;
            for (size_t tau = 0; tau < horizon; ++tau) {
                const size_t t = horizon - 1 - tau;
                if (t < playing.size()) unfinished_ += here[tau] * playing[t];
            }
            std::fill(here.begin(), here.end(), 0.0);
        }
    }

    const std::vector<double>& ends() const { return ends_; }
    double unfinished() const { return unfinished_; }

private:
    // Visits that come back to their own reset enter the level again, in order of
    // spin count (a visit lasts a spin at least, so entered[τ] is complete when τ is
    // reached).
    static void add_returns(const LevelExits& e, std::vector<double>& entered) {
        std::vector<std::pair<size_t, double>> back;
        for (size_t t = 1; t <= e.up_j_after.size(); ++t) {
            if (e.up_j_after[t - 1] == 0) back.emplace_back(t, e.up_after[t - 1]);
        }
        if (back.empty()) return;
        for (size_t tau = 1; tau < entered.size(); ++tau) {
            double more = 0;
            for (const auto& [t, p] : back) {
                if (t > tau) break;
                more += p * entered[tau - t];
            }
            entered[tau] += more;
        }
    }

    // to[τ + t] += p * from[τ] for every τ below the horizon.
    static void spread(const std::vector<double>& from, size_t t, double p, std::vector<double>& to) {
        const size_t n = from.size() - t;
        const double* src = from.data();
        double* dst = to.data() + t;
        for (size_t i = 0; i < n; ++i) dst[i] += p * src[i];
    }

    const Shape& sh_;
    const std::vector<LevelExits>& levels_;
    std::vector<double> ends_;
    double unfinished_ = 0;
};

// A first horizon for the spin counts, from the expected spins: the chance of a
// longer session falls about geometrically, e-fold in about a fifth of the mean.
size_t first_horizon(double expected_spins, double tail) {
    return static_cast<size_t>(expected_spins * (1.0 + 0.19 * std::log(1.0 / tail))) + 32;
}

// A longer horizon when `counts` still leaves more than `tail` playing: the rate at
// which the last hundred counts fall, carried on until `tail` (and a fifth more).
size_t longer_horizon(const SpinCounts& counts, double tail) {
    const std::vector<double>& ends = counts.ends();
    const size_t n = ends.size(), back = std::min<size_t>(100, n / 4);
    double rate = back > 0 && ends[n - 1] > 0 && ends[n - 1 - back] > ends[n - 1]
                      ? std::log(ends[n - 1 - back] / ends[n - 1]) / static_cast<double>(back)
                      : 0.0;
    if (!(rate > 1e-9)) return 2 * n;
    const double more = std::log(counts.unfinished() / tail) / rate;
    return n + std::min(n, static_cast<size_t>(1.2 * more) + 16);
}

// Counts the spins until less than `tail` still play, lengthening the horizon as
// needed, and keeps only the counts up to the first at which that holds.
void count_spins(const Shape& sh, const std::vector<LevelExits>& levels, double expected_spins, double tail,
                 Distribution& out) {
    SpinCounts counts(sh, levels);
    for (counts.run(first_horizon(expected_spins, tail)); counts.unfinished() > tail;) {
        counts.run(longer_horizon(counts, tail));
    }
    std::vector<double> ends = counts.ends();
    double unfinished = counts.unfinished();
    while (!ends.empty() && unfinished + ends.back() <= tail) {
        unfinished += ends.back();
        ends.pop_back();
    }
    out.ends_at_spin = std::move(ends);
    out.unfinished = unfinished;
}

}  // namespace

double spins_cost(const Settings& s, double expected_spins, double tail) {
    const Shape sh = shape_of(s);
    if (sh.reached_at_once || sh.stopped_at_once) return 0;
    const double horizon = static_cast<double>(first_horizon(expected_spins, tail));
    // Each level spreads every spin of its timeline over the horizon (the timeline is
    // about 7.4 * budget spins long); the walk with its timeline comes on top.
    const double timeline = 7.4 * (static_cast<double>(sh.budget0) + static_cast<double>(sh.levels) / 2);
    const double spreads = static_cast<double>(sh.levels) * horizon * std::min(horizon, timeline) / 2.0;
    // 0.35 ns a spread entry, and room for one longer horizon.
    return spreads * 0.7e-9 + 2 * solve_cost(s).seconds;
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
    Ascent ascent(s, sh, true);
    std::vector<LevelExits> kept;
    walk_levels(sh, WalkRecords{true, spins}, worth_a_thread(solve_cost(s)) ? 2 : 1,
                [&](int64_t level, LevelExits& e) {
                    ascent.take(level, e);
                    if (spins) {
                        e.floor_at = {};
                        kept.push_back(std::move(e));
                    }
                });
    out.result = ascent.result(s);
    out.final_balance = ascent.final_balances(s);
    if (spins) count_spins(sh, kept, out.result.expected_spins, tail, out);
    return out;
}

}  // namespace tv::odds
