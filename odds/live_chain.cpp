// The live session solved by the chain's shape: every level of the high walked on its
// own (live_level.cpp), two threads sharing the levels, then one upward pass that
// counts the visits of each level and adds up what they lead to (live.hpp).
#include "live.hpp"

#include "exact_sum.hpp"
#include "level_threads.hpp"
#include "live_level.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace tv::odds {

namespace {

// The settings counted in base units. Level L is the high initial + L*u, its budget
// budget0 + L; the levels below the goal are L < levels.
struct LiveShape {
    int64_t u = 0;
    int64_t levels = 0;
    int64_t budget0 = 0;
    int64_t limit_m = no_row;  // the loop's limit test: a stake 2mu <= T, m <= T / 2u
    int64_t word_m = no_row;   // the close's: half the stake mu > T, m > T / u
    bool conservative = false;
    bool plain = false;
    // The session that ends before its first spin, and how.
    bool at_once = false;
    Word word_at_once = tied;
    bool limit_at_once = false;
};

LiveShape shape_of(const LiveSettings& s, bool plain) {
    LiveShape sh;
    sh.u = s.base_unit;
    sh.levels = s.goal > 0 ? (s.goal - 1) / s.base_unit + 1 : 0;
    sh.budget0 = floor_div(s.max_loss, s.base_unit);
    sh.conservative = s.conservative;
    sh.plain = plain;
    if (s.has_limit) {
        sh.limit_m = s.table_limit / (2 * s.base_unit) + 1;
        sh.word_m = s.table_limit / s.base_unit + 1;
    }
    // The loop's first tests, in their order, at the starting balance with the stake 2u.
    if (sh.levels == 0) {
        sh.at_once = true;
        sh.word_at_once = won;
    } else if (sh.budget0 < 2 || sh.limit_m <= 1) {
        sh.at_once = true;
        sh.limit_at_once = sh.budget0 >= 2;
        sh.word_at_once = 1 >= sh.word_m ? table_limit_word : tied;  // never "Lost": the balance is the start's
    }
    return sh;
}

LiveLevel level_of(const LiveShape& sh, int64_t level) {
    LiveLevel lv;
    lv.budget = sh.budget0 + level;
    lv.start_deficit = level;
    lv.limit_m = sh.limit_m;
    lv.word_m = sh.word_m;
    lv.conservative = sh.conservative;
    lv.plain = sh.plain;
    lv.finest = level == sh.levels - 1;
    return lv;
}

// The largest lift of the high by one win: below m <= budget / 2 in Standard play,
// one unit in Conservative play.
int64_t largest_lift(const LiveShape& sh) {
    if (sh.conservative) return 1;
    return std::min((sh.budget0 + sh.levels) / 2 + 1, sh.limit_m);
}

// The levels fall into eight classes by their number mod 8. A Conservative level's
// cycles are solved from what the levels below it of its own class carried, so the
// figures are the same however many threads walk the classes (one to eight), and
// whichever thread walks a class. Each level's exits reach `take` in the order of the
// levels, under a lock, on whichever thread completes the next level in line. A
// failure on any thread stops them all and is rethrown here.
constexpr int level_classes = 8;

template <class Take>
void walk_levels(const LiveShape& sh, int threads, const std::atomic<bool>* stop, Take&& take) {
    walk_levels_in_order<LiveExits>(
        threads,
        [&](int worker, int workers, const std::atomic<bool>& failed, auto& give) {
            CarriedBefore carried[level_classes];
            for (int64_t level = 0; level < sh.levels && !failed.load(); ++level) {
                const int c = static_cast<int>(level % level_classes);
                if (c % workers == worker) give(level, walk_live_level(level_of(sh, level), stop, &carried[c]));
            }
        },
        take);
}

// The upward pass: level L is entered from below (or at the start) and again each
// time a visit returns to its reset, so its visits are its arrivals divided by the
// chance that a visit leaves for good; each exit upward adds to the arrivals of the
// level it reaches, and the words, balances, spins and stakes add up level by level.
class LiveAscent {
public:
    explicit LiveAscent(const LiveShape& sh) : sh_(sh), arrivals_(static_cast<size_t>(largest_lift(sh)) + 1) {
        arrivals_[0] = Sum(1.0);
        lowest_k_ = -sh.budget0;
        balance_.assign(static_cast<size_t>(sh.budget0 + sh.levels + largest_lift(sh) + 2), Sum());
    }

    void take(int64_t level, const LiveExits& e) {
        const size_t window = arrivals_.size();
        Sum& here = arrivals_[static_cast<size_t>(level) % window];
        const double visits = e.leave > 0 ? here.value() / e.leave : 0.0;
        here = Sum();
        for (size_t j = 1; j < e.up.size(); ++j) {
            const int64_t to = level + static_cast<int64_t>(j);
            const double p = visits * e.up[j];
            if (to < sh_.levels) {
                arrivals_.at(static_cast<size_t>(to) % window) += p;
            } else {
                word_[won] += p;
                word_units_[won] += p * static_cast<double>(to);
                balance_at(to) += p;
            }
        }
        for (int w = lost; w < words; ++w) word_[w] += visits * e.word[w];
        for (int w = lost; w < words; ++w) word_units_[w] += visits * e.word_units[w];
        for (size_t d = 0; d < e.stop_at.size(); ++d) {
            if (e.stop_at[d] > 0) balance_at(level - static_cast<int64_t>(d)) += visits * e.stop_at[d];
        }
        limit_ += visits * e.limit;
        limit_tied_ += visits * e.limit_tied;
        visits_ += visits;
        spins_ += visits * e.spins;
        stake_m_ += visits * e.stake_m;
        states_ += e.states;
        sweeps_ += e.sweeps;
        largest_m_ = std::max(largest_m_, e.largest_m);
    }

    LiveResult result(const LiveSettings& s) const {
        LiveResult r;
        for (int w = 0; w < words; ++w) r.outcome[w] = word_[w].value();
        for (int w = 0; w < words; ++w) r.outcome_profit[w] = word_units_[w].value() * static_cast<double>(sh_.u);
        r.limit_ends = limit_.value();
        r.limit_tied = limit_tied_.value();
        r.expected_spins = spins_.value();
        r.expected_visits = visits_.value();
        r.expected_wagered = stake_m_.value() * static_cast<double>(2 * sh_.u);
        r.largest_stake = 2 * sh_.u * largest_m_;
        r.states = states_;
        r.sweeps = sweeps_;
        r.levels = sh_.levels;
        for (size_t i = 0; i < balance_.size(); ++i) {
            const double p = balance_[i].value();
            if (p > 0) {
                const int64_t k = lowest_k_ + static_cast<int64_t>(i);
                r.final_balance.emplace_back(s.initial_balance + k * sh_.u, p);
            }
        }
        return r;
    }

private:
    // Checked: a balance outside the table is a fault of ours, reported, never a write
    // past its end.
    Sum& balance_at(int64_t k) { return balance_.at(static_cast<size_t>(k - lowest_k_)); }

    const LiveShape sh_;
    std::vector<Sum> arrivals_;  // ring over the levels in reach of a win
    Sum word_[words];
    Sum word_units_[words];  // chance times units above the start ("Lost": none, see add_balance_figures)
    Sum limit_, limit_tied_, visits_, spins_, stake_m_;
    int64_t states_ = 0, sweeps_ = 0, largest_m_ = 0;
    int64_t lowest_k_ = 0;
    std::vector<Sum> balance_;  // [k + budget0]: the session ends at initial + k*u
};

// The figures read off the final balances: the expected one, the mean loss when the
// goal is missed, and the chance of losing at least 80 % of the loss limit.
void add_balance_figures(const LiveSettings& s, LiveResult& r) {
    Sum mean, missed, missed_loss, most, lost_profit;
    for (const auto& [cents, p] : r.final_balance) {
        mean += p * static_cast<double>(cents);
        const int64_t loss = s.initial_balance - cents;
        lost_profit += p * static_cast<double>(-loss);
        if (cents < s.initial_balance + s.goal) {
            missed += p;
            missed_loss += p * static_cast<double>(loss);
        }
        if (5 * loss >= 4 * s.max_loss) most += p;  // loss >= 0.8 * max_loss, in whole cents
    }
    r.expected_final = mean.value();
    // "Lost" is every end the other words leave, so its part of the expected profit is
    // what theirs leave of it.
    for (int w = 0; w < words; ++w) {
        if (w != lost) lost_profit -= r.outcome_profit[w];
    }
    r.outcome_profit[lost] = lost_profit.value();
    r.some_missed = missed.value() > 0;
    r.mean_loss_when_missed = r.some_missed ? missed_loss.value() / missed.value() : 0.0;
    r.lose_most = most.value();
}

LiveResult at_once(const LiveSettings& s, const LiveShape& sh) {
    LiveResult r;
    r.outcome[sh.word_at_once] = 1.0;
    r.limit_ends = sh.limit_at_once ? 1.0 : 0.0;
    r.limit_tied = sh.limit_at_once && sh.word_at_once == tied ? 1.0 : 0.0;
    r.final_balance.emplace_back(s.initial_balance, 1.0);
    r.levels = sh.levels;
    return r;
}

// The cells the plain walk carries, from the settings: a level of budget B carries
// about 0.09 B^2 cells in Standard play (rows of odd m, each as long as the floor
// leaves it, their edges trimmed at 1e-300) and 0.145 B^2 per sweep in Conservative
// play, which the row walk sweeps about ten times. A table limit keeps the rows below it.
double plain_cells_of(const LiveShape& sh) {
    if (sh.at_once) return 0;
    const double b0 = static_cast<double>(sh.budget0), n = static_cast<double>(sh.levels);
    // The sum over the levels of B^2, by its integral.
    const double lo = b0 - 0.5, hi = b0 + n - 0.5;
    const double squares = (hi * hi * hi - lo * lo * lo) / 3.0;
    double cells = (sh.conservative ? 10.0 * 0.145 : 0.09) * squares;
    if (sh.limit_m != no_row) {
        // Rows below the limit only: at most limit_m rows of at most B cells.
        const double rows = static_cast<double>(sh.limit_m) / (sh.conservative ? 1.0 : 2.0);
        cells = std::min(cells, (sh.conservative ? 10.0 : 1.0) * rows * (hi * hi - lo * lo) / 2.0);
    }
    return cells + 50.0 * n;
}

// The sum over the levels' budgets B of a B^p, by its integral.
double over_the_levels(double lo, double hi, double a, double p) {
    return a * (std::pow(hi, p + 1) - std::pow(lo, p + 1)) / (p + 1);
}

// The cells the row walk carries, as measured on this machine for budgets 1000 to
// 12000: dropping the rows' edges below 1e-30, a level of budget B carries about
// 0.40 B^1.75 cells in Standard play, and in Conservative play about 0.52 B^1.78 a
// sweep over about 2.5 + 280 / sqrt(B) sweeps (its cycles start closer to their
// solution the larger the level). Below a table limit the rows are about 0.43 B
// long, and the Conservative cycles close in fewer sweeps. `held`, when given, is set
// when the limit is what bounds the rows.
double cells_of(const LiveShape& sh, bool* held = nullptr) {
    if (sh.at_once) return 0;
    const double b0 = static_cast<double>(sh.budget0), n = static_cast<double>(sh.levels);
    const double lo = std::max(b0 - 0.5, 1.0), hi = b0 + n - 0.5;
    double cells = sh.conservative
                       ? over_the_levels(lo, hi, 2.5 * 0.52, 1.78) + over_the_levels(lo, hi, 280 * 0.52, 1.28)
                       : over_the_levels(lo, hi, 0.40, 1.75);
    if (sh.limit_m != no_row) {
        const double m = static_cast<double>(sh.limit_m);
        const double rows = sh.conservative ? m : m / 2;
        // The cycles close in fewer sweeps below a low limit: about 1.5 a level where m is
        // below the square root of the budget, as many as without a limit from three times
        // it, in between in proportion (measured at base units 0.1 to 1, m 26 to 501).
        const double free_sweeps = 2.5 + 280 / std::sqrt((lo + hi) / 2);
        const double x = m / std::sqrt((lo + hi) / 2);
        const double sweeps = sh.conservative ? 1.5 + (free_sweeps - 1.5) * std::clamp((x - 1.0) / 2.0, 0.0, 1.0) : 1.0;
        const double below_the_limit = sweeps * 0.43 * rows * (hi * hi - lo * lo) / 2.0;
        if (held != nullptr) *held = below_the_limit < cells;
        cells = std::min(cells, below_the_limit);
    }
    return cells + 50.0 * n;
}

// One core's time for the row walk, measured with every core of the 8-core machine
// walking: a cell costs less the longer its row and its blocks of m cells (their own
// work spreads over more cells), about 0.81 ns in Standard play and 0.45 ns in
// Conservative play at a budget of 5,500, as budget^-0.4 and budget^-0.3 about it; rows
// held below a table limit (short blocks) cost some 1.8 times as much a cell; and 2 us
// a level.
double one_core_seconds(const LiveShape& sh) {
    // Measured for budgets 1,000 to 12,000; beyond them the cost a cell is taken as at their ends.
    const double budget =
        std::clamp(static_cast<double>(sh.budget0) + 0.5 * static_cast<double>(sh.levels), 1000.0, 12000.0);
    bool held = false;
    const double cells = cells_of(sh, &held);
    const double ns = (held ? 1.8 : 1.0) * (sh.conservative ? 0.45e-9 * std::pow(budget / 5500.0, -0.3)
                                                            : 0.81e-9 * std::pow(budget / 5500.0, -0.4));
    return cells * ns + 2e-6 * static_cast<double>(sh.levels);
}

// A thread for each class of levels, as many as the machine has cores, once the
// solve is long enough to repay starting them (about 50 us each).
int threads_for(double one_core) {
    if (one_core <= 2e-3) return 1;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, level_classes);
}

// The wall time on `threads` threads: 0.7 of a core's worth each, plus their start.
// On an idle machine they run at some 0.9 (7.2 cores' worth on the 8-core machine), so
// the estimate is about 1.25 times long there; with the load average at 15 to 20 they ran
// at 3 to 5 cores' worth, where it is up to about 1.5 times short.
double seconds_on(int threads, double one_core) { return threads == 1 ? one_core : one_core / (0.7 * threads) + 2e-3; }

}  // namespace

// ---- a map of sessions, every budget walked once ---------------------------------

namespace {

// One cell's upward pass, keeping only its chance of "Won" and its expected final
// balance: the visits of each level, the wins that reach the goal, and the ends.
class MapAscent {
public:
    // The ring of arrivals starts small and grows to the largest lift a level has: a map
    // has up to 10,000 cells, and a lift is seldom near the largest one possible.
    explicit MapAscent(const LiveShape& sh) : sh_(sh), arrivals_(16) { arrivals_[0] = Sum(1.0); }

    // `ended`: the chance of the visit's ends, `ended_deficit`: of their depth below the high.
    void take(int64_t level, const LiveExits& e, const Sum& ended, const Sum& ended_deficit) {
        if (e.up.size() > arrivals_.size()) widen(level, e.up.size());
        const size_t window = arrivals_.size();
        Sum& here = arrivals_[static_cast<size_t>(level) % window];
        const double visits = e.leave > 0 ? here.value() / e.leave : 0.0;
        here = Sum();
        // The lifts that stay below the goal add to the arrivals ahead (the ring's slots
        // from the next one on, wrapping once), the others reach it.
        const size_t below =
            static_cast<size_t>(std::clamp<int64_t>(sh_.levels - level, 1, 1 + static_cast<int64_t>(e.up.size())));
        size_t slot = static_cast<size_t>(level) % window;
        for (size_t j = 1; j < std::min(below, e.up.size()); ++j) {
            if (++slot == window) slot = 0;
            arrivals_[slot] += visits * e.up[j];
        }
        for (size_t j = below; j < e.up.size(); ++j) {
            const double p = visits * e.up[j];
            won_ += p;
            units_ += p * static_cast<double>(level + static_cast<int64_t>(j));
        }
        // An end d below the high is level - d units above the start.
        units_ += visits * (static_cast<double>(level) * ended.value());
        units_ -= visits * ended_deficit.value();
    }

    double won() const { return won_.value(); }
    double units() const { return units_.value(); }

private:
    // A ring of `size` slots holding the same arrivals, from `level` on.
    void widen(int64_t level, size_t size) {
        std::vector<Sum> wider(size);
        const size_t window = arrivals_.size();
        for (size_t k = 0; k < window; ++k) {
            const size_t at = static_cast<size_t>(level) + k;
            wider[at % size] = arrivals_[at % window];
        }
        arrivals_ = std::move(wider);
    }

    const LiveShape sh_;
    std::vector<Sum> arrivals_;
    Sum won_, units_;  // units: the chance of each end times its units above the start
};

LiveSettings with_cell(const LiveSettings& s, const LiveMapCell& c) {
    LiveSettings cell = s;
    cell.goal = c.goal;
    cell.max_loss = c.max_loss;
    return cell;
}

// The levels every cell that plays walks: budgets from the smallest loss limit's to the
// largest loss limit and goal's, as one shape (empty: no cell plays a spin).
LiveShape map_shape(const LiveSettings& s, const std::vector<LiveMapCell>& cells) {
    LiveShape walk = shape_of(s, false);
    int64_t lo = no_row, hi = 0;
    for (const LiveMapCell& c : cells) {
        const LiveShape sh = shape_of(with_cell(s, c), false);
        if (sh.at_once) continue;
        lo = std::min(lo, sh.budget0);
        hi = std::max(hi, sh.budget0 + sh.levels);
    }
    walk.at_once = lo == no_row;
    walk.budget0 = walk.at_once ? 0 : lo;
    walk.levels = walk.at_once ? 0 : hi - lo;
    return walk;
}

}  // namespace

void solve_live_map(const LiveSettings& s, std::vector<LiveMapCell>& cells) {
    std::vector<LiveShape> shapes;
    std::vector<MapAscent> ascents;
    for (LiveMapCell& c : cells) {
        shapes.push_back(shape_of(with_cell(s, c), false));
        // A cell that ends before its first spin takes no level: its pass holds nothing.
        ascents.emplace_back(shapes.back().at_once ? LiveShape{} : shapes.back());
        if (shapes.back().at_once) {  // the session ends before its first spin
            LiveResult r = at_once(with_cell(s, c), shapes.back());
            add_balance_figures(with_cell(s, c), r);
            c.won = r.outcome[won];
            c.expected_final = r.expected_final;
        }
    }
    const LiveShape walk = map_shape(s, cells);
    if (walk.at_once) return;
    walk_levels(walk, threads_for(one_core_seconds(walk)), s.stop, [&](int64_t level, const LiveExits& e) {
        const int64_t budget = walk.budget0 + level;
        Sum ended, ended_deficit;
        for (size_t d = 0; d < e.stop_at.size(); ++d) {
            ended += e.stop_at[d];
            ended_deficit += e.stop_at[d] * static_cast<double>(d);
        }
        for (size_t i = 0; i < cells.size(); ++i) {
            const LiveShape& sh = shapes[i];
            if (!sh.at_once && budget >= sh.budget0 && budget < sh.budget0 + sh.levels) {
                ascents[i].take(budget - sh.budget0, e, ended, ended_deficit);
            }
        }
    });
    for (size_t i = 0; i < cells.size(); ++i) {
        if (shapes[i].at_once) continue;
        cells[i].won = ascents[i].won();
        cells[i].expected_final =
            static_cast<double>(s.initial_balance) + ascents[i].units() * static_cast<double>(shapes[i].u);
    }
}

Cost live_map_cost(const LiveSettings& s, const std::vector<LiveMapCell>& cells) {
    const LiveShape walk = map_shape(s, cells);
    Cost c;
    if (walk.at_once) return c;
    const double one_core = one_core_seconds(walk);
    // Each cell's upward pass takes each of its levels' lifts, on the thread that hands
    // the levels on: about 0.8 B^0.75 lifts a level in Standard play (its rows' largest
    // stake), 2 in Conservative play, at about 6 ns each (measured); each cell's ring of
    // arrivals holds a level's lifts.
    double lifts = 0, rings = 0;
    for (const LiveMapCell& cell : cells) {
        const LiveShape sh = shape_of(with_cell(s, cell), false);
        if (sh.at_once) continue;
        const double top = static_cast<double>(sh.budget0 + sh.levels);
        const double per_level =
            sh.conservative ? 2.0 : std::min(static_cast<double>(largest_lift(sh)), 0.8 * std::pow(top, 0.75));
        lifts += per_level * static_cast<double>(sh.levels);
        rings += 16.0 + per_level;
    }
    c.seconds = seconds_on(threads_for(one_core), one_core) + 6e-9 * lifts;
    const double top_budget = static_cast<double>(walk.budget0 + walk.levels);
    c.bytes = 8.0 * (level_classes * 18.0 * top_budget + most_ahead * top_budget + 2.0 * rings);
    return c;
}

Cost live_cost(const LiveSettings& s, bool plain) {
    const LiveShape sh = shape_of(s, plain);
    Cost c;
    if (sh.at_once) return c;  // the session ends before its first spin: nothing is walked
    const double top_budget = static_cast<double>(sh.budget0 + sh.levels);
    const double lift = static_cast<double>(largest_lift(sh));
    if (plain) {
        // Cell by cell on one core: about 1.8 ns a cell in Standard play; in
        // Conservative play the sweeps until nothing is carried take about 3.5 times
        // the cells of the fast solve, at about 1.9 ns each.
        c.seconds = plain_cells_of(sh) * (sh.conservative ? 6.6e-9 : 1.8e-9);
        c.bytes = 8.0 * (4.0 * (top_budget + 1)                      // three rows the budget long, the ends
                         + (sh.conservative ? top_budget : 0.0)      // what the sweeps carry
                         + 2.0 * (top_budget + lift) + 3.0 * lift);  // the final balances, arrivals, exits
        return c;
    }
    const double one_core = one_core_seconds(sh);
    const int threads = threads_for(one_core);
    c.seconds = seconds_on(threads, one_core);
    // Each thread's buffers (three budgets long: one chain of doubles in Standard play;
    // in Conservative play two, and two of floats), its ends (and in Conservative play
    // those of each of GMRES's vectors, some eight), the exits of the levels waiting their
    // turn, the final balances (two doubles each), arrivals and exits.
    c.bytes = 8.0 * (threads * (sh.conservative ? 18.0 : 4.0) * top_budget + most_ahead * (top_budget + lift) +
                     4.0 * (top_budget + lift) + 3.0 * lift);
    return c;
}

LiveResult solve_live(const LiveSettings& s, bool plain) {
    const LiveShape sh = shape_of(s, plain);
    if (sh.at_once) {
        LiveResult r = at_once(s, sh);
        add_balance_figures(s, r);
        return r;
    }
    LiveAscent ascent(sh);
    walk_levels(sh, plain ? 1 : threads_for(one_core_seconds(sh)), s.stop,
                [&](int64_t level, const LiveExits& e) { ascent.take(level, e); });
    LiveResult r = ascent.result(s);
    add_balance_figures(s, r);
    return r;
}

}  // namespace tv::odds
