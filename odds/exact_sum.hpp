// Sums whose result is the same on every platform. A wider type would carry the
// digits as well on Linux, but its width is the platform's (64-bit significands with
// gcc on x86-64 Linux, 53 bits under Windows' x87 setting, a plain double with MSVC),
// and a player compares the figures across machines. Compensated summation
// in double uses only IEEE additions, each rounded the same everywhere, so a sum taken
// in the same order gives the same bits on every platform (the build contracts no
// multiply-add: -ffp-contract=off, /fp:precise).
#pragma once

#include <cmath>

namespace tv::odds {

class Sum {
public:
    Sum() = default;
    explicit Sum(double v) : high_(v) {}

    // The addition's rounding error, exactly (Knuth's two-sum: no branch on which
    // operand is the larger), is kept apart.
    Sum& operator+=(double x) {
        const double t = high_ + x;
        const double x_part = t - high_;
        low_ += (high_ - (t - x_part)) + (x - x_part);
        high_ = t;
        return *this;
    }
    Sum& operator-=(double x) { return *this += -x; }

    double value() const { return high_ + low_; }

private:
    double high_ = 0, low_ = 0;
};

// The natural logarithm from IEEE operations alone, for the choices that need only a
// few digits of it (how many spins to count ahead): the C library's log may differ in
// its last bit between platforms, and a choice read off it could then differ too.
// x = f 2^e with f in [1/sqrt 2, sqrt 2), log f = 2 atanh((f - 1)/(f + 1)) by its series.
inline double platform_free_log(double x) {
    if (!(x > 0) || !std::isfinite(x)) return std::log(x);  // no choice is read off these
    int e = 0;
    double f = std::frexp(x, &e);  // exact: x = f 2^e, f in [0.5, 1)
    if (f < 0.70710678118654752) {
        f *= 2;
        --e;
    }
    const double s = (f - 1) / (f + 1), s2 = s * s;
    double series = 0;
    for (int k = 15; k >= 1; k -= 2) series = series * s2 + 1.0 / k;
    return 2 * s * series + e * 0.69314718055994531;
}

}  // namespace tv::odds
