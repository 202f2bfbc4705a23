#pragma once

// Pure XPBD kernels (Macklin, Mueller, Chentanez 2016), free of solver types so they can be
// tested with literal inputs.

#include "core/math_types.h"

namespace Brova::xpbd {

// Below this length two points count as coincident and no direction exists.
constexpr double kMinLength = 1e-6;

// Projects |x1 - x2| towards rest_length. Returns false when the projection is skipped.
inline bool project_distance(Vector3d& x1, Vector3d& x2, double w1, double w2,
                             double rest_length, double compliance, double h, double& lambda) {
    const Vector3d d = x1 - x2;
    const double len = d.norm();
    if (len < kMinLength) return false;
    const double w = w1 + w2;
    if (w == 0.0) return false;
    const double alpha = compliance / (h * h);
    const double c = len - rest_length;
    const double dlambda = (-c - alpha * lambda) / (w + alpha);
    lambda += dlambda;
    const Vector3d n = d / len;
    x1 += w1 * dlambda * n;
    x2 -= w2 * dlambda * n;
    return true;
}

}  // namespace Brova::xpbd
