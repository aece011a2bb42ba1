// Two doubles (or four floats) added and multiplied side by side: with SSE2 (every
// x86-64 machine, the Windows build included) one instruction does each; elsewhere
// plain operations do the same. Each lane is one IEEE operation, rounded the same everywhere, so a sum kept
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
// Two floats, each made a double (exactly).
inline Pair load_pair(const float* p) {
    return {_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))))};
}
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
inline Pair load_pair(const float* p) { return {p[0], p[1]}; }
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

#if defined(__SSE2__) || defined(_M_X64)
struct Quad {
    __m128 v;
};
inline Quad quad_of(float x) { return {_mm_set1_ps(x)}; }
inline Quad load_quad(const float* p) { return {_mm_loadu_ps(p)}; }
inline void store_quad(float* p, Quad a) { _mm_storeu_ps(p, a.v); }
inline Quad operator+(Quad a, Quad b) { return {_mm_add_ps(a.v, b.v)}; }
inline Quad operator*(Quad a, Quad b) { return {_mm_mul_ps(a.v, b.v)}; }
inline void lanes_of(Quad a, float* out) { _mm_storeu_ps(out, a.v); }
#else
struct Quad {
    float x[4];
};
inline Quad quad_of(float x) { return {{x, x, x, x}}; }
inline Quad load_quad(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void store_quad(float* p, Quad a) {
    for (int i = 0; i < 4; ++i) p[i] = a.x[i];
}
inline Quad operator+(Quad a, Quad b) { return {{a.x[0] + b.x[0], a.x[1] + b.x[1], a.x[2] + b.x[2], a.x[3] + b.x[3]}}; }
inline Quad operator*(Quad a, Quad b) { return {{a.x[0] * b.x[0], a.x[1] * b.x[1], a.x[2] * b.x[2], a.x[3] * b.x[3]}}; }
inline void lanes_of(Quad a, float* out) {
    for (int i = 0; i < 4; ++i) out[i] = a.x[i];
}
#endif

// The lanes of a type, for code written once over doubles and floats: `Lanes<T>` holds
// `lanes<T>` of them.
template <class T>
struct LanesOf;
template <>
struct LanesOf<double> {
    using type = Pair;
    static constexpr int width = 2;
    static Pair of(double x) { return pair_of(x); }
    static Pair at(const double* p) { return load_pair(p); }
    static void put(double* p, Pair a) { store_pair(p, a); }
};
template <>
struct LanesOf<float> {
    using type = Quad;
    static constexpr int width = 4;
    static Quad of(float x) { return quad_of(x); }
    static Quad at(const float* p) { return load_quad(p); }
    static void put(float* p, Quad a) { store_quad(p, a); }
};

// The sum of a quad's lanes, in double, the lowest first and in pairs.
inline double lanes_sum(Quad a) {
    float l[4];
    lanes_of(a, l);
    return (static_cast<double>(l[0]) + l[1]) + (static_cast<double>(l[2]) + l[3]);
}

}  // namespace tv::odds
