#include "collision/collider.h"

#include <algorithm>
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
                            bool moving, double friction, double dt) {
    const Vector3d r = pushed - collider_position;
    const Vector3d surface_velocity = motion.linear + motion.angular.cross(r);
    const Vector3d relative = (pushed - particle.old_position) - surface_velocity * dt;
    const Vector3d normal_part = normal.dot(relative) * normal;
    const Vector3d tangential_part = relative - normal_part;
    Vector3d kept = normal_part + (1.0 - friction) * tangential_part;
    // Without the surface's own displacement the response would push particles against the
    // surface's motion; a still surface skips the add so its results stay exactly as they were.
    if (moving) kept += surface_velocity * dt;
    particle.old_position = pushed - kept;
}

void apply_coulomb_friction(Particle& particle, const Vector3d& before, const Vector3d& pushed,
                            const Vector3d& normal, const Vector3d& surface_step,
                            double static_friction, double kinetic_friction) {
    // `before` may be the particle's own position: read before it moves.
    const double depth = normal.dot(pushed - before);
    particle.position = pushed;
    if (!(depth > 0.0)) return;
    const Vector3d relative = (pushed - particle.old_position) - surface_step;
    const Vector3d slip = relative - normal.dot(relative) * normal;
    const double length = slip.norm();
    if (!(length > 0.0)) return;
    if (length <= static_friction * depth) {
        particle.position -= slip;
        return;
    }
    particle.position -= std::min(1.0, kinetic_friction * depth / length) * slip;
}

void Collider::begin_frame(double frame_length) {
    moving_ = has_pending_move();
    frame_motion_ = ColliderMotion{};
    frame_rotation_ = Vector3d::Zero();
    if (moving_) {
        frame_motion_ = placement_motion(previous_position_, previous_rotation_, position_,
                                         rotation_, frame_length);
        frame_rotation_ = rotation_vector(rotation_ * previous_rotation_.conjugate());
    }
    frame_begun(frame_length);
}

SweepPose Collider::pose_at(double remaining) const {
    SweepPose pose;
    pose.center = position_;
    pose.current_center = position_;
    // The last substep (nothing remaining) and still colliders use the current geometry as is.
    if (!moving_ || !(remaining > 0.0)) return pose;
    pose.identity = false;
    pose.center = position_ - remaining * (position_ - previous_position_);
    const Vector3d back_rotation = -remaining * frame_rotation_;
    const double angle = back_rotation.norm();
    if (angle > 0.0) {
        pose.back = Eigen::AngleAxisd(angle, back_rotation / angle).toRotationMatrix();
    }
    return pose;
}

void Collider::begin_substep(double remaining, double start) {
    sweep_ = pose_at(remaining);
    if (!(start > remaining)) start = remaining;
    start_ = start > remaining ? pose_at(std::min(1.0, start)) : sweep_;
    substep_begun(remaining, std::min(1.0, start));
}

void Collider::end_frame() {
    previous_position_ = position_;
    previous_rotation_ = rotation_;
    moving_ = false;
    frame_motion_ = ColliderMotion{};
    frame_rotation_ = Vector3d::Zero();
    sweep_ = SweepPose{};
    start_ = SweepPose{};
    frame_ended();
}

}  // namespace Brova
