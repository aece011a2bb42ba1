// Two doubles added and multiplied side by side: with SSE2 (every x86-64 machine, the
// Windows build included) one instruction does both; elsewhere two plain operations do
// the same. Each lane is one IEEE operation, rounded the same everywhere, so a sum kept
// in pairs gives the same bits on every platform, and twice as fast as one double
// after another, whose additions wait on each other.
#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace tv::odds {

#if defined(__SSE2__) || defined(_M_X64)
struct Pair {
    __m128d v;
};
inline Pair pair_of(double x) { return {_mm_set1_pd(x)}; }
inline Pair pair_of(double low, double high) { return {_mm_set_pd(high, low)}; }
inline Pair load_pair(const double* p) { return {_mm_loadu_pd(p)}; }
inline void store_pair(double* p, Pair a) { _mm_storeu_pd(p, a.v); }
inline Pair operator+(Pair a, Pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) { return {_mm_mul_pd(a.v, b.v)}; }
inline double low_of(Pair a) { return _mm_cvtsd_f64(a.v); }
inline double high_of(Pair a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }
#else
struct Pair {
    double low, high;
};
inline Pair pair_of(double x) { return {x, x}; }
inline Pair pair_of(double low, double high) { return {low, high}; }
inline Pair load_pair(const double* p) { return {p[0], p[1]}; }
inline void store_pair(double* p, Pair a) {
    p[0] = a.low;
    p[1] = a.high;
}
inline Pair operator+(Pair a, Pair b) { return {a.low + b.low, a.high + b.high}; }
inline Pair operator*(Pair a, Pair b) { return {a.low * b.low, a.high * b.high}; }
inline double low_of(Pair a) { return a.low; }
inline double high_of(Pair a) { return a.high; }
#endif

// The sum of a pair's lanes, the low one first.
inline double lanes_sum(Pair a) { return low_of(a) + high_of(a); }

}  // namespace tv::odds
