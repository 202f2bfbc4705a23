#pragma once

// Continuous collision tests of linearly moving points, edges and triangles over one step
// (Provot 1997, "Collision and self-collision handling in cloth model dedicated to design
// garments"; Bridson, Fedkiw, Anderson 2002): the four points of a vertex-triangle or an
// edge-edge pair become coplanar at the roots in [0, 1] of a cubic, and the pair collides when
// at such a time the two features are within a tolerance of each other. Pure functions of
// plain vectors.

#include <algorithm>
#include <cmath>

#include "math/math_types.h"

namespace Brova::ccd {

// Bisection steps on a root's bracket: the time to 2^-40 of the step.
constexpr int kRootSteps = 40;

// The cubic c0 + c1 t + c2 t^2 + c3 t^3 whose roots are the times when points x0..x3, each
// moving from a to b, are coplanar: det(x1 - x0, x2 - x0, x3 - x0).
struct Cubic {
    double c[4];
    double at(double t) const { return ((c[3] * t + c[2]) * t + c[1]) * t + c[0]; }
};

inline Cubic coplanarity(const Vector3d a[4], const Vector3d b[4]) {
    const Vector3d u0 = a[1] - a[0], v0 = a[2] - a[0], w0 = a[3] - a[0];
    const Vector3d du = (b[1] - b[0]) - u0, dv = (b[2] - b[0]) - v0, dw = (b[3] - b[0]) - w0;
    const Vector3d p = u0.cross(v0);
    const Vector3d q = u0.cross(dv) + du.cross(v0);
    const Vector3d r = du.cross(dv);
    return Cubic{{p.dot(w0), p.dot(dw) + q.dot(w0), q.dot(dw) + r.dot(w0), r.dot(dw)}};
}

// Whether the cubic can have a root in [0, 1]: its Bernstein coefficients on [0, 1] bound it
// (convex hull property), so four of one strict sign rule a root out. Cheap: most pairs stop
// here.
inline bool may_vanish(const Cubic& f) {
    const double b0 = f.c[0];
    const double b1 = f.c[0] + f.c[1] / 3.0;
    const double b2 = f.c[0] + 2.0 * f.c[1] / 3.0 + f.c[2] / 3.0;
    const double b3 = f.c[0] + f.c[1] + f.c[2] + f.c[3];
    const bool positive = b0 > 0.0 && b1 > 0.0 && b2 > 0.0 && b3 > 0.0;
    const bool negative = b0 < 0.0 && b1 < 0.0 && b2 < 0.0 && b3 < 0.0;
    return !(positive || negative);
}

// Calls test(t) at each time in (0, 1] where the cubic changes sign or touches zero (the
// cubic's monotone pieces bisected), earliest first, until test returns true; returns whether
// one did. Also tries t = 1, so a pair that ends the step coplanar is seen.
template <class Test>
bool for_each_root(const Cubic& f, double tolerance, Test&& test) {
    // Split [0, 1] at the extrema: roots of 3 c3 t^2 + 2 c2 t + c1.
    double cuts[4] = {0.0, 1.0, 1.0, 1.0};
    int count = 1;
    const double qa = 3.0 * f.c[3], qb = 2.0 * f.c[2], qc = f.c[1];
    if (std::abs(qa) > 0.0) {
        const double disc = qb * qb - 4.0 * qa * qc;
        if (disc >= 0.0) {
            const double s = std::sqrt(disc);
            double t1 = (-qb - s) / (2.0 * qa), t2 = (-qb + s) / (2.0 * qa);
            if (t1 > t2) std::swap(t1, t2);
            if (t1 > 0.0 && t1 < 1.0) cuts[count++] = t1;
            if (t2 > 0.0 && t2 < 1.0) cuts[count++] = t2;
        }
    } else if (std::abs(qb) > 0.0) {
        const double t1 = -qc / qb;
        if (t1 > 0.0 && t1 < 1.0) cuts[count++] = t1;
    }
    cuts[count++] = 1.0;
    for (int k = 0; k + 1 < count; ++k) {
        double lo = cuts[k], hi = cuts[k + 1];
        double flo = f.at(lo), fhi = f.at(hi);
        // A piece that only touches zero at an end (an extremum on the plane) is a contact too;
        // not the step's start: features that begin it touching and then cross change sign
        // later, and those that do not (resting on each other, or parting) have not collided.
        if (lo > 0.0 && std::abs(flo) <= tolerance && test(lo)) return true;
        if ((flo < 0.0) == (fhi < 0.0)) continue;
        for (int step = 0; step < kRootSteps; ++step) {
            const double mid = 0.5 * (lo + hi);
            const double fmid = f.at(mid);
            if ((fmid < 0.0) == (flo < 0.0)) {
                lo = mid;
                flo = fmid;
            } else {
                hi = mid;
            }
        }
        if (test(hi)) return true;
    }
    return std::abs(f.at(1.0)) <= tolerance && test(1.0);
}

// The point of triangle (a, b, c) nearest p (Ericson, "Real-Time Collision Detection", 5.1.5):
// its barycentric weights (of a, b, c), and p less it.
struct NearestOnTriangle {
    Vector3d weights;
    Vector3d offset;
};

inline NearestOnTriangle nearest_on_triangle(const Vector3d& p, const Vector3d& a,
                                             const Vector3d& b, const Vector3d& c) {
    const Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0.0 && d2 <= 0.0) return {{1.0, 0.0, 0.0}, ap};
    const Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3) return {{0.0, 1.0, 0.0}, bp};
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        const double v = d1 / (d1 - d3);
        return {{1.0 - v, v, 0.0}, ap - v * ab};
    }
    const Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6) return {{0.0, 0.0, 1.0}, cp};
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        const double w = d2 / (d2 - d6);
        return {{1.0 - w, 0.0, w}, ap - w * ac};
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return {{0.0, 1.0 - w, w}, bp - w * (c - b)};
    }
    const double denom = 1.0 / (va + vb + vc);
    const double v = vb * denom, w = vc * denom;
    return {{1.0 - v - w, v, w}, ap - ab * v - ac * w};
}

// Squared distance from p to triangle (a, b, c).
inline double point_triangle_distance2(const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                       const Vector3d& c) {
    return nearest_on_triangle(p, a, b, c).offset.squaredNorm();
}

// Parameters (s along p1-q1, t along p2-q2) of the nearest points of two segments (Ericson
// 5.1.9).
inline void nearest_on_segments(const Vector3d& p1, const Vector3d& q1, const Vector3d& p2,
                                const Vector3d& q2, double& s, double& t) {
    const Vector3d d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const double a = d1.squaredNorm(), e = d2.squaredNorm(), f = d2.dot(r);
    constexpr double kTiny = 1e-30;
    s = 0.0;
    t = 0.0;
    if (a <= kTiny && e <= kTiny) return;
    if (a <= kTiny) {
        t = std::clamp(f / e, 0.0, 1.0);
    } else {
        const double c = d1.dot(r);
        if (e <= kTiny) {
            s = std::clamp(-c / a, 0.0, 1.0);
        } else {
            const double b = d1.dot(d2);
            const double denom = a * e - b * b;
            s = denom > 0.0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
            t = (b * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = std::clamp(-c / a, 0.0, 1.0);
            } else if (t > 1.0) {
                t = 1.0;
                s = std::clamp((b - c) / a, 0.0, 1.0);
            }
        }
    }
}

// Squared distance between segments p1-q1 and p2-q2.
inline double segment_distance2(const Vector3d& p1, const Vector3d& q1, const Vector3d& p2,
                                const Vector3d& q2) {
    double s = 0.0, t = 0.0;
    nearest_on_segments(p1, q1, p2, q2, s, t);
    return ((p1 + (q1 - p1) * s) - (p2 + (q2 - p2) * t)).squaredNorm();
}

inline Vector3d lerp(const Vector3d& a, const Vector3d& b, double t) {
    return a + t * (b - a);
}

// The tolerance of the coplanarity cubic for features of this size: a product of three
// lengths, so relative to the cube of the largest.
inline double cubic_tolerance(const Vector3d a[4], const Vector3d b[4]) {
    double size = 0.0;
    for (int k = 1; k < 4; ++k) {
        size = std::max(size, (a[k] - a[0]).cwiseAbs().maxCoeff());
        size = std::max(size, (b[k] - b[0]).cwiseAbs().maxCoeff());
    }
    return 1e-12 * size * size * size;
}

// Point p (a[0] to b[0]) against triangle a[1..3] (to b[1..3]): whether, during the step, the
// point comes within `eta` of the triangle at a time the four are coplanar.
inline bool vertex_triangle(const Vector3d a[4], const Vector3d b[4], double eta) {
    // The point first: the cubic's order puts it last.
    const Vector3d pa[4] = {a[1], a[2], a[3], a[0]};
    const Vector3d pb[4] = {b[1], b[2], b[3], b[0]};
    const Cubic f = coplanarity(pa, pb);
    if (!may_vanish(f)) return false;
    const double eta2 = eta * eta;
    return for_each_root(f, cubic_tolerance(pa, pb), [&](double t) {
        return point_triangle_distance2(lerp(a[0], b[0], t), lerp(a[1], b[1], t),
                                        lerp(a[2], b[2], t), lerp(a[3], b[3], t)) <= eta2;
    });
}

// Edge a[0]-a[1] against edge a[2]-a[3] (each point moving to its b): whether they come within
// `eta` of each other at a time the four are coplanar.
inline bool edge_edge(const Vector3d a[4], const Vector3d b[4], double eta) {
    const Cubic f = coplanarity(a, b);
    if (!may_vanish(f)) return false;
    const double eta2 = eta * eta;
    return for_each_root(f, cubic_tolerance(a, b), [&](double t) {
        return segment_distance2(lerp(a[0], b[0], t), lerp(a[1], b[1], t), lerp(a[2], b[2], t),
                                 lerp(a[3], b[3], t)) <= eta2;
    });
}

}  // namespace Brova::ccd
