// One level of the live session, walked row by row: a row holds the cells of one m
// (the stake 2mu), by deficit d below the high (live.hpp).
//
// Inside a row a win moves a cell's mass m cells down, so the row is settled from
// its top down, occ(d) = entered(d) + 24/37 * occ(d + m), and every block of m cells
// reads only the block above it, already settled. A loss moves occ(d) to the next row
// up, cell d + 2m, when the next stake still fits above the floor; otherwise the
// session ends there, at the floor. A win that lands on or above the high ends the
// visit (an exit upward), and in Conservative play a win that lands between 0 and m
// below the high cuts the stake: that cell, (k, k) with k = d - m, plays one spin at
// once (its win lands on the high; its loss enters row k + 2 at cell 3k).
#include "live_level.hpp"

#include "chain.hpp"
#include "live.hpp"

#include <algorithm>
#include <array>

namespace tv::odds {

namespace {

// A cell this unlikely cannot move any figure of a session; dropping it from a row's
// edges also keeps the arithmetic out of subnormal numbers, which are slow.
constexpr double negligible = 1e-300;

// Conservative sweeps go on until the cuts carry less than this to the next one: all
// later sweeps together can then move no chance by more than that.
constexpr double carried_enough = 1e-22;

// A row's entries: cells [lo, top] of one array, the rest of it zero.
struct Row {
    std::vector<double> cells;
    int64_t lo = no_row, top = -1;
    bool empty() const { return lo > top; }
    void enter(int64_t d, double p) {
        cells[static_cast<size_t>(d)] += p;
        lo = std::min(lo, d);
        top = std::max(top, d);
    }
    void clear() {
        if (!empty()) std::fill(cells.begin() + lo, cells.begin() + top + 1, 0.0);
        lo = no_row;
        top = -1;
    }
};

class LiveWalk {
public:
    LiveWalk(const LiveLevel& level, const std::atomic<bool>* stop) : lv_(level), stop_(stop) {
        out_.stop_at.assign(static_cast<size_t>(lv_.budget) + 1, 0.0);
    }

    LiveExits run() {
        for (Row& r : rows_) r.cells.assign(static_cast<size_t>(lv_.budget) + 1, 0.0);
        if (lv_.conservative) {
            conservative();
        } else {
            standard();
        }
        return std::move(out_);
    }

private:
    // ---- where a visit ends -------------------------------------------------------
    void exit_up(int64_t j, double p) {
        if (out_.up.size() <= static_cast<size_t>(j)) out_.up.resize(static_cast<size_t>(j) + 1, 0.0);
        out_.up[static_cast<size_t>(j)] += p;
        if (j > 0) out_.leave += p;
    }

    void session_ends(int64_t d, double p) {
        out_.stop_at[static_cast<size_t>(d)] += p;
        out_.stop_deficit += p * static_cast<double>(d);
        out_.leave += p;
    }

    // "Lost" needs a balance other than the starting one; there the close asks the
    // table limit of half the stake.
    void floor_stop(int64_t d, int64_t m, double p) {
        const int word = d != lv_.start_deficit ? lost : m >= lv_.word_m ? table_limit_word : tied;
        out_.word[word] += p;
        session_ends(d, p);
    }

    void limit_stop(int64_t d, int64_t m, double p) {
        out_.limit += p;
        out_.word[m >= lv_.word_m ? table_limit_word : tied] += p;
        session_ends(d, p);
    }

    // A state (d, m) the loop is about to test: a stop at the floor, a stop at the
    // table limit, or a cell of row m (true).
    bool plays(int64_t d, int64_t m, double p) {
        if (d + 2 * m > lv_.budget) {
            floor_stop(d, m, p);
            return false;
        }
        if (m >= lv_.limit_m) {
            limit_stop(d, m, p);
            return false;
        }
        return true;
    }

    // ---- a row ----------------------------------------------------------------------
    // occ(d) = entered(d) + 24/37 occ(d + m) for the cells from `from` up, from the top
    // down, a block of m cells at a time.
    void wins_in_row(Row& row, int64_t from, int64_t m) {
        double* a = row.cells.data();
        if (lv_.plain) {
            for (int64_t d = row.top - m; d >= from; --d) a[d] += p_win * a[d + m];
            return;
        }
        for (int64_t hi = row.top - m; hi >= from; hi -= m) {
            const int64_t lo = std::max(from, hi - m + 1);
            double* __restrict dst = a + lo;
            const double* __restrict src = a + lo + m;
            const int64_t n = hi - lo + 1;
            for (int64_t i = 0; i < n; ++i) dst[i] += p_win * src[i];
        }
    }

    // The lowest cell, `bottom` or above, that the wins inside a row reach from its
    // entries: a cell's mass falls by m at a time, so an entry at d reaches the cell of
    // [bottom, bottom + m) that d is congruent to.
    static int64_t lowest_reached(const Row& row, int64_t bottom, int64_t m) {
        if (row.top - row.lo + 1 >= m) return bottom;
        int64_t low = row.lo;
        for (int64_t d = row.lo; d <= row.top; ++d) low = std::min(low, bottom + (d - bottom) % m);
        return low;
    }

    // The spins the row plays, and its stakes.
    void count_spins(const Row& row, int64_t m) {
        const double* a = row.cells.data();
        double s[4] = {0, 0, 0, 0};
        int64_t d = row.lo;
        for (; d + 3 <= row.top; d += 4) {
            s[0] += a[d];
            s[1] += a[d + 1];
            s[2] += a[d + 2];
            s[3] += a[d + 3];
        }
        for (; d <= row.top; ++d) s[0] += a[d];
        const double sum = (s[0] + s[1]) + (s[2] + s[3]);
        out_.spins += sum;
        out_.stake_m += sum * static_cast<double>(m);
        out_.states += row.top - row.lo + 1;
        out_.largest_m = std::max(out_.largest_m, m);
    }

    // Every cell's loss: into row m + 2 at d + 2m while the next stake fits above the
    // floor, which holds up to cell budget - 4m - 4; above it the session ends.
    void losses(Row& row, int64_t m, Row& next) {
        const double* a = row.cells.data();
        const int64_t fits = std::min(row.top, lv_.budget - 4 * m - 4);
        const int64_t next_m = m + 2;
        if (next_m >= lv_.limit_m) {
            for (int64_t d = row.lo; d <= fits; ++d) limit_stop(d + 2 * m, next_m, p_loss * a[d]);
        } else if (row.lo <= fits) {
            double* __restrict to = next.cells.data() + 2 * m;
            for (int64_t d = row.lo; d <= fits; ++d) to[d] += p_loss * a[d];
            next.lo = std::min(next.lo, row.lo + 2 * m);
            next.top = std::max(next.top, fits + 2 * m);
        }
        for (int64_t d = std::max(row.lo, fits + 1); d <= row.top; ++d) floor_stop(d + 2 * m, next_m, p_loss * a[d]);
    }

    static void trim(Row& row) {
        const double* a = row.cells.data();
        while (!row.empty() && a[row.lo] < negligible) row.cells[static_cast<size_t>(row.lo++)] = 0.0;
        while (!row.empty() && a[row.top] < negligible) row.cells[static_cast<size_t>(row.top--)] = 0.0;
        if (row.empty()) row.clear();
    }

    // ---- Standard play: the rows m = 1, 3, 5, ... once each --------------------------
    void standard() {
        Row* row = &rows_[0];
        Row* next = &rows_[1];
        row->enter(0, 1.0);  // the reset
        for (int64_t m = 1; !row->empty(); m += 2) {
            stop_if_asked(stop_);
            // The lowest cell the row's wins reach (a cell at d <= m leaves the row).
            if (row->lo >= 1) {
                const int64_t low = lowest_reached(*row, 1, m);
                wins_in_row(*row, low, m);
                row->lo = low;
            }
            count_spins(*row, m);
            const double* a = row->cells.data();
            for (int64_t d = row->lo; d <= std::min(m, row->top); ++d) exit_up(m - d, p_win * a[d]);
            losses(*row, m, *next);
            row->clear();
            std::swap(row, next);
            trim(*row);
        }
    }

    // ---- Conservative play: sweeps of the rows m = 1, 2, 3, ... ------------------------
    // Three rows are open at a time (m, m + 1, m + 2); a cut from row m enters row
    // k + 2 <= m + 1, which is open only for k = m - 1: the others are carried to the
    // next sweep, which starts from them.
    void conservative() {
        std::vector<double> carried(static_cast<size_t>(lv_.budget / 3) + 4, 0.0);
        std::vector<double> cuts(carried.size(), 0.0);
        rows_[1 % 3].enter(0, 1.0);  // the reset, row 1
        int64_t first = 1;
        for (;;) {
            ++out_.sweeps;
            sweep(first, carried, cuts);
            double left = 0;
            first = no_row;
            for (size_t r = 0; r < cuts.size(); ++r) {
                left += cuts[r];
                if (cuts[r] > 0 && first == no_row) first = static_cast<int64_t>(r);
            }
            std::swap(carried, cuts);
            std::fill(cuts.begin(), cuts.end(), 0.0);
            if (left < carried_enough) break;
        }
    }

    Row& open_row(int64_t m) { return rows_[static_cast<size_t>(m % 3)]; }

    void sweep(int64_t first, const std::vector<double>& carried, std::vector<double>& cuts) {
        int64_t last_carried = 0;
        for (size_t r = 0; r < carried.size(); ++r) {
            if (carried[r] > 0) last_carried = static_cast<int64_t>(r);
        }
        for (int64_t m = first;; ++m) {
            if (m <= last_carried && carried[static_cast<size_t>(m)] > 0) {
                open_row(m).enter(3 * (m - 2), carried[static_cast<size_t>(m)]);
            }
            Row& row = open_row(m);
            if (row.empty() && open_row(m + 1).empty() && m >= last_carried) {
                open_row(m + 2).clear();
                return;
            }
            if (row.empty()) continue;
            stop_if_asked(stop_);
            conservative_row(row, m, cuts);
            row.clear();
            trim(open_row(m + 1));
            trim(open_row(m + 2));
        }
    }

    void conservative_row(Row& row, int64_t m, std::vector<double>& cuts) {
        // Cells below m are only (0, 1), the reset, and (2, 3), its first loss.
        if (row.lo >= m) {
            const int64_t low = lowest_reached(row, m, m);
            wins_in_row(row, low, m);
            row.lo = low;
        } else {
            wins_in_row(row, m, m);
        }
        count_spins(row, m);
        // The wins that leave the row: on or above the high, or a cut.
        const double* a = row.cells.data();
        const int64_t last = std::min(row.top, 2 * m - 1);
        for (int64_t d = row.lo; d <= last; ++d) {
            const double p = p_win * a[d];
            if (p == 0) continue;
            if (d <= m) {
                exit_up(m - d, p);
            } else {
                cut(d - m, m, p, cuts);
            }
        }
        losses(row, m, open_row(m + 2));
    }

    // The cell (k, k) after a cut from row m plays its spin here.
    void cut(int64_t k, int64_t m, double p, std::vector<double>& cuts) {
        out_.spins += p;
        out_.stake_m += p * static_cast<double>(k);
        ++out_.states;
        exit_up(0, p_win * p);
        const double on = p_loss * p;
        if (!plays(3 * k, k + 2, on)) return;
        if (k + 2 == m + 1 && !lv_.plain) {
            open_row(m + 1).enter(3 * k, on);
        } else {
            cuts[static_cast<size_t>(k + 2)] += on;
        }
    }

    const LiveLevel lv_;
    const std::atomic<bool>* const stop_;
    std::array<Row, 3> rows_;
    LiveExits out_;
};

}  // namespace

LiveExits walk_live_level(const LiveLevel& level, const std::atomic<bool>* stop) {
    return LiveWalk(level, stop).run();
}

}  // namespace tv::odds
