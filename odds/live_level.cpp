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
//
// Conservative cycles. A sweep takes the rows upward; a cut's loss that enters a row
// the sweep has passed (k + 2 <= m) is carried to the next sweep, one mass per row
// (the cell 3k of row k + 2). A sweep is linear in what it starts from: started from
// carried masses c it carries M c on, so the level carries Y = x + M x + M^2 x + ...
// = (I - M)^-1 x in all, x being what a sweep from the reset carries. Y is solved by
// GMRES, one sweep for each product M v, starting from what the levels below carried;
// one more sweep from the reset and Y adds up what the level comes to. M keeps at most
// 13/37 of what it is given (a cut cell goes on only if its spin loses); GMRES closes
// the cycles in about ten sweeps where sweeping again until nothing is carried takes
// about 36 (the plain reference does that).
#include "live_level.hpp"

#include "chain.hpp"
#include "exact_sum.hpp"
#include "live.hpp"
#include "pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

namespace tv::odds {

namespace {

// A cell this unlikely cannot move any figure of a session; dropping it from a row's
// edges also keeps the arithmetic out of subnormal numbers, which are slow. The plain
// walk drops only what is next to nothing (1e-300).
constexpr double negligible = 1e-300;
// The row walk drops the edges of a row below 1e-30 of the level's entry: a level
// carries fewer than 1e10 cells, so all it drops is below 1e-20 in chance, and a
// figure (at most about 1e6 spins, stakes or cents per session) moves by less than
// 1e-13 over a million levels. About half the cells of a large level lie out there.
constexpr double negligible_in_rows = 1e-30;

// The cycles are closed when what is left to carry is below this (in chance): all
// later sweeps together could move no chance by more than about 1.6 times it.
constexpr double carried_enough = 1e-19;
// GMRES sweeps a vector in floats once what is left to solve is below this many times
// its bound: what a sweep in floats carries on is within some 2e-7 of what the same
// sweep in doubles does (measured over budgets 200 to 11,000), so all the vectors swept
// so move the level's solution by less than a fortieth of the bound, and a sweep takes
// some 0.6 of the time.
constexpr double float_sweeps_below = 1e5;
constexpr int most_sweeps = 400;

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

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    Sum s;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s.value();
}

// sqrt(a^2 + b^2) from IEEE operations alone (the C library's hypot may differ in its
// last bit between platforms), scaled so that neither square overflows or vanishes.
double length(double a, double b) {
    const double scale = std::fmax(std::fabs(a), std::fabs(b));
    if (!(scale > 0) || !std::isfinite(scale)) return scale;
    const double x = a / scale, y = b / scale;
    return scale * std::sqrt(x * x + y * y);
}

class LiveWalk {
public:
    LiveWalk(const LiveLevel& level, const std::atomic<bool>* stop, CarriedBefore* before)
        : lv_(level), stop_(stop), before_(before) {
        out_.stop_at.assign(static_cast<size_t>(lv_.budget) + 1, 0.0);
    }

    LiveExits run() {
        if (lv_.plain) {
            for (Row& r : rows_) r.cells.assign(static_cast<size_t>(lv_.budget) + 1, 0.0);
        }
        if (lv_.conservative) {
            conservative();
        } else {
            standard();
        }
        add_up_the_ends();
        return std::move(out_);
    }

private:
    // ---- where a visit ends -------------------------------------------------------
    void exit_up(int64_t j, double p) {
        if (out_.up.size() <= static_cast<size_t>(j)) out_.up.resize(static_cast<size_t>(j) + 1, 0.0);
        out_.up[static_cast<size_t>(j)] += p;
        if (j > 0) tally_.leave += p;
    }

    // "Lost" needs a balance other than the starting one; there the close asks the
    // table limit of half the stake.
    int floor_word(int64_t d, int64_t m) const {
        return d != lv_.start_deficit ? lost : m >= lv_.word_m ? table_limit_word : tied;
    }

    // Every end of the session is recorded in stop_at by its deficit, and only the ends
    // that are not "Lost" by their word, with the money they end with: "Lost" is what
    // remains (add_up_the_ends, and the whole session's expected profit).
    void session_ends(int64_t d, int word, double p) {
        out_.stop_at[static_cast<size_t>(d)] += p;
        if (word != lost) by_word(word, d, p);
    }

    // The level's high is start_deficit units above the start, so an end d below it is
    // start_deficit - d above the start.
    void by_word(int word, int64_t d, double p) {
        tally_.word[word] += p;
        tally_.word_units[word] += p * static_cast<double>(lv_.start_deficit - d);
    }

    void add_up_the_ends() {
        Sum ended;
        for (double p : out_.stop_at) ended += p;
        for (double p : out_.stop_at) tally_.leave += p;
        tally_.write_to(out_);
        ended -= out_.word[tied];
        ended -= out_.word[table_limit_word];
        const double lost_ends = ended.value();
        out_.word[lost] = lost_ends > 0 ? lost_ends : 0.0;  // no rounding below 0
    }

    void limit_stop(int64_t d, int64_t m, double p) {
        tally_.limit += p;
        const int word = m >= lv_.word_m ? table_limit_word : tied;
        if (word == tied) tally_.limit_tied += p;
        session_ends(d, word, p);
    }

    // A state (d, m) the loop is about to test: a stop at the floor, a stop at the
    // table limit, or a cell of row m (true).
    bool plays(int64_t d, int64_t m, double p) {
        if (d + 2 * m > lv_.budget) {
            if (counting_) session_ends(d, floor_word(d, m), p);
            return false;
        }
        if (m >= lv_.limit_m) {
            if (counting_) limit_stop(d, m, p);
            return false;
        }
        return true;
    }

    // ---- a row ----------------------------------------------------------------------
    // occ(d) = entered(d) + 24/37 occ(d + m) for the cells from `from` up, from the top
    // down, a block of m cells at a time.
    void wins_in_row(Row& row, int64_t from, int64_t m) const {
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
        return lowest_reached_in(row.lo, row.top, bottom, m);
    }

    // The same for cells [lo, top] (lo >= bottom): their offsets from `bottom`, taken
    // mod m, run on from that of lo, wrapping past m - 1 to 0 when there are enough.
    static int64_t lowest_reached_in(int64_t lo, int64_t top, int64_t bottom, int64_t m) {
        const int64_t first = (lo - bottom) % m;
        return first + (top - lo) >= m ? bottom : bottom + first;
    }

    // The row's spins and stakes, and every cell's loss: into row m + 2 at d + 2m while
    // the next stake fits above the floor, which holds up to cell budget - 4m - 4;
    // above it the session ends at the floor. One pass over the row.
    void spins_and_losses(const Row& row, int64_t m, Row& next) {
        const double* a = row.cells.data();
        const int64_t fits = std::min(row.top, lv_.budget - 4 * m - 4);
        const int64_t next_m = m + 2;
        double sum = 0;
        if (next_m < lv_.limit_m && row.lo <= fits) {
            double* __restrict to = next.cells.data() + 2 * m;
            double s[4] = {0, 0, 0, 0};
            int64_t d = row.lo;
            for (; d + 3 <= fits; d += 4) {
                s[0] += a[d];
                s[1] += a[d + 1];
                s[2] += a[d + 2];
                s[3] += a[d + 3];
                to[d] = p_loss * a[d];
                to[d + 1] = p_loss * a[d + 1];
                to[d + 2] = p_loss * a[d + 2];
                to[d + 3] = p_loss * a[d + 3];
            }
            for (; d <= fits; ++d) {
                s[0] += a[d];
                to[d] = p_loss * a[d];
            }
            sum = (s[0] + s[1]) + (s[2] + s[3]);
            next.lo = std::min(next.lo, row.lo + 2 * m);
            next.top = std::max(next.top, fits + 2 * m);
        } else if (row.lo <= fits) {  // the next stake is above the table limit
            for (int64_t d = row.lo; d <= fits; ++d) {
                sum += a[d];
                if (counting_) limit_stop(d + 2 * m, next_m, p_loss * a[d]);
            }
        }
        // The cells whose loss leaves the next stake below the floor: the last 2m + 4 at most.
        const int64_t first_end = std::max(row.lo, fits + 1);
        for (int64_t d = first_end; d <= row.top; ++d) sum += a[d];
        if (counting_) floor_stops(a, first_end, row.top, m);
        if (counting_) {
            tally_.spins += sum;
            tally_.stake_m += sum * static_cast<double>(m);
        }
        out_.states += row.top - row.lo + 1;
        if (counting_) out_.largest_m = std::max(out_.largest_m, m);  // not from the products GMRES asks for
    }

    // Cells [first, top] of row m lose into a stake that no longer fits above the floor:
    // the session ends d + 2m below the high, "Lost" unless that is the starting balance.
    template <class T>
    void floor_stops(const T* a, int64_t first, int64_t top, int64_t m) {
        double* __restrict at = out_.stop_at.data() + 2 * m;
        const Pair lost_then = pair_of(p_loss);
        int64_t d = first;
        for (; d + 1 <= top; d += 2) store_pair(at + d, load_pair(at + d) + lost_then * load_pair(a + d));
        for (; d <= top; ++d) at[d] += p_loss * a[d];
        const int64_t at_start = lv_.start_deficit - 2 * m;
        if (at_start >= first && at_start <= top) {
            const int word = floor_word(lv_.start_deficit, m + 2);
            if (word != lost) by_word(word, lv_.start_deficit, p_loss * a[at_start]);
        }
    }

    static void trim(Row& row) {
        const double* a = row.cells.data();
        while (!row.empty() && std::fabs(a[row.lo]) < negligible) row.cells[static_cast<size_t>(row.lo++)] = 0.0;
        while (!row.empty() && std::fabs(a[row.top]) < negligible) row.cells[static_cast<size_t>(row.top--)] = 0.0;
        if (row.empty()) row.clear();
    }

    // ---- Standard play: the rows m = 1, 3, 5, ... once each --------------------------
    // In place: a row's cells become the next row's entries where they lie. Cell d of
    // row m sits at buffer index d + shift; a loss takes it to cell d + 2m of row m + 2,
    // the same index once shift falls by 2m. The entries are kept as the row's mass
    // before the loss (the next row scales them by 13/37 as it settles), so a row is
    // one pass: occ(d) = 13/37 * stored(d) + 24/37 * occ(d + m), from the top down. The
    // buffer holds zeros outside the row's cells; as shift falls the row moves down
    // the buffer, and is moved back to its top when it would pass the bottom.
    void standard() {
        if (lv_.plain) {
            standard_plain();
            return;
        }
        Chain c;  // the rows in place, one buffer (see Chain)
        c.open(1, lv_.budget);
        c.enter(0, 1.0);     // the reset, m = 1
        double scale = 1.0;  // the reset is entered as it is; a loss's entries are scaled as they settle
        for (int64_t m = 1; !c.empty(); m += 2) {
            stop_if_asked(stop_);
            const int64_t low = c.lo >= 1 ? lowest_reached_in(c.lo, c.top, 1, m) : c.lo;
            c.keep_in_the_buffer(low);
            double* a = c.cells();
            const double sum = settle_row(a, low, c.top, m, scale);
            scale = p_loss;
            c.lo = low;
            exits_over_the_high(a, c.lo, c.top, m);
            tally_.spins += sum;
            tally_.stake_m += sum * static_cast<double>(m);
            out_.states += c.top - c.lo + 1;
            out_.largest_m = m;
            // The losses that leave the next stake below the floor end the session there.
            const int64_t fits = std::min(c.top, lv_.budget - 4 * m - 4);
            const int64_t next_m = m + 2;
            floor_stops(a, std::max(c.lo, fits + 1), c.top, m);
            std::fill(a + std::max(c.lo, fits + 1), a + c.top + 1, 0.0);
            c.top = fits;
            if (next_m >= lv_.limit_m) {  // the next stake is above the table limit
                for (int64_t d = c.lo; d <= c.top; ++d) {
                    limit_stop(d + 2 * m, next_m, p_loss * a[d]);
                    a[d] = 0.0;
                }
                return;
            }
            c.deepen(m, edge_);
        }
    }

    // The wins of row m that land on or above the high (cells d <= m of [lo, top]),
    // lifting it by m - d; a lift of 0 is a return to the level's own reset.
    void exits_over_the_high(const double* a, int64_t lo, int64_t top, int64_t m) {
        const int64_t last = std::min(m, top);
        if (lo > last) return;
        if (out_.up.size() < static_cast<size_t>(m - lo + 1)) out_.up.resize(static_cast<size_t>(m - lo + 1), 0.0);
        double* up = out_.up.data() + m;
        double lifted = 0;
        for (int64_t d = lo; d <= last; ++d) {
            const double p = p_win * a[d];
            up[-d] += p;
            if (d < m) lifted += p;
        }
        tally_.leave += lifted;
    }

    // occ(d) = scale * stored(d) + 24/37 occ(d + m) for d in [low, top], from the top
    // down a block of m cells at a time; returns the sum of occ. A block's cells read
    // only the block above, so they go a lane's width at a time (two doubles, or four
    // floats for GMRES's later vectors, see float_sweeps_below), and the sum in two
    // sets of lanes and the odd cells apart, added up in one fixed order.
    template <class T>
    static double settle_row(T* a, int64_t low, int64_t top, int64_t m, double scale) {
        using L = LanesOf<T>;
        constexpr int64_t w = L::width;
        typename L::type sum0 = L::of(0), sum1 = L::of(0);
        double odd = 0;
        const T s = static_cast<T>(scale), won = static_cast<T>(p_win);
        const typename L::type stored = L::of(s), wins = L::of(won);
        for (int64_t hi = top; hi >= low; hi -= m) {
            const int64_t lo = std::max(low, hi - m + 1);
            T* __restrict dst = a + lo;
            const int64_t n = hi - lo + 1;
            int64_t i = 0;
            if (hi + m > top) {  // the top block: nothing above it
                for (; i + w <= n; i += w) {
                    const typename L::type v = stored * L::at(dst + i);
                    L::put(dst + i, v);
                    sum0 = sum0 + v;
                }
                for (; i < n; ++i) {
                    dst[i] = s * dst[i];
                    odd += dst[i];
                }
                continue;
            }
            const T* __restrict src = a + lo + m;
            for (; i + 2 * w <= n; i += 2 * w) {
                const typename L::type v0 = stored * L::at(dst + i) + wins * L::at(src + i);
                const typename L::type v1 = stored * L::at(dst + i + w) + wins * L::at(src + i + w);
                L::put(dst + i, v0);
                L::put(dst + i + w, v1);
                sum0 = sum0 + v0;
                sum1 = sum1 + v1;
            }
            for (; i + w <= n; i += w) {
                const typename L::type v0 = stored * L::at(dst + i) + wins * L::at(src + i);
                L::put(dst + i, v0);
                sum0 = sum0 + v0;
            }
            for (; i < n; ++i) {
                dst[i] = s * dst[i] + won * src[i];
                odd += dst[i];
            }
        }
        return (lanes_sum(sum0) + lanes_sum(sum1)) + odd;
    }

    void standard_plain() {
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
            exits_over_the_high(row->cells.data(), row->lo, row->top, m);
            spins_and_losses(*row, m, *next);
            row->clear();
            std::swap(row, next);
            trim(*row);
        }
    }

    // ---- Conservative play: sweeps of the rows m = 1, 2, 3, ... ------------------------
    // Three rows are open at a time (m, m + 1, m + 2); a cut from row m enters row
    // k + 2 <= m + 1, which is open only for k = m - 1: the others are carried.
    void conservative() {
        const size_t n = static_cast<size_t>(lv_.budget / 3) + 4;
        if (lv_.plain) {
            // Sweep from the reset, then again from what was carried until nothing is.
            std::vector<double> x(n, 0.0), next(n, 0.0);
            rows_[1].enter(0, 1.0);  // the reset, row 1
            sweep(next, x);
            while (sum(x) >= carried_enough && out_.sweeps < most_sweeps) {
                std::fill(next.begin(), next.end(), 0.0);
                sweep(x, next);
                std::swap(x, next);
            }
            return;
        }
        // Y = x + M Y, x being what a sweep from the reset carries. A sweep is linear in
        // what it starts from, so one sweep from the reset and a first guess g of Y gives
        // x + M g, and the residual x - (I - M) g with it; GMRES solves for the rest, and
        // a last sweep from the reset and Y counts what the whole level comes to.
        //
        // What a sweep counts is linear in what it starts from too, so the first sweep
        // counts what the reset and g come to, each of GMRES's sweeps what its vector v
        // comes to, and the level comes to the first plus the sum of those by Y - g's
        // weights on the vectors: no last sweep. The top level sweeps once more from the
        // reset and Y instead: its largest stake is the session's, and a sweep from Y
        // reaches the rows it names.
        const bool count_as_solved = !lv_.finest;
        const std::vector<double> guess = first_guess(n);
        std::vector<double> rest(n, 0.0);
        counting_ = count_as_solved;
        enter_the_reset();
        sweep(guess, rest);
        counting_ = true;
        // Solved to 1e-13 of what the level carries: no chance moves by more than about 1e-15.
        const double enough = std::max(carried_enough, 1e-13 * std::sqrt(dot(rest, rest)));
        for (size_t i = 0; i < n; ++i) rest[i] -= guess[i];
        std::vector<double> carried = guess;
        if (std::sqrt(dot(rest, rest)) >= enough) {
            std::vector<Counted> counted;
            std::vector<double> weights;
            const std::vector<double> more = gmres(rest, enough, count_as_solved ? &counted : nullptr, weights);
            for (size_t i = 0; i < n; ++i) carried[i] += more[i];
            for (size_t i = 0; i < counted.size(); ++i) add(counted[i], weights[i]);
        }
        if (before_ != nullptr) before_->keep(lv_.budget, carried);
        if (count_as_solved) return;
        std::vector<double> discarded(n, 0.0);
        enter_the_reset();
        sweep(carried, discarded);
    }

    // What a sweep from one of GMRES's vectors counts, apart from the level's own.
    struct Counted {
        LiveExits exits;
        double leave = 0;
    };

    // The level's figures take `weight` times what a sweep counted. Its largest stake
    // is not taken: a vector of GMRES is no chance.
    void add(const Counted& c, double weight) {
        const LiveExits& e = c.exits;
        if (out_.up.size() < e.up.size()) out_.up.resize(e.up.size(), 0.0);
        for (size_t j = 0; j < e.up.size(); ++j) out_.up[j] += weight * e.up[j];
        for (size_t d = 0; d < e.stop_at.size(); ++d) out_.stop_at[d] += weight * e.stop_at[d];
        for (int w = 0; w < 4; ++w) tally_.word[w] += weight * e.word[w];
        for (int w = 0; w < 4; ++w) tally_.word_units[w] += weight * e.word_units[w];
        tally_.limit += weight * e.limit;
        tally_.limit_tied += weight * e.limit_tied;
        tally_.spins += weight * e.spins;
        tally_.stake_m += weight * e.stake_m;
        tally_.leave += weight * c.leave;
    }

    void enter_the_reset() {
        chains_[1].open(1, lv_.budget);
        chains_[1].enter(0, 1.0 / p_loss);  // the reset, row 1, kept as its mass before a loss
    }

    // The levels below differ from this one only by their budget: what they carried in
    // all, carried on in the budget (the parabola through the last three, or the line
    // through the last two), is close to what this one carries.
    std::vector<double> first_guess(size_t n) const {
        std::vector<double> g(n, 0.0);
        if (before_ == nullptr || before_->kept == 0) return g;
        const CarriedBefore& c = *before_;
        const int first = 3 - c.kept;  // the oldest kept
        // Lagrange's weights at this budget for the kept budgets.
        double weight[3] = {0, 0, 0};
        const double x = static_cast<double>(lv_.budget);
        for (int i = first; i < 3; ++i) {
            double w = 1.0;
            for (int k = first; k < 3; ++k) {
                if (k != i) w *= (x - static_cast<double>(c.b[k])) / static_cast<double>(c.b[i] - c.b[k]);
            }
            weight[i] = w;
        }
        for (int i = first; i < 3; ++i) {
            const std::vector<double>& y = c.y[i];
            for (size_t k = 0; k < std::min(n, y.size()); ++k) g[k] += weight[i] * y[k];
        }
        return g;
    }

    static double sum(const std::vector<double>& v) {
        double s = 0;
        for (double p : v) s += std::fabs(p);
        return s;
    }

    // M v: what a sweep from v carries on; what that sweep counts goes to `counted`
    // when given, and nowhere else (the level's cells and sweeps add up as always).
    std::vector<double> carried_on(const std::vector<double>& v, Counted* counted, bool in_floats) {
        std::vector<double> out(v.size(), 0.0);
        if (counted == nullptr) {
            counting_ = false;
            sweep(v, out, in_floats);
            counting_ = true;
            return out;
        }
        LiveExits level = std::move(out_);
        const Tally level_tally = tally_;
        out_ = LiveExits{};
        out_.stop_at.assign(static_cast<size_t>(lv_.budget) + 1, 0.0);
        tally_ = Tally{};
        sweep(v, out, in_floats);
        counted->exits = std::move(out_);
        tally_.write_to(counted->exits);
        counted->leave = tally_.leave.value();
        out_ = std::move(level);
        tally_ = level_tally;
        out_.states += counted->exits.states;
        out_.sweeps += counted->exits.sweeps;
        return out;
    }

    // (I - M)^-1 x by GMRES (Arnoldi with modified Gram-Schmidt, Givens rotations),
    // without restarts: the cycles contract fast, and the basis stays small. The
    // solution is the sum of the basis by `weights`; `counted`, when given, receives
    // what each basis vector's sweep counts.
    std::vector<double> gmres(const std::vector<double>& x, double enough, std::vector<Counted>* counted,
                              std::vector<double>& weights) {
        const size_t n = x.size();
        const double beta = std::sqrt(dot(x, x));
        std::vector<std::vector<double>> basis{x};
        for (double& v : basis[0]) v /= beta;
        std::vector<std::vector<double>> h;  // h[j][i]: column j of the Hessenberg matrix
        std::vector<double> cs, sn, g{beta};
        size_t j = 0;
        for (; j < static_cast<size_t>(most_sweeps); ++j) {
            if (counted != nullptr) counted->emplace_back();
            // Once what is left to solve is small, its products need only a few digits.
            const bool in_floats = std::fabs(g[j]) <= float_sweeps_below * enough;
            std::vector<double> w = carried_on(basis[j], counted != nullptr ? &counted->back() : nullptr, in_floats);
            for (size_t i = 0; i < n; ++i) w[i] = basis[j][i] - w[i];  // (I - M) v
            std::vector<double> col(j + 2, 0.0);
            for (size_t i = 0; i <= j; ++i) {
                col[i] = dot(w, basis[i]);
                for (size_t k = 0; k < n; ++k) w[k] -= col[i] * basis[i][k];
            }
            col[j + 1] = std::sqrt(dot(w, w));
            for (size_t i = 0; i < j; ++i) {  // the rotations so far
                const double a = cs[i] * col[i] + sn[i] * col[i + 1];
                col[i + 1] = -sn[i] * col[i] + cs[i] * col[i + 1];
                col[i] = a;
            }
            const double r = length(col[j], col[j + 1]);
            cs.push_back(r > 0 ? col[j] / r : 1.0);
            sn.push_back(r > 0 ? col[j + 1] / r : 0.0);
            const double next_norm = col[j + 1];  // before the rotation: the new basis vector's norm
            col[j] = r;
            col[j + 1] = 0.0;
            g.push_back(-sn[j] * g[j]);
            g[j] = cs[j] * g[j];
            h.push_back(std::move(col));
            if (std::fabs(g[j + 1]) < enough || !(next_norm > 0)) {
                ++j;
                break;
            }
            for (double& v : w) v /= next_norm;
            basis.push_back(std::move(w));
        }
        // The least-squares solution: the upper triangle of h against g.
        std::vector<double> y(j, 0.0);
        for (size_t i = j; i-- > 0;) {
            double s = g[i];
            for (size_t k = i + 1; k < j; ++k) s -= h[k][i] * y[k];
            y[i] = s / h[i][i];
        }
        std::vector<double> total(n, 0.0);
        for (size_t i = 0; i < j; ++i) {
            for (size_t k = 0; k < n; ++k) total[k] += y[i] * basis[i][k];
        }
        if (counted != nullptr) counted->resize(j);  // each basis vector the solution weighs
        weights = std::move(y);
        return total;
    }

    Row& open_row(int64_t m) { return rows_[static_cast<size_t>(m % 3)]; }

    // ---- Conservative rows in place --------------------------------------------------
    // As in Standard play, a row's cells become the next row's entries where they lie,
    // kept as their mass before the loss: the rows of odd m share one buffer and those
    // of even m another, taken in turn as the sweep goes up (a loss keeps m's parity;
    // a cut's loss enters row k + 2, of either parity).
    template <class T>
    struct ChainOf {
        std::vector<T> buffer;
        int64_t shift = 0, lo = no_row, top = -1, row = 0;
        bool empty() const { return lo > top; }
        T* cells() { return buffer.data() + shift; }
        // An empty chain takes up row m with its cells at the top of the buffer.
        void open(int64_t m, int64_t budget) {
            if (buffer.empty()) buffer.assign(static_cast<size_t>(3 * (budget + 2)), 0.0);
            row = m;
            shift = static_cast<int64_t>(buffer.size()) - 1 - budget;
        }
        void enter(int64_t d, double stored) {
            if (!empty() && d + shift < 0) keep_in_the_buffer(d);  // a cell below the row's, past the bottom
            cells()[d] += static_cast<T>(stored);
            lo = std::min(lo, d);
            top = std::max(top, d);
        }
        // Back to the top of the buffer when cell `low` would fall below its bottom.
        void keep_in_the_buffer(int64_t low) {
            if (low + shift >= 0) return;
            const int64_t moved = static_cast<int64_t>(buffer.size()) - 1 - top;
            T* from = buffer.data() + lo + shift;
            std::copy_backward(from, from + (top - lo + 1), buffer.data() + top + moved + 1);
            std::fill(from, from + std::min(top - lo + 1, moved - shift), 0.0);
            shift = moved;
        }
        void empty_out() {
            if (!empty()) std::fill(cells() + lo, cells() + top + 1, 0.0);
            lo = no_row;
            top = -1;
        }
        // Row m's cells, kept where they lie, become row m + 2's, 2m deeper; its
        // negligible edges are dropped.
        void deepen(int64_t m, double negligible_edge) {
            shift -= 2 * m;
            lo += 2 * m;
            top += 2 * m;
            row = m + 2;
            T* b = cells();
            while (!empty() && std::fabs(b[lo]) < negligible_edge) b[lo++] = 0.0;
            while (!empty() && std::fabs(b[top]) < negligible_edge) b[top--] = 0.0;
            if (empty()) empty_out();
        }
    };
    using Chain = ChainOf<double>;

    // The first row a sweep takes: row 1 when it holds the reset (`reset_entered`),
    // else the first row that `carried` enters, else no_row. `last_carried` is set to
    // the last row that `carried` enters (0 if none).
    static int64_t first_row(const std::vector<double>& carried, bool reset_entered, int64_t& last_carried) {
        int64_t first = reset_entered ? 1 : no_row;
        last_carried = 0;
        for (size_t r = 0; r < carried.size(); ++r) {
            if (carried[r] != 0) {
                first = std::min(first, static_cast<int64_t>(r));
                last_carried = static_cast<int64_t>(r);
            }
        }
        return first;
    }

    template <class T>
    std::array<ChainOf<T>, 2>& chains() {
        if constexpr (std::is_same_v<T, float>) {
            return chains_in_floats_;
        } else {
            return chains_;
        }
    }

    template <class T = double>
    ChainOf<T>& chain_of(int64_t m) {
        ChainOf<T>& c = chains<T>()[static_cast<size_t>(m & 1)];
        if (c.empty()) c.open(m, lv_.budget);
        return c;
    }

    template <class T>
    void sweep_in_place(const std::vector<double>& carried, std::vector<double>& cuts) {
        std::array<ChainOf<T>, 2>& open = chains<T>();  // this sweep's, of its cells' type
        int64_t last_carried = 0;
        const int64_t first = first_row(carried, !open[1].empty(), last_carried);
        if (first == no_row) return;
        for (int64_t m = first;; ++m) {
            if (m <= last_carried && carried[static_cast<size_t>(m)] != 0) {
                chain_of<T>(m).enter(3 * (m - 2), carried[static_cast<size_t>(m)] / p_loss);
            }
            ChainOf<T>& c = open[static_cast<size_t>(m & 1)];
            if (c.empty()) {
                if (open[static_cast<size_t>((m + 1) & 1)].empty() && m >= last_carried) return;
                continue;
            }
            stop_if_asked(stop_);
            row_in_place(c, m, cuts);
        }
    }

    template <class T>
    void row_in_place(ChainOf<T>& c, int64_t m, std::vector<double>& cuts) {
        // Cells below m are only (0, 1), the reset, and (2, 3), its first loss.
        const int64_t from = std::max(c.lo, m);
        const int64_t low = from <= c.top ? std::min(c.lo, lowest_reached_in(from, c.top, m, m)) : c.lo;
        c.keep_in_the_buffer(low);
        T* a = c.cells();
        double sum =
            from <= c.top ? settle_row(a, std::min(lowest_reached_in(from, c.top, m, m), from), c.top, m, p_loss) : 0.0;
        for (int64_t d = c.lo; d < std::min(m, c.top + 1); ++d) {
            a[d] *= p_loss;
            sum += a[d];
        }
        c.lo = low;
        if (counting_) {
            tally_.spins += sum;
            tally_.stake_m += sum * static_cast<double>(m);
        }
        out_.states += c.top - c.lo + 1;
        if (counting_) out_.largest_m = std::max(out_.largest_m, m);  // not from the products GMRES asks for
        // The wins that leave the row: on or above the high, or a cut.
        for (int64_t d = c.lo; d <= std::min(c.top, m); ++d) {
            if (counting_) exit_up(m - d, p_win * a[d]);
        }
        cuts_of_row(a, std::max(c.lo, m + 1), std::min(c.top, 2 * m - 1), m, cuts);
        // The losses that leave the next stake below the floor end the session there.
        const int64_t fits = std::min(c.top, lv_.budget - 4 * m - 4);
        if (fits < c.top) {
            const int64_t first_end = std::max(c.lo, fits + 1);
            if (counting_) floor_stops(a, first_end, c.top, m);
            std::fill(a + first_end, a + c.top + 1, 0.0);
            c.top = fits;
        }
        if (c.empty()) {
            c.empty_out();
            return;
        }
        if (m + 2 >= lv_.limit_m) {  // the next stake is above the table limit
            for (int64_t d = c.lo; d <= c.top; ++d) {
                if (counting_) limit_stop(d + 2 * m, m + 2, p_loss * a[d]);
            }
            c.empty_out();
            return;
        }
        c.deepen(m, edge_);  // the next row of the chain
    }

    // The cuts from cells [first, last] of row m, k = d - m. Most cut cells' losses
    // fit above the floor (5k + 4 <= budget), within the limit, and enter a row the
    // sweep has passed (k <= m - 2): those are carried in one pass; the others, one by one.
    template <class T>
    void cuts_of_row(const T* a, int64_t first, int64_t last, int64_t m, std::vector<double>& cuts) {
        if (first > last) return;
        const int64_t k_carried = std::min({(lv_.budget - 4) / 5, lv_.limit_m - 3, m - 2});
        const int64_t carried_last = std::min(last, m + k_carried);
        if (first <= carried_last) {
            double* __restrict to = cuts.data() + 2 - m;  // cuts[k + 2] for the cell d = m + k
            if (counting_) {
                // Two cells at a time, k = d - m in the lanes beside them.
                const Pair won = pair_of(p_win), lost_then = pair_of(p_loss), two = pair_of(2.0);
                Pair sums = pair_of(0.0), stake_sums = pair_of(0.0);
                Pair ks = pair_of(static_cast<double>(first - m), static_cast<double>(first - m + 1));
                int64_t d = first;
                for (; d + 1 <= carried_last; d += 2) {
                    const Pair p = won * load_pair(a + d);
                    store_pair(to + d, load_pair(to + d) + lost_then * p);
                    sums = sums + p;
                    stake_sums = stake_sums + ks * p;
                    ks = ks + two;
                }
                double sum = lanes_sum(sums), stakes = lanes_sum(stake_sums);
                for (; d <= carried_last; ++d) {
                    const double p = p_win * a[d];
                    to[d] += p_loss * p;
                    sum += p;
                    stakes += static_cast<double>(d - m) * p;
                }
                tally_.spins += sum;
                tally_.stake_m += stakes;
                exit_up(0, p_win * sum);
            } else {
                for (int64_t d = first; d <= carried_last; ++d) to[d] += p_loss * (p_win * a[d]);
            }
            out_.states += carried_last - first + 1;
        }
        for (int64_t d = std::max(first, carried_last + 1); d <= last; ++d) {
            const double p = p_win * a[d];
            if (p != 0) cut_in_place<T>(d - m, m, p, cuts);
        }
    }

    // The cell (k, k) after a cut plays its spin at once: a win lands on the high, back
    // at the level's own reset; a loss goes on at (3k, k + 2) if it plays (true).
    bool cut_cell_spin(int64_t k, double p) {
        if (counting_) {
            tally_.spins += p;
            tally_.stake_m += p * static_cast<double>(k);
            exit_up(0, p_win * p);
        }
        ++out_.states;
        return plays(3 * k, k + 2, p_loss * p);
    }

    // A cut from row m: its loss enters row m + 1, open beside this one, kept as its
    // mass before the loss; any other row is carried to the next sweep.
    template <class T>
    void cut_in_place(int64_t k, int64_t m, double p, std::vector<double>& cuts) {
        if (!cut_cell_spin(k, p)) return;
        if (k + 2 == m + 1) {
            chain_of<T>(m + 1).enter(3 * k, p);
        } else {
            cuts[static_cast<size_t>(k + 2)] += p_loss * p;
        }
    }

    // One sweep: the rows upward from the first that `carried` enters (or holds mass);
    // the cuts that fall below the sweep are added to `cuts`.
    void sweep(const std::vector<double>& carried, std::vector<double>& cuts, bool in_floats = false) {
        ++out_.sweeps;
        if (!lv_.plain) {
            if (in_floats) {
                sweep_in_place<float>(carried, cuts);
            } else {
                sweep_in_place<double>(carried, cuts);
            }
            return;
        }
        int64_t last_carried = 0;
        const int64_t first = first_row(carried, !rows_[1].empty(), last_carried);
        if (first == no_row) return;
        for (int64_t m = first;; ++m) {
            if (m <= last_carried && carried[static_cast<size_t>(m)] != 0) {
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
        // The wins that leave the row: on or above the high, or a cut.
        const double* a = row.cells.data();
        const int64_t last = std::min(row.top, 2 * m - 1);
        for (int64_t d = row.lo; d <= last; ++d) {
            const double p = p_win * a[d];
            if (p == 0) continue;
            if (d > m) {
                cut(d - m, p, cuts);
            } else if (counting_) {
                exit_up(m - d, p);
            }
        }
        spins_and_losses(row, m, open_row(m + 2));
    }

    // A cut in the plain walk: its loss is carried to the next sweep, whichever row it enters.
    void cut(int64_t k, double p, std::vector<double>& cuts) {
        if (cut_cell_spin(k, p)) cuts[static_cast<size_t>(k + 2)] += p_loss * p;
    }

    const LiveLevel lv_;
    const std::atomic<bool>* const stop_;
    CarriedBefore* const before_;                     // what levels below carried in all; this one's is added
    std::array<Row, 3> rows_;                         // the plain walk's
    std::array<ChainOf<double>, 2> chains_;           // Conservative rows in place: [m % 2]
    std::array<ChainOf<float>, 2> chains_in_floats_;  // the same for the sweeps in floats
    // The edges the row walk drops. The top level drops only what the plain walk does:
    // every cell of a lower level is at most the top level's (a level differs from the
    // top only by a floor nearer its high, so every path it keeps the top keeps too),
    // and the largest stake of a cell above 1e-300 is the top level's.
    const double edge_ = lv_.finest ? negligible : negligible_in_rows;
    LiveExits out_;
    // The figures of out_ that add up over the level's cells, rows and sweeps, each summed
    // compensated: a plain double would lose some 1e-12 of them over that many terms.
    struct Tally {
        Sum leave, spins, stake_m, limit, limit_tied, word[4], word_units[4];
        void write_to(LiveExits& e) const {
            e.leave = leave.value();
            e.spins = spins.value();
            e.stake_m = stake_m.value();
            e.limit = limit.value();
            e.limit_tied = limit_tied.value();
            for (int w = 0; w < 4; ++w) e.word[w] = word[w].value();
            for (int w = 0; w < 4; ++w) e.word_units[w] = word_units[w].value();
        }
    };
    Tally tally_;
    bool counting_ = true;  // false while GMRES asks a sweep only what it carries on
};

}  // namespace

LiveExits walk_live_level(const LiveLevel& level, const std::atomic<bool>* stop, CarriedBefore* carried) {
    return LiveWalk(level, stop, carried).run();
}

}  // namespace tv::odds
