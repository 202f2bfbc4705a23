#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace Brova {

using Vector3d = Eigen::Vector3d;
using Quaternion = Eigen::Quaterniond;

// Rotates v by q without normalising q: v + w*t + q_v x t with t = 2 (q_v x v).
// Callers pass unit quaternions; a non-unit one scales as well as turns, by design.
inline Vector3d rotate(const Quaternion& q, const Vector3d& v) {
    const Vector3d qv(q.x(), q.y(), q.z());
    const Vector3d t = 2.0 * qv.cross(v);
    return v + q.w() * t + qv.cross(t);
}

inline Quaternion identity_rotation() {
    return Quaternion(1.0, 0.0, 0.0, 0.0);
}

}  // namespace Brova
