// The strategy's arithmetic on the interpreter's numbers, in two forms that must
// never disagree:
//
//  * `PyNum` holds an interpreter object and uses the interpreter's own operators,
//    so every number type (int, float, Decimal, anything with the operators) gets
//    exactly the interpreter's arithmetic, and `round2` is the built-in round(x, 2).
//  * `FastNum` holds an int64 or a double and emulates that arithmetic exactly for
//    plain int and float values of bounded magnitude (at most 2**40 at the start of
//    every step, so no intermediate result comes near 2**53): ints stay ints until a
//    true division makes a float; int and float mix as the interpreter mixes them;
//    round(x, 2) of a double is emulated bit for bit (see round2 below).
//
// The rules of the strategy are written once, as templates over the number type.
#pragma once

#include <cmath>
#include <cstdint>

#include "../common/py.hpp"
#include "names.hpp"

namespace tv {

// round(x, 2) of a double, as the interpreter computes it: x's exact stored value is
// rounded to a whole number of hundredths, halves to even, and the result is the
// double nearest to that number of hundredths.
//
// p = x*100 is the rounded product; its rounding error e = fma(x, 100, -p) is exact.
// nearbyint(p) is the answer unless p sits exactly on a half: a double strictly
// between two halves cannot come from an exact product on the other side of either
// half (rounding is monotonic and the halves are doubles). On a half, the sign of e
// tells on which side the exact product lies, and e == 0 is a true tie, which
// nearbyint has already sent to the even neighbour. Valid for |x| < 2**45.
inline double round2(double x) {
    const double p = x * 100.0;
    double n = std::nearbyint(p);
    const double off = p - n;
    if (off == 0.5 || off == -0.5) {
        const double e = std::fma(x, 100.0, -p);
        if (off == 0.5 && e > 0) n += 1.0;
        if (off == -0.5 && e < 0) n -= 1.0;
    }
    return n / 100.0;
}

class FastNum {
public:
    static constexpr bool bounded = true;
    // The largest magnitude of an amount at the start of a step: 2**40.
    static constexpr int64_t int_limit = int64_t{1} << 40;
    static constexpr double limit = static_cast<double>(int_limit);

    FastNum() = default;
    static FastNum of_int(int64_t v) { return FastNum(true, v, 0.0); }
    static FastNum of_double(double v) { return FastNum(false, 0, v); }

    // The fast form of `obj`, when it is a plain int or float within the bound.
    static bool from(PyObject* obj, FastNum& out) {
        if (PyLong_CheckExact(obj)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow != 0 || v > int_limit || v < -int_limit) return false;
            out = of_int(v);
            return true;
        }
        if (PyFloat_CheckExact(obj)) {
            double v = PyFloat_AS_DOUBLE(obj);
            if (!(std::fabs(v) <= limit)) return false;  // also refuses NaN
            out = of_double(v);
            return true;
        }
        return false;
    }

    bool within_bound() const { return is_int_ ? (i_ <= int_limit && i_ >= -int_limit) : std::fabs(d_) <= limit; }
    double as_double() const { return is_int_ ? static_cast<double>(i_) : d_; }
    Ref to_object() const { return is_int_ ? new_int(i_) : new_float(d_); }
    bool above_zero() const { return is_int_ ? i_ > 0 : d_ > 0; }

    friend FastNum operator+(const FastNum& a, const FastNum& b) {
        if (a.is_int_ && b.is_int_) return of_int(a.i_ + b.i_);
        return of_double(a.as_double() + b.as_double());
    }
    friend FastNum operator-(const FastNum& a, const FastNum& b) {
        if (a.is_int_ && b.is_int_) return of_int(a.i_ - b.i_);
        return of_double(a.as_double() - b.as_double());
    }
    bool is_int() const { return is_int_; }
    int64_t int_value() const { return i_; }
    double double_value() const { return d_; }
    // x / 2, a true division: an integer becomes a float.
    friend FastNum half(const FastNum& x) { return of_double(x.as_double() / 2.0); }
    friend FastNum round2(const FastNum& x) { return x.is_int_ ? x : of_double(round2(x.d_)); }
    // Within the bound every int converts to a double exactly, so comparing
    // doubles compares the values, as the interpreter does.
    friend bool operator<(const FastNum& a, const FastNum& b) {
        if (a.is_int_ && b.is_int_) return a.i_ < b.i_;
        return a.as_double() < b.as_double();
    }
    friend bool operator>=(const FastNum& a, const FastNum& b) {
        if (a.is_int_ && b.is_int_) return a.i_ >= b.i_;
        return a.as_double() >= b.as_double();
    }

private:
    FastNum(bool is_int, int64_t i, double d) : is_int_(is_int), i_(i), d_(d) {}
    bool is_int_ = true;
    int64_t i_ = 0;
    double d_ = 0.0;
};

class PyNum {
public:
    static constexpr bool bounded = false;

    PyNum() = default;
    explicit PyNum(Ref r) : ref_(std::move(r)) {}
    static PyNum of(PyObject* borrowed) { return PyNum(Ref::owning(borrowed)); }
    PyNum(const PyNum& other) : ref_(other.ref_.copy()) {}
    PyNum& operator=(const PyNum& other) {
        if (this != &other) ref_ = other.ref_.copy();
        return *this;
    }
    PyNum(PyNum&&) noexcept = default;
    PyNum& operator=(PyNum&&) noexcept = default;

    PyObject* get() const { return ref_.get(); }
    bool within_bound() const { return true; }
    bool above_zero() const { return compare(get(), constant::small_int[0], Py_GT); }

    friend PyNum operator+(const PyNum& a, const PyNum& b) {
        return PyNum(Ref::consuming(PyNumber_Add(a.get(), b.get())));
    }
    friend PyNum operator-(const PyNum& a, const PyNum& b) {
        return PyNum(Ref::consuming(PyNumber_Subtract(a.get(), b.get())));
    }
    Ref to_object() const { return ref_.copy(); }
    friend PyNum half(const PyNum& x) {
        return PyNum(Ref::consuming(PyNumber_TrueDivide(x.get(), constant::small_int[2])));
    }
    friend PyNum round2(const PyNum& x) { return PyNum(call(builtins::round, x.get(), constant::small_int[2])); }
    friend bool operator<(const PyNum& a, const PyNum& b) { return compare(a.get(), b.get(), Py_LT); }
    friend bool operator>=(const PyNum& a, const PyNum& b) { return compare(a.get(), b.get(), Py_GE); }
    friend bool operator>(const PyNum& a, const PyNum& b) { return compare(a.get(), b.get(), Py_GT); }

private:
    Ref ref_;
};

// k * x, with the small integer k on the left as the strategy writes it. (Plain
// function templates: the call times<k>(x) names them, on every compiler.)
template <int k>
FastNum times(const FastNum& x) {
    return x.is_int() ? FastNum::of_int(k * x.int_value()) : FastNum::of_double(k * x.double_value());
}
template <int k>
PyNum times(const PyNum& x) {
    static_assert(k >= 0 && k <= 36, "small integer constants only");
    return PyNum(Ref::consuming(PyNumber_Multiply(constant::small_int[k], x.get())));
}

// The stake amounts, in the base unit's own number type. The starting stake is one
// base unit on each of the two targets; a loss adds two more on each.
template <class N>
N starting_stake(const N& base_unit) {
    return round2(times<2>(base_unit));
}
template <class N>
N step_up(const N& base_unit) {
    return round2(times<4>(base_unit));
}

// The starting stake, refused (ValueError naming the base unit) when it is not above
// 0: such a stake never changes the balance, so a session with it could never end.
template <class N>
N checked_starting_stake(const N& base_unit, PyObject* base_unit_obj) {
    N stake = starting_stake(base_unit);
    if (!stake.above_zero()) {
        PyErr_Format(PyExc_ValueError, "base_unit %R gives a starting stake of %R; the stake must be above 0",
                     base_unit_obj, stake.to_object().get());
        throw PyErrOccurred{};
    }
    return stake;
}

}  // namespace tv
