#pragma once

// The membrane triangle's projection, written once for a lane type T: double (one triangle)
// or, with SSE2, Lanes (two triangles that share no particle, one per lane of a register).
// The projection is a chain of square roots and divisions, each waiting for the last; two
// triangles side by side let every one of them serve both.
//
// A triangle's strain columns are f_u = sum_k warp_k x_k and f_v = sum_k weft_k x_k. Moving
// corner k by w_k (warp_k A + weft_k B) moves f_u by S_uu A + S_uv B and f_v by
// S_uv A + S_vv B (S_ab = sum_k w_k a_k b_k), so the three constraints are projected on the
// columns alone, exactly as on the corners, and the corners move once at the end.

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Brova::membrane {

// A strain column shorter than this (a triangle crushed to a line) has no direction.
constexpr double kMinColumn = 1e-9;
constexpr double kMinDenominator = 1e-12;

// Scalar lane operations.
inline double lane_sqrt(double x) {
    return std::sqrt(x);
}
inline bool lane_ge(double a, double b) {
    return a >= b;
}
inline bool lane_gt(double a, double b) {
    return a > b;
}
inline bool lane_and(bool a, bool b) {
    return a && b;
}
inline double lane_select(bool mask, double a, double b) {
    return mask ? a : b;
}

#if defined(__SSE2__)
struct Lanes {
    __m128d v;
    Lanes() = default;
    Lanes(double x) : v(_mm_set1_pd(x)) {}  // NOLINT: broadcasts like a scalar
    explicit Lanes(__m128d x) : v(x) {}
    Lanes(double lo, double hi) : v(_mm_set_pd(hi, lo)) {}
    double lo() const { return _mm_cvtsd_f64(v); }
    double hi() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};
inline Lanes operator+(Lanes a, Lanes b) {
    return Lanes(_mm_add_pd(a.v, b.v));
}
inline Lanes operator-(Lanes a, Lanes b) {
    return Lanes(_mm_sub_pd(a.v, b.v));
}
inline Lanes operator*(Lanes a, Lanes b) {
    return Lanes(_mm_mul_pd(a.v, b.v));
}
inline Lanes operator/(Lanes a, Lanes b) {
    return Lanes(_mm_div_pd(a.v, b.v));
}
inline Lanes operator-(Lanes a) {
    return Lanes(_mm_xor_pd(a.v, _mm_set1_pd(-0.0)));
}
inline Lanes& operator+=(Lanes& a, Lanes b) {
    return a = a + b;
}
inline Lanes lane_sqrt(Lanes x) {
    return Lanes(_mm_sqrt_pd(x.v));
}
inline Lanes lane_ge(Lanes a, Lanes b) {
    return Lanes(_mm_cmpge_pd(a.v, b.v));
}
inline Lanes lane_gt(Lanes a, Lanes b) {
    return Lanes(_mm_cmpgt_pd(a.v, b.v));
}
inline Lanes lane_and(Lanes a, Lanes b) {
    return Lanes(_mm_and_pd(a.v, b.v));
}
inline Lanes lane_select(Lanes mask, Lanes a, Lanes b) {
    return Lanes(_mm_or_pd(_mm_and_pd(mask.v, a.v), _mm_andnot_pd(mask.v, b.v)));
}
#endif

template <class T>
struct Vec {
    T x, y, z;
    T dot(const Vec& o) const { return x * o.x + y * o.y + z * o.z; }
};
template <class T>
Vec<T> operator+(const Vec<T>& a, const Vec<T>& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <class T>
Vec<T> operator-(const Vec<T>& a, const Vec<T>& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <class T>
Vec<T> operator*(T s, const Vec<T>& a) {
    return {s * a.x, s * a.y, s * a.z};
}

// One triangle per lane: its columns, the sums S, and the corner moves A and B so far.
template <class T>
struct Columns {
    Vec<T> fu, fv;
    T suu, suv, svv;
    Vec<T> a{T(0.0), T(0.0), T(0.0)};
    Vec<T> b{T(0.0), T(0.0), T(0.0)};

    void move(const Vec<T>& da, const Vec<T>& db) {
        a = a + da;
        b = b + db;
        const Vec<T> dfu = suu * da + suv * db;
        fv = fv + (suv * da + svv * db);
        fu = fu + dfu;
    }
};

// The XPBD step of one constraint where `ok`, 0 elsewhere (a skipped lane's arithmetic may be
// anything: it is never used).
template <class T, class M>
T step(M ok, T constraint, T denominator, T alpha, T& lambda) {
    denominator = denominator + alpha;
    ok = lane_and(ok, lane_gt(denominator, T(kMinDenominator)));
    const T dlambda = lane_select(ok, (-constraint - alpha * lambda) / denominator, T(0.0));
    lambda += dlambda;
    return dlambda;
}

// Stretch of a column: C = |f| - 1, dC/dx_k = weight_k f / |f|. `stiff`: the lane has the
// stiffness (its alpha is finite).
template <bool warp, class T, class M>
void stretch(Columns<T>& c, M stiff, T alpha, T& lambda) {
    const Vec<T>& f = warp ? c.fu : c.fv;
    const T len = lane_sqrt(f.dot(f));
    const M ok = lane_and(stiff, lane_ge(len, T(kMinColumn)));
    const T inverse = lane_select(ok, T(1.0) / len, T(0.0));
    const Vec<T> dir = inverse * f;
    const T dlambda = step(ok, len - T(1.0), warp ? c.suu : c.svv, alpha, lambda);
    const Vec<T> zero{T(0.0), T(0.0), T(0.0)};
    if constexpr (warp) {
        c.move(dlambda * dir, zero);
    } else {
        c.move(zero, dlambda * dir);
    }
}

// Shear: C = cosine of the angle between the columns (the sine of the shear angle), with
// dC/df_u = (v - C u) / |f_u| and likewise for f_v, u and v the unit columns.
template <class T, class M>
void shear(Columns<T>& c, M stiff, T alpha, T& lambda) {
    const T lu = lane_sqrt(c.fu.dot(c.fu));
    const T lv = lane_sqrt(c.fv.dot(c.fv));
    const M ok = lane_and(stiff, lane_and(lane_ge(lu, T(kMinColumn)), lane_ge(lv, T(kMinColumn))));
    const T iu = lane_select(ok, T(1.0) / lu, T(0.0));
    const T iv = lane_select(ok, T(1.0) / lv, T(0.0));
    const Vec<T> u = iu * c.fu;
    const Vec<T> v = iv * c.fv;
    const T cosine = u.dot(v);
    const Vec<T> du = iu * (v - cosine * u);
    const Vec<T> dv = iv * (u - cosine * v);
    const T denominator = c.suu * du.dot(du) + T(2.0) * c.suv * du.dot(dv) + c.svv * dv.dot(dv);
    const T dlambda = step(ok, cosine, denominator, alpha, lambda);
    c.move(dlambda * du, dlambda * dv);
}

}  // namespace Brova::membrane
