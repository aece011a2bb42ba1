#include "level.hpp"

#include <algorithm>
#include <utility>

namespace tv::odds {

namespace {

// A state this unlikely cannot move any figure of a session (it is 10^8 times the
// smallest normal double); dropping it from the window's edges also keeps the
// arithmetic out of subnormal numbers, which are slow.
constexpr double negligible = 1e-300;

// The walk's mass over m after t spins. Slot i holds m = 3i + c with c = (1 - t) mod 3
// (only every third m is possible); a loss moves a slot's mass to the next slot up,
// a win keeps it in place or moves it one down, depending on c. Channel 0 carries
// every path, a watched channel only the paths that have not yet seen its event.
class Walk {
public:
    Walk(int64_t budget, const Watches& watches, WalkRecords records)
        : budget_(budget), watches_(watches), records_(records) {}

    LevelExits run() {
        if (budget_ < 2) {  // not even the starting stake fits: the reset itself stops
            out_.floor = 1.0;
            if (records_.floor_at) out_.floor_at.assign(1, 1.0);
            return out_;
        }
        open_channels();
        watch();
        while (lo_ <= hi_) spin();
        add_up_the_spins();
        return std::move(out_);
    }

private:
    enum class Kind { all, limit, fall };
    struct Channel {
        Kind kind;
        std::vector<double> now, next;  // slot i at index i + 1: slot -1 reads as zero
    };

    int64_t m_of(int64_t slot) const { return 3 * slot + c_; }
    int64_t deficit(int64_t m) const { return m * (m - 1) / 2 - t_; }
    double* at(Channel& ch) { return ch.now.data() + 1; }

    void open_channels() {
        // Playing states have 2m < budget, so slots stay below budget/6 + 1; one
        // more above for the spin's reach and one below for slot -1.
        const size_t size = static_cast<size_t>(budget_ / 6 + 8);
        channels_.push_back(Channel{Kind::all, {}, {}});
        if (watches_.limit_m > 0) channels_.push_back(Channel{Kind::limit, {}, {}});
        if (watches_.fall_d > 0) channels_.push_back(Channel{Kind::fall, {}, {}});
        for (Channel& ch : channels_) {
            ch.now.assign(size, 0.0);
            ch.next.assign(size, 0.0);
            at(ch)[0] = 1.0;  // the reset: t = 0, m = 1 in slot 0
        }
        for (std::vector<double>& played : played_) played.assign(size, 0.0);
    }

    Watched& watched(Kind kind) { return kind == Kind::limit ? out_.limit : out_.fall; }

    // One spin from every state of the window, then what leaves the walk.
    void spin() {
        record_the_spin();
        for (Channel& ch : channels_) advance(ch);
        if (c_ >= 1) {
            ++hi_;
            --c_;
        } else {
            --lo_;
            c_ = 2;
        }
        ++t_;
        if (records_.timeline) {
            out_.up_j_after.push_back(-1);
            out_.up_after.push_back(0.0);
            out_.floor_after.push_back(0.0);
        }
        leave_upward();
        stop_at_the_floor();
        watch();
        trim();
        guard_the_edges();
    }

    // The spins and the stakes add up slot by slot, apart for each c, and are summed
    // once the walk ends (a sum at every spin would wait on each addition in turn).
    void record_the_spin() {
        const double* p = at(channels_[0]);
        double* played = played_[c_].data() + 1;
        for (int64_t i = lo_; i <= hi_; ++i) played[i] += p[i];
        out_.states += hi_ - lo_ + 1;
        out_.largest_m = std::max(out_.largest_m, m_of(hi_));
        if (records_.timeline) {
            double playing = 0;
            for (int64_t i = lo_; i <= hi_; ++i) playing += p[i];
            out_.playing_after.push_back(playing);
        }
    }

    void add_up_the_spins() {
        for (int64_t c = 0; c < 3; ++c) {
            for (size_t k = 1; k < played_[c].size(); ++k) {
                const double p = played_[c][k];
                out_.spins += p;
                out_.stake_m += p * static_cast<double>(3 * (static_cast<int64_t>(k) - 1) + c);
            }
        }
    }

    // With c >= 1 a win keeps the slot (m - 1 = 3i + c - 1) and a loss moves it up one
    // (m + 2 = 3(i + 1) + c - 1); with c = 0 the new c is 2, and a win moves the slot
    // down one while a loss keeps it.
    void advance(Channel& ch) {
        const double* from = at(ch);
        double* to = ch.next.data() + 1;
        if (c_ >= 1) {
            for (int64_t i = lo_; i <= hi_ + 1; ++i) to[i] = p_win * from[i] + p_loss * from[i - 1];
        } else {
            for (int64_t i = lo_ - 1; i <= hi_; ++i) to[i] = p_win * from[i + 1] + p_loss * from[i];
        }
        ch.now.swap(ch.next);
    }

    // A spin reads the window and the slot just outside each of its edges; the rest
    // of an array may hold what an earlier spin left there, and is never read.
    void guard_the_edges() {
        for (Channel& ch : channels_) {
            at(ch)[lo_ - 1] = 0.0;
            at(ch)[hi_ + 1] = 0.0;
        }
    }

    void clear_slot(int64_t i) {
        for (Channel& ch : channels_) at(ch)[i] = 0.0;
    }

    // The lowest slot may have reached the high with its last win (at most one slot
    // can: a win from m lands at d - m, and for one t only every third m is there).
    void leave_upward() {
        while (lo_ <= hi_) {
            const int64_t d = deficit(m_of(lo_));
            if (d > 0) return;
            const size_t j = static_cast<size_t>(-d);
            for (Channel& ch : channels_) {
                std::vector<double>& up = ch.kind == Kind::all ? out_.up : watched(ch.kind).up;
                if (up.size() <= j) up.resize(j + 1, 0.0);
                up[j] += at(ch)[lo_];
            }
            if (records_.timeline) {
                out_.up_j_after.back() = static_cast<int64_t>(j);
                out_.up_after.back() = at(channels_[0])[lo_];
            }
            clear_slot(lo_++);
        }
    }

    // The highest slot may be a stop: its last loss left less than the next stake
    // above the floor. The depth of the stop is d <= budget (it was d + 2m before).
    void stop_at_the_floor() {
        while (hi_ >= lo_) {
            const int64_t m = m_of(hi_), d = deficit(m);
            if (d + 2 * m <= budget_) return;
            const double p = at(channels_[0])[hi_];
            out_.floor += p;
            out_.floor_deficit += p * static_cast<double>(d);
            if (records_.floor_at) {
                if (out_.floor_at.size() <= static_cast<size_t>(d)) out_.floor_at.resize(d + 1, 0.0);
                out_.floor_at[d] += p;
            }
            if (records_.timeline) out_.floor_after.back() += p;
            for (Channel& ch : channels_) {
                if (ch.kind == Kind::fall && d >= watches_.fall_d) out_.fall.seen += at(ch)[hi_];
            }
            clear_slot(hi_--);
        }
    }

    // A watched event happens as soon as a state that shows it is reached: a spin to be
    // played with m at or above the limit's, a balance fall_d or more below the high.
    // Both grow with m at a given t, so they fill the top of the window.
    void watch() {
        for (Channel& ch : channels_) {
            if (ch.kind == Kind::all) continue;
            double* p = at(ch);
            double& seen = watched(ch.kind).seen;
            for (int64_t i = hi_; i >= lo_; --i) {
                const int64_t m = m_of(i);
                if (ch.kind == Kind::limit ? m < watches_.limit_m : deficit(m) < watches_.fall_d) break;
                seen += p[i];
                p[i] = 0.0;
            }
        }
    }

    void trim() {
        const double* p = at(channels_[0]);
        while (lo_ <= hi_ && p[lo_] < negligible) clear_slot(lo_++);
        while (hi_ >= lo_ && p[hi_] < negligible) clear_slot(hi_--);
    }

    const int64_t budget_;
    const Watches watches_;
    const WalkRecords records_;
    std::vector<Channel> channels_;
    std::vector<double> played_[3];  // [c][i + 1]: chance of a spin played from slot i with that c
    int64_t t_ = 0, c_ = 1, lo_ = 0, hi_ = 0;
    LevelExits out_;
};

}  // namespace

LevelExits walk_level(int64_t budget, const Watches& watches, WalkRecords records) {
    return Walk(budget, watches, records).run();
}

}  // namespace tv::odds
