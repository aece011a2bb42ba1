// The session solved by the chain's shape: every level of the high walked on its
// own (level.hpp), two threads sharing the levels, then one upward pass that
// counts the visits of each level and adds up what they lead to.
#include "chain.hpp"

#include "level.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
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
    const std::atomic<bool>* stop = nullptr;
    int64_t u = 0;
    int64_t levels = 0;
    int64_t budget0 = 0;
    Watches watches;
    bool reached_at_once = false;  // the balance starts at the target
    bool stopped_at_once = false;  // the starting stake does not fit above the floor
};

Shape shape_of(const Settings& s) {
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
                LevelExits exits = walk_level(sh.budget0 + level, sh.watches, records, sh.stop);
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
    Ascent ascent(sh, false);
    walk_levels(sh, WalkRecords{}, worth_a_thread(solve_cost(s)) ? 2 : 1,
                [&](int64_t level, LevelExits& e) { ascent.take(level, e); });
    return ascent.result(s);
}

namespace {

// A visit's timeline is followed while more than this of it still plays: what is
// left is counted as still playing at the horizon (an upper bound, and far below any
// tail asked for), and the timelines stay a few times the budget long.
constexpr double followed = 1e-30;

void cut_timeline(LevelExits& e) {
    size_t keep = 0;
    while (keep + 1 < e.playing_after.size() && e.playing_after[keep] >= followed) ++keep;
    e.playing_after.resize(keep + 1);  // the last: the chance no longer followed (0 if none)
    e.up_j_after.resize(keep);
    e.up_after.resize(keep);
    e.floor_after.resize(keep);
    for (auto* v : {&e.playing_after, &e.up_after, &e.floor_after}) v->shrink_to_fit();
    e.up_j_after.shrink_to_fit();
}

// The chance that the session ends after each number of spins below `horizon`, from
// the levels' timelines (each level walked again as it comes, with every exit by its
// spin count): level L is entered after τ spins with chance entered_L[τ]
// (from below, or back at its own reset), and a visit entered after τ spins that
// ends after t more leads to τ + t. With two threads, each level's spreads are shared
// by the spin counts they write: one thread below `split`, the other from there up.
class SpinCounts {
public:
    // `lift`: the largest lift of the high by any win of any level.
    SpinCounts(const Shape& sh, int64_t lift) : sh_(sh), window_(static_cast<size_t>(lift) + 1) {}

    void run(size_t horizon) {
        ends_.assign(horizon, 0.0);
        unfinished_ = 0;
        entered_.assign(window_, std::vector<double>(horizon, 0.0));
        entered_[0][0] = 1.0;
        // The spreads from a level touch about horizon^2 / 2 counts, below split half of
        // them. The threads meet twice a level, so a level's share must be worth more
        // than a wait on a busy machine (a few milliseconds).
        const bool two = static_cast<double>(horizon) * static_cast<double>(horizon) > 2e7;
        const size_t split = two ? static_cast<size_t>(static_cast<double>(horizon) * 0.7071) : horizon;
        std::barrier<> sync(2);
        bool quit = false;
        int64_t level = 0;
        std::thread helper;
        if (two) {
            try {
                helper = std::thread([&] {
                    for (;;) {
                        sync.arrive_and_wait();  // the level's entries are complete
                        if (quit) return;
                        spread_level(level, split, horizon);
                        sync.arrive_and_wait();  // its spreads are done
                    }
                });
            } catch (const std::system_error&) {
            }
        }
        const size_t mine = helper.joinable() ? split : horizon;
        for (; level < sh_.levels; ++level) {
            if (sh_.stop != nullptr && sh_.stop->load()) break;
            // Walking a level again costs little beside its spreads, and keeps one
            // timeline at a time.
            timeline_ = walk_level(sh_.budget0 + level, sh_.watches, WalkRecords{false, true}, sh_.stop);
            cut_timeline(timeline_);
            std::vector<double>& here = entered_[static_cast<size_t>(level) % window_];
            add_returns(timeline_, here);
            if (helper.joinable()) sync.arrive_and_wait();
            spread_level(level, 0, mine);
            if (helper.joinable()) sync.arrive_and_wait();
            add_still_playing(timeline_, here);
            std::fill(here.begin(), here.end(), 0.0);
        }
        if (helper.joinable()) {
            quit = true;
            sync.arrive_and_wait();
            helper.join();
        }
        stop_if_asked(sh_.stop);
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

    // Every exit of the level's timeline, into the spin counts from `from` to `to`.
    void spread_level(int64_t level, size_t from, size_t to) {
        const std::vector<double>& here = entered_[static_cast<size_t>(level) % window_];
        const LevelExits& e = timeline_;
        for (size_t t = 1; t <= e.up_j_after.size() && t < to; ++t) {
            const int64_t j = e.up_j_after[t - 1];
            double ending = e.floor_after[t - 1];
            if (j >= 1 && level + j < sh_.levels) {
                spread(here, t, e.up_after[t - 1], entered_[static_cast<size_t>(level + j) % window_], from, to);
            } else if (j >= 1) {
                ending += e.up_after[t - 1];
            }
            if (ending > 0) spread(here, t, ending, ends_, from, to);
        }
    }

    // to[τ + t] += p * from[τ] for the counts τ + t in [lo, hi).
    static void spread(const std::vector<double>& from, size_t t, double p, std::vector<double>& to, size_t lo,
                       size_t hi) {
        const size_t first = lo > t ? lo - t : 0, last = std::min(from.size(), hi) - t;
        const double* src = from.data();
        double* dst = to.data() + t;
        for (size_t i = first; i < last; ++i) dst[i] += p * src[i];
    }

    // Still playing at the horizon: entered after τ spins, playing after horizon - 1 - τ
    // more (beyond the timeline, what is no longer followed).
    void add_still_playing(const LevelExits& e, const std::vector<double>& here) {
        const std::vector<double>& playing = e.playing_after;
        const size_t horizon = here.size();
        for (size_t tau = 0; tau < horizon; ++tau) {
            const size_t t = horizon - 1 - tau;
            unfinished_ += here[tau] * (t < playing.size() ? playing[t] : playing.empty() ? 0.0 : playing.back());
        }
    }

    const Shape& sh_;
    const size_t window_;  // levels in reach of a win: the largest lift, and one
    LevelExits timeline_;  // of the level being counted
    std::vector<std::vector<double>> entered_;
    std::vector<double> ends_;
    double unfinished_ = 0;
};

// A first horizon for the spin counts, from the expected spins: the chance of a
// longer session falls about geometrically, e-fold in about a fifth of the mean
// (a little more for fine base units).
double first_horizon(double expected_spins, double tail) {
    return expected_spins * (1.2 + 0.22 * std::log(1.0 / tail)) + 32;
}

// A horizon as a count; one this long is never asked for (its cost is refused first).
size_t horizon_count(double horizon) { return static_cast<size_t>(std::min(horizon, 1e12)); }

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
    return n + std::min(n, horizon_count(1.2 * more) + 16);
}

// Counts the spins until less than `tail` still play, lengthening the horizon as
// needed, and keeps only the counts up to the first at which that holds.
void count_spins(const Shape& sh, int64_t lift, double expected_spins, double tail, Distribution& out) {
    SpinCounts counts(sh, lift);
    for (counts.run(horizon_count(first_horizon(expected_spins, tail))); counts.unfinished() > tail;) {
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
    const double horizon = first_horizon(expected_spins, tail);
    // Each level spreads every spin of its timeline (followed for about 2.2 * budget
    // spins) over the horizon, about 0.45 ns a count, on two threads; the walks come on
    // top (once for the balances, once more as the spins are counted).
    const double timeline = 2.2 * (static_cast<double>(sh.budget0) + static_cast<double>(sh.levels) / 2);
    const double spreads = static_cast<double>(sh.levels) * horizon * std::min(horizon, timeline) / 2.0;
    return spreads * 0.45e-9 / 2 + 2 * solve_cost(s).seconds;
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
    walk_levels(sh, WalkRecords{true, false}, worth_a_thread(solve_cost(s)) ? 2 : 1,
                [&](int64_t level, LevelExits& e) {
                    ascent.take(level, e);
                    lift = std::max(lift, static_cast<int64_t>(e.up.size()) - 1);
                });
    out.result = ascent.result(s);
    out.final_balance = ascent.final_balances(s);
    if (spins) count_spins(sh, lift, out.result.expected_spins, tail, out);
    return out;
}

}  // namespace tv::odds
