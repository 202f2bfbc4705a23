#include "collision/capsule_collider.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {
// Below this squared axis length the capsule is treated as a sphere around its start.
constexpr double kMinAxisLength2 = 1e-6;
// A particle this close to the axis has no direction to be pushed in; it is left alone.
constexpr double kMinAxisDistance2 = 1e-9;
}  // namespace

CapsuleCollider::CapsuleCollider(double radius, const Vector3d& start, const Vector3d& end,
                                 double friction)
    : Collider(friction, (start + end) / 2.0), radius_(radius), start_(start), end_(end) {}

bool CapsuleCollider::touch(const Vector3d& p, double thickness, Vector3d& pushed,
                            Vector3d& normal) const {
    const double reach = thickness + radius_;
    const double reach2 = reach * reach;
    const Vector3d axis = end_ - start_;
    const double axis_length2 = axis.squaredNorm();
    double t = 0.0;
    if (axis_length2 > kMinAxisLength2) {
        t = std::clamp((p - start_).dot(axis) / axis_length2, 0.0, 1.0);
    }
    const Vector3d closest = start_ + t * axis;
    const Vector3d diff = p - closest;
    const double dist2 = diff.squaredNorm();
    if (!(dist2 < reach2 && dist2 > kMinAxisDistance2)) return false;
    normal = diff / std::sqrt(dist2);
    pushed = closest + normal * reach;
    return true;
}

double CapsuleCollider::distance(const Vector3d& p) const {
    const Vector3d axis = end_ - start_;
    const double axis_length2 = axis.squaredNorm();
    double t = 0.0;
    if (axis_length2 > kMinAxisLength2) {
        t = std::clamp((p - start_).dot(axis) / axis_length2, 0.0, 1.0);
    }
    return (p - (start_ + t * axis)).norm() - radius_;
}

void CapsuleCollider::resolve(ParticleSpan particles, double dt, double thickness) {
    resolve_particles(particles, dt, [&](const Vector3d& p, Vector3d& pushed, Vector3d& normal) {
        return touch(p, thickness, pushed, normal);
    });
}

void CapsuleCollider::resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                                    double thickness) {
    resolve_solid_swept(
        particles, starts, dt, thickness, [&](const Vector3d& p) { return distance(p); },
        [&](const Vector3d& p, double reach, Vector3d& pushed, Vector3d& normal) {
            return touch(p, reach, pushed, normal);
        });
}

void CapsuleCollider::move(const Vector3d& new_position, const Quaternion& new_rotation) {
    // The rotation turns the current segment about the current centre, so repeated moves
    // accumulate it.
    start_ = new_position + rotate(new_rotation, start_ - position_);
    end_ = new_position + rotate(new_rotation, end_ - position_);
    Collider::move(new_position, new_rotation);
}

}  // namespace Brova
