// The chance that the simulated session ends after each number of spins, from the
// levels' timelines, up to the first count at which less than a given tail still plays.
#include "chain.hpp"

#include "chain_shape.hpp"
#include "exact_sum.hpp"
#include "level.hpp"
#include "meeting.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

namespace tv::odds {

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
        Meeting sync(2);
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
        // However the walk ends (a stop asked mid-level throws), the helper is let go
        // from its wait for the next level's entries and joined.
        struct Release {
            std::thread& helper;
            Meeting& sync;
            bool& quit;
            ~Release() {
                if (!helper.joinable()) return;
                quit = true;
                sync.arrive_and_wait();
                helper.join();
            }
        } release{helper, sync, quit};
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

// A horizon as a count; one this long is never asked for (its cost is refused first).
size_t horizon_count(double horizon) { return static_cast<size_t>(std::min(horizon, 1e12)); }

// A longer horizon when `counts` still leaves more than `tail` playing: the rate at
// which the last hundred counts fall, carried on until `tail` (and a fifth more).
size_t longer_horizon(const SpinCounts& counts, double tail) {
    const std::vector<double>& ends = counts.ends();
    const size_t n = ends.size(), back = std::min<size_t>(100, n / 4);
    double rate = back > 0 && ends[n - 1] > 0 && ends[n - 1 - back] > ends[n - 1]
                      ? platform_free_log(ends[n - 1 - back] / ends[n - 1]) / static_cast<double>(back)
                      : 0.0;
    if (!(rate > 1e-9)) return 2 * n;
    const double more = platform_free_log(counts.unfinished() / tail) / rate;
    return n + std::min(n, horizon_count(1.2 * more) + 16);
}

}  // namespace

// A first horizon for the spin counts, from the expected spins: the chance of a
// longer session falls about geometrically, e-fold in about a fifth of the mean
// (a little more for fine base units).
double first_horizon(double expected_spins, double tail) {
    return expected_spins * (1.2 + 0.22 * platform_free_log(1.0 / tail)) + 32;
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

}  // namespace tv::odds
