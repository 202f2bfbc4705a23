#include "collision/sphere_collider.h"

namespace Brova {

namespace {
// Closer to the centre than this there is no usable direction; the particle leaves upwards.
constexpr double kMinCenterDistance = 1e-6;
}  // namespace

SphereCollider::SphereCollider(const Vector3d& center, double radius, double friction)
    : Collider(friction, center), center_(center), radius_(radius) {}

bool SphereCollider::touch(const Vector3d& p, double thickness, Vector3d& pushed,
                           Vector3d& normal) const {
    const double reach = thickness + radius_;
    const Vector3d diff = p - center_;
    const double dist = diff.norm();
    const bool at_center = !(dist > kMinCenterDistance);
    if (!at_center && !(dist <= reach)) return false;
    normal = at_center ? Vector3d(0.0, 1.0, 0.0) : Vector3d(diff / dist);
    pushed = center_ + normal * reach;
    return true;
}

double SphereCollider::distance(const Vector3d& p) const {
    return (p - center_).norm() - radius_;
}

void SphereCollider::resolve(ParticleSpan particles, double dt, double thickness) {
    resolve_particles(particles, dt, [&](const Vector3d& p, Vector3d& pushed, Vector3d& normal) {
        return touch(p, thickness, pushed, normal);
    });
}

void SphereCollider::resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                                   double thickness) {
    resolve_solid_swept(
        particles, starts, dt, thickness, [&](const Vector3d& p) { return distance(p); },
        [&](const Vector3d& p, double reach, Vector3d& pushed, Vector3d& normal) {
            return touch(p, reach, pushed, normal);
        });
}

void SphereCollider::move(const Vector3d& new_position, const Quaternion& new_rotation) {
    Collider::move(new_position, new_rotation);
    center_ = new_position;
}

}  // namespace Brova
