// The chance that the live session ends after each number of spins (live.hpp).
//
// The levels are taken upward, each once, spin by spin: a level's cells (d, m) hold the
// chance of standing there after t spins, its reset takes in at every t the chance of
// arriving from below then, and a win that lifts the high by j hands its chance to the
// arrivals of level + j at t + 1 (j = 0: back to this reset). So every level's arrivals
// are complete before it is taken, and the session's ends add up by their spin count.
// The cost is the cells of every level times the spins followed: fine for base units
// of a few hundredths of the amounts, refused above that by its estimate.
#include "exact_sum.hpp"
#include "live.hpp"

#include "live_level.hpp"

#include <algorithm>
#include <cmath>

namespace tv::odds {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A cell this unlikely is dropped, as in the walks of the levels.
constexpr double negligible = 1e-300;

struct Shape {
    int64_t levels = 0, budget0 = 0, limit_m = no_row;
    bool conservative = false;
};

// One level's cells, by row m (1 <= m <= budget / 2) and deficit d (0 <= d <= budget).
class Cells {
public:
    explicit Cells(int64_t budget)
        : budget_(budget),
          rows_(static_cast<size_t>(budget / 2 + 3)),
          lo_(rows_, no_row),
          top_(rows_, -1),
          cells_(rows_ * static_cast<size_t>(budget + 1), 0.0) {}

    double* row(int64_t m) { return cells_.data() + static_cast<size_t>(m) * static_cast<size_t>(budget_ + 1); }
    int64_t lo(int64_t m) const { return lo_[static_cast<size_t>(m)]; }
    int64_t top(int64_t m) const { return top_[static_cast<size_t>(m)]; }
    int64_t rows() const { return static_cast<int64_t>(rows_); }

    void add(int64_t m, int64_t d, double p) {
        row(m)[d] += p;
        lo_[static_cast<size_t>(m)] = std::min(lo_[static_cast<size_t>(m)], d);
        top_[static_cast<size_t>(m)] = std::max(top_[static_cast<size_t>(m)], d);
    }

    // Cells [lo, top] of row m were added to.
    void mark(int64_t m, int64_t lo, int64_t top) {
        lo_[static_cast<size_t>(m)] = std::min(lo_[static_cast<size_t>(m)], lo);
        top_[static_cast<size_t>(m)] = std::max(top_[static_cast<size_t>(m)], top);
    }

    // Row m without its negligible edges (they would only slow the arithmetic down).
    void trim(int64_t m) {
        double* a = row(m);
        int64_t& lo = lo_[static_cast<size_t>(m)];
        int64_t& top = top_[static_cast<size_t>(m)];
        while (lo <= top && a[lo] < negligible) a[lo++] = 0.0;
        while (top >= lo && a[top] < negligible) a[top--] = 0.0;
    }

    void clear() {
        for (int64_t m = 0; m < rows(); ++m) {
            if (lo(m) <= top(m)) std::fill(row(m) + lo(m), row(m) + top(m) + 1, 0.0);
            lo_[static_cast<size_t>(m)] = no_row;
            top_[static_cast<size_t>(m)] = -1;
        }
    }

    double total() {
        double s = 0;
        for (int64_t m = 0; m < rows(); ++m) {
            for (int64_t d = lo(m); d <= top(m); ++d) s += row(m)[d];
        }
        return s;
    }

private:
    int64_t budget_;
    size_t rows_;
    std::vector<int64_t> lo_, top_;
    std::vector<double> cells_;
};

class SpinCounts {
public:
    SpinCounts(const Shape& sh, const std::atomic<bool>* stop) : sh_(sh), stop_(stop) {}

    // The ends by spin count below `horizon`, and what still plays after horizon - 1.
    void run(size_t horizon) {
        ends_.assign(horizon, 0.0);
        unfinished_ = 0;
        const int64_t window = (sh_.conservative ? 1 : (sh_.budget0 + sh_.levels) / 2 + 1) + 1;
        std::vector<std::vector<double>> arrivals(static_cast<size_t>(window), std::vector<double>(horizon, 0.0));
        arrivals[0][0] = 1.0;
        for (int64_t level = 0; level < sh_.levels; ++level) {
            std::vector<double>& in = arrivals[static_cast<size_t>(level % window)];
            walk(level, in, arrivals, window);
            std::fill(in.begin(), in.end(), 0.0);
        }
    }

    const std::vector<double>& ends() const { return ends_; }
    double unfinished() const { return unfinished_; }

private:
    void end(size_t t, double p) {
        if (t < ends_.size()) ends_[t] += p;
    }

    // Level `level`, spin by spin from its first arrival to the horizon.
    void walk(int64_t level, const std::vector<double>& in, std::vector<std::vector<double>>& arrivals,
              int64_t window) {
        const size_t horizon = in.size();
        size_t t = 0;
        while (t < horizon && in[t] == 0) ++t;
        if (t == horizon) return;
        const int64_t budget = sh_.budget0 + level;
        Cells now(budget), next(budget);
        for (; t < horizon; ++t) {
            if ((t & 63) == 0) stop_if_asked(stop_);
            if (in[t] != 0) now.add(1, 0, in[t]);
            if (t + 1 == horizon) {
                unfinished_ += now.total();
                break;
            }
            bool any = false;
            for (int64_t m = 1; m < now.rows(); ++m) {
                now.trim(m);
                if (now.lo(m) > now.top(m)) continue;
                any = true;
                spin_row(level, budget, m, now, t, next, arrivals, window);
            }
            now.clear();
            std::swap(now, next);
            if (!any) {
                // Nothing left but what arrives later.
                size_t later = t + 1;
                while (later < horizon && in[later] == 0) ++later;
                if (later >= horizon) return;
                t = later - 1;
            }
        }
    }

    // One spin from every cell of row m after t spins, into the cells after t + 1.
    void spin_row(int64_t level, int64_t budget, int64_t m, Cells& now, size_t t, Cells& next,
                  std::vector<std::vector<double>>& arrivals, int64_t window) {
        const double* a = now.row(m);
        const int64_t lo = now.lo(m), top = now.top(m);
        // The losses: into row m + 2 at d + 2m while the next stake fits above the floor
        // (d <= budget - 4m - 4) and within the table limit; the rest end the session.
        const int64_t fits = m + 2 >= sh_.limit_m ? lo - 1 : std::min(top, budget - 4 * m - 4);
        if (lo <= fits) {
            double* __restrict to = next.row(m + 2) + 2 * m;
            for (int64_t d = lo; d <= fits; ++d) to[d] += p_loss * a[d];
            next.mark(m + 2, lo + 2 * m, fits + 2 * m);
        }
        double ended = 0;
        for (int64_t d = std::max(lo, fits + 1); d <= top; ++d) ended += a[d];
        end(t + 1, p_loss * ended);
        // The wins that reach the high (d <= m) lift it by m - d.
        for (int64_t d = lo; d <= std::min(top, m); ++d) {
            const double won = p_win * a[d];
            const int64_t to = level + (m - d);
            if (to == level) {
                next.add(1, 0, won);
            } else if (to >= sh_.levels) {
                end(t + 1, won);
            } else {
                arrivals[static_cast<size_t>(to % window)][t + 1] += won;
            }
        }
        // The others stay in the row m cells lower, or (Conservative) are cut to (k, k).
        int64_t first = std::max(lo, m + 1);
        if (sh_.conservative) {
            for (int64_t d = first; d <= std::min(top, 2 * m - 1); ++d) next.add(d - m, d - m, p_win * a[d]);
            first = std::max(first, 2 * m);
        }
        if (first <= top) {
            double* __restrict to = next.row(m) - m;
            for (int64_t d = first; d <= top; ++d) to[d] += p_win * a[d];
            next.mark(m, first - m, top - m);
        }
    }

    const Shape sh_;
    const std::atomic<bool>* const stop_;
    std::vector<double> ends_;
    double unfinished_ = 0;
};

Shape shape_of(const LiveSettings& s) {
    Shape sh;
    sh.levels = s.goal > 0 ? (s.goal - 1) / s.base_unit + 1 : 0;
    sh.budget0 = floor_div(s.max_loss, s.base_unit);
    if (s.has_limit) sh.limit_m = s.table_limit / (2 * s.base_unit) + 1;
    sh.conservative = s.conservative;
    return sh;
}

bool ends_at_once(const Shape& sh) { return sh.levels == 0 || sh.budget0 < 2 || sh.limit_m <= 1; }

// A first horizon from the expected spins: the chance of a longer session falls about
// geometrically, e-fold in about a fifth of the mean.
double first_horizon(double expected_spins, double tail) {
    return expected_spins * (1.2 + 0.22 * platform_free_log(1.0 / tail)) + 32;
}

}  // namespace

double live_spins_cost(const LiveSettings& s, double expected_spins, double tail) {
    const Shape sh = shape_of(s);
    if (ends_at_once(sh)) return 0;
    // Every cell of every level, each spin from about the level's first arrival on:
    // a level of budget B holds about B^2 / 8 cells in Standard play, B^2 / 6 in
    // Conservative play (fewer below a table limit), at about 0.7 to 1 ns a cell and spin.
    const double b0 = static_cast<double>(sh.budget0), n = static_cast<double>(sh.levels);
    const double lo = b0 - 0.5, hi = b0 + n - 0.5;
    double cells = (hi * hi * hi - lo * lo * lo) / 3.0 / (sh.conservative ? 6.0 : 8.0);
    if (sh.limit_m != no_row) cells = std::min(cells, static_cast<double>(sh.limit_m) * (hi * hi - lo * lo) / 2.0);
    return cells * first_horizon(expected_spins, tail) * 1e-9;
}

void live_spin_counts(const LiveSettings& s, double expected_spins, double tail, std::vector<double>& ends,
                      double& unfinished) {
    const Shape sh = shape_of(s);
    if (ends_at_once(sh)) {
        ends.assign(1, 1.0);
        unfinished = 0;
        return;
    }
    SpinCounts counts(sh, s.stop);
    size_t horizon = static_cast<size_t>(std::min(first_horizon(expected_spins, tail), 1e9));
    for (counts.run(horizon); counts.unfinished() > tail;) {
        horizon *= 2;
        counts.run(horizon);
    }
    ends = counts.ends();
    unfinished = counts.unfinished();
    // Only the counts up to the first at which less than `tail` still play.
    while (!ends.empty() && unfinished + ends.back() <= tail) {
        unfinished += ends.back();
        ends.pop_back();
    }
}

}  // namespace tv::odds
