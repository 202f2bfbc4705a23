#include "collision/collider.h"

#include <cmath>
#include <limits>

namespace Brova {

namespace {
// Steps shorter than this give no usable velocity; the motion counts as zero.
constexpr double kMinMotionStep = 1e-6;
}  // namespace

Vector3d rotation_vector(const Quaternion& q) {
    const Vector3d v = q.vec();
    double s = v.norm();
    // The plain norm squares its components and can underflow to zero for tiny (or tiny,
    // unnormalised) quaternions; the scaled norm cannot.
    if (s < std::numeric_limits<double>::epsilon()) s = v.stableNorm();
    if (s == 0.0) return Vector3d::Zero();
    const double angle = 2.0 * std::atan2(s, std::abs(q.w()));
    const Vector3d axis = (q.w() < 0.0) ? Vector3d(-v / s) : Vector3d(v / s);
    return axis * angle;
}

ColliderMotion placement_motion(const Vector3d& previous_position,
                                const Quaternion& previous_rotation, const Vector3d& position,
                                const Quaternion& rotation, double dt) {
    ColliderMotion motion;
    if (dt <= kMinMotionStep) return motion;
    motion.linear = (position - previous_position) / dt;
    motion.angular = rotation_vector(rotation * previous_rotation.conjugate()) / dt;
    return motion;
}

void apply_contact_friction(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                            const Vector3d& collider_position, const ColliderMotion& motion,
                            double friction, double dt) {
    const Vector3d r = pushed - collider_position;
    const Vector3d surface_velocity = motion.linear + motion.angular.cross(r);
    const Vector3d relative = (pushed - particle.old_position) - surface_velocity * dt;
    const Vector3d normal_part = normal.dot(relative) * normal;
    const Vector3d tangential_part = relative - normal_part;
    particle.old_position = pushed - (normal_part + (1.0 - friction) * tangential_part);
}

}  // namespace Brova
