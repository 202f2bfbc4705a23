#pragma once

// Pure XPBD kernels (Macklin, Mueller, Chentanez 2016), free of solver types so they can be
// tested with literal inputs.

#include <algorithm>
#include <cmath>

#include "math/math_types.h"

namespace Brova::xpbd {

// Below this length two points count as coincident and no direction exists.
constexpr double kMinLength = 1e-6;
// Substeps shorter than this make alpha~ = compliance / h^2 blow up; bending skips them.
constexpr double kMinBendingStep = 1e-6;
// A triangle of the hinge whose squared normal length is below this times L^4 (L the hinge
// edge's length) is a sliver ten thousand times thinner than long and has no usable fold
// direction. Relative to the edge, so fine meshes keep their bending; at L = 1 m it is 1e-8.
constexpr double kMinSquaredNormal = 1e-8;

// The smallest usable squared normal of a hinge whose edge is len long.
inline double min_squared_normal(double len) {
    const double len_sq = len * len;
    return kMinSquaredNormal * (len_sq * len_sq);
}
// Fold errors below this are treated as satisfied.
constexpr double kMinAngleError = 1e-6;
// Bending update denominators below this would produce unbounded corrections.
constexpr double kMinBendingDenominator = 1e-8;

// The compliance of a substep of length h, as every projection scales it.
inline double step_compliance(double compliance, double h) {
    return compliance / (h * h);
}

// Projects |x1 - x2| towards rest_length with alpha = step_compliance(compliance, h). Returns
// false when the projection is skipped.
inline bool project_distance_alpha(Vector3d& x1, Vector3d& x2, double w1, double w2,
                                   double rest_length, double alpha, double& lambda) {
    const Vector3d d = x1 - x2;
    const double len = d.norm();
    if (len < kMinLength) return false;
    const double w = w1 + w2;
    if (w == 0.0) return false;
    const double c = len - rest_length;
    const double dlambda = (-c - alpha * lambda) / (w + alpha);
    lambda += dlambda;
    const Vector3d n = d / len;
    x1 += w1 * dlambda * n;
    x2 -= w2 * dlambda * n;
    return true;
}

// Coincident with a fixed point, a rigid tether of an immovable particle has nothing to solve.
constexpr double kMinPointDenominator = 1e-12;

// Pulls x towards a fixed target until |x - target| is rest_length (0 for a pin, a tether
// length for an attachment); the target takes no correction. Returns false when skipped.
inline bool project_to_point(Vector3d& x, double w, const Vector3d& target, double rest_length,
                             double compliance, double h, double& lambda) {
    const Vector3d d = x - target;
    const double len = d.norm();
    if (len < kMinLength) return false;
    const double alpha = step_compliance(compliance, h);
    const double s = w + alpha;
    if (s < kMinPointDenominator) return false;
    const double c = len - rest_length;
    const double dlambda = (-c - alpha * lambda) / s;
    lambda += dlambda;
    x += w * dlambda * (d / len);
    return true;
}

// Signed fold angle of triangles (x0, x1, x2) and (x0, x1, x3) about the edge x0-x1, in
// (-pi, pi]: 0 when flat, negative when x3 lies on the side n1 = e x (x2 - x0) points to.
inline double fold_angle(const Vector3d& e, double edge_length, const Vector3d& n1,
                         const Vector3d& n2) {
    const double d = std::sqrt(n1.squaredNorm() * n2.squaredNorm());
    return std::atan2(e.dot(n1.cross(n2)) / (d * edge_length), n1.dot(n2) / d);
}

// Edge components at or below this count as zero when measuring a rest angle.
constexpr double kMinRestEdgeComponent = 1e-6;
// Normals shorter than this have no usable direction for a rest angle.
constexpr double kMinRestNormalLength = 1e-6;

// The fold angle above for triangles (x0, x1, x2) and (x0, x1, x3), measured from positions
// when a cloth is built: the rest angle the bending projection drives towards. Same edge, same
// normals, same sign (the projection keeps the sign of the fold, so an unsigned rest angle
// would flip every edge folded the other way); the arccos form is the one rest angles in
// saved scenes were always measured with, so it stays bit for bit. 0 for a degenerate edge or
// triangle.
inline double rest_fold_angle(const Vector3d& x0, const Vector3d& x1, const Vector3d& x2,
                              const Vector3d& x3) {
    const Vector3d e = x1 - x0;
    if (e.cwiseAbs().maxCoeff() <= kMinRestEdgeComponent) return 0.0;
    const Vector3d n1 = e.cross(x2 - x0);
    const double n1_len = n1.norm();
    if (n1_len < kMinRestNormalLength) return 0.0;
    const Vector3d n2 = (x3 - x0).cross(e);
    const double n2_len = n2.norm();
    if (n2_len < kMinRestNormalLength) return 0.0;
    const double k = std::clamp(n1.dot(n2) / (n1_len * n2_len), -1.0, 1.0);
    const double angle = std::acos(k);
    return e.dot(n1.cross(n2)) < 0.0 ? -angle : angle;
}

// A hinge as a bending projection measures it: the edge x0-x1, the normals of the triangles
// (x0, x1, x2) and (x0, x1, x3) and their squared lengths.
struct Hinge {
    Vector3d e;
    double len;
    Vector3d n1, n2;
    double n1_sq, n2_sq;
};

// Measures a hinge; false for a degenerate edge or a sliver (nothing to project).
inline bool measure_hinge(const Vector3d& x0, const Vector3d& x1, const Vector3d& x2,
                          const Vector3d& x3, Hinge& h) {
    h.e = x1 - x0;
    h.len = h.e.norm();
    if (h.len < kMinLength) return false;
    h.n1 = h.e.cross(x2 - x0);
    h.n2 = (x3 - x0).cross(h.e);
    h.n1_sq = h.n1.squaredNorm();
    h.n2_sq = h.n2.squaredNorm();
    const double min_normal = min_squared_normal(h.len);
    return !(h.n1_sq < min_normal || h.n2_sq < min_normal);
}

// The end of a bending projection once the hinge is measured: gradients of the fold error c
// (slope times those of the fold angle, as in Bridson et al. 2003) and the XPBD update.
// Returns false when the update's denominator is too small.
inline bool correct_fold(Vector3d& x0, Vector3d& x1, Vector3d& x2, Vector3d& x3, double w0,
                         double w1, double w2, double w3, const Hinge& h, double slope, double c,
                         double alpha, double& lambda) {
    const Vector3d& e = h.e;
    const double len_sq = h.len * h.len;
    const Vector3d g2 = -(slope * h.len / h.n1_sq) * h.n1;
    const Vector3d g3 = -(slope * h.len / h.n2_sq) * h.n2;
    const Vector3d g0 = ((x2 - x1).dot(e) / len_sq) * g2 + ((x3 - x1).dot(e) / len_sq) * g3;
    const Vector3d g1 = ((x0 - x2).dot(e) / len_sq) * g2 + ((x0 - x3).dot(e) / len_sq) * g3;
    const double s = w0 * g0.squaredNorm() + w1 * g1.squaredNorm() + w2 * g2.squaredNorm() +
                     w3 * g3.squaredNorm() + alpha;
    if (s < kMinBendingDenominator) return false;
    const double dlambda = -(lambda * alpha + c) / s;
    lambda += dlambda;
    x0 += dlambda * w0 * g0;
    x1 += dlambda * w1 * g1;
    x2 += dlambda * w2 * g2;
    x3 += dlambda * w3 * g3;
    return true;
}

// Dihedral-angle bending (gradients of the fold angle as in Bridson et al. 2003), projected
// with XPBD: x0, x1 are the shared edge, x2 and x3 the opposite corners, alpha the step
// compliance of a substep no shorter than kMinBendingStep. Returns false when the projection
// is skipped.
inline bool project_bending_alpha(Vector3d& x0, Vector3d& x1, Vector3d& x2, Vector3d& x3, double w0,
                                  double w1, double w2, double w3, double rest_angle, double alpha,
                                  double& lambda) {
    Hinge h;
    if (!measure_hinge(x0, x1, x2, x3, h)) return false;
    const double c = fold_angle(h.e, h.len, h.n1, h.n2) - rest_angle;
    if (std::abs(c) < kMinAngleError) return false;
    // A slope of exactly 1 multiplies exactly: the projection is the fold angle's own.
    return correct_fold(x0, x1, x2, x3, w0, w1, w2, w3, h, 1.0, c, alpha, lambda);
}

// Clamps |x1 - x2| to at most max_length, both ends moving by their inverse masses: the
// stretch a woven fabric cannot exceed, whatever the iterations left over. The limit is
// inelastic, as a yarn pulled taut is: the ends also lose the part of their velocity
// (x - o over the substep) that still separates them, shared by their inverse masses so
// momentum is kept. Without that the clamp stores the overshoot as velocity and the cloth
// bounces at its limit.
inline void limit_stretch(Vector3d& x1, Vector3d& x2, Vector3d& o1, Vector3d& o2, double w1,
                          double w2, double max_length) {
    const Vector3d d = x1 - x2;
    const double len_sq = d.squaredNorm();
    if (!(len_sq > max_length * max_length)) return;
    const double w = w1 + w2;
    if (w == 0.0) return;
    const double len = std::sqrt(len_sq);
    const Vector3d n = d / len;
    const Vector3d move = ((len - max_length) / w) * n;
    x1 -= w1 * move;
    x2 += w2 * move;
    const double separating = n.dot((x1 - o1) - (x2 - o2));
    if (separating > 0.0) {
        const Vector3d keep = (separating / w) * n;
        o1 += w1 * keep;
        o2 -= w2 * keep;
    }
}

// The fabric model's bending: the same hinge, with the error measured as 2 tan(theta / 2)
// instead of theta (as discrete shells measure a fold, Grinspun et al. 2003). The two agree for
// small folds; a fold sharper than the mesh can curve smoothly (theta of tens of degrees on a
// coarse mesh) then costs what the smooth surface would, so a coarse mesh does not sag more
// than a fine one. tan(theta / 2) = sin / (1 + cos) needs no angle at all, and is held below
// kMaxFabricFoldTan (a fold of 162 degrees), beyond which it runs away.
constexpr double kMaxFabricFoldTan = 6.3;

inline double fold_tangent(double angle) {
    if (angle == 0.0) return 0.0;
    return std::clamp(std::tan(0.5 * angle), -kMaxFabricFoldTan, kMaxFabricFoldTan);
}

// tan(theta / 2) of a hinge from its fold's sine and cosine, held within kMaxFabricFoldTan.
inline double half_fold_tangent(double sine, double cosine) {
    // (1 + cos) vanishes only for a fold of 180 degrees, where the bound takes over.
    return 1.0 + cosine > std::abs(sine) / kMaxFabricFoldTan
               ? sine / (1.0 + cosine)
               : std::copysign(kMaxFabricFoldTan, sine);
}

inline bool project_bending_fabric(Vector3d& x0, Vector3d& x1, Vector3d& x2, Vector3d& x3,
                                   double w0, double w1, double w2, double w3, double rest_angle,
                                   double alpha, double& lambda) {
    Hinge h;
    if (!measure_hinge(x0, x1, x2, x3, h)) return false;
    const double d = std::sqrt(h.n1_sq * h.n2_sq);
    const double t = half_fold_tangent(h.e.dot(h.n1.cross(h.n2)) / (d * h.len), h.n1.dot(h.n2) / d);
    const double c = 2.0 * (t - fold_tangent(rest_angle));
    if (std::abs(c) < kMinAngleError) return false;
    // dC/dtheta = 1 / cos^2(theta / 2) = 1 + tan^2(theta / 2).
    return correct_fold(x0, x1, x2, x3, w0, w1, w2, w3, h, 1.0 + t * t, c, alpha, lambda);
}

}  // namespace Brova::xpbd
