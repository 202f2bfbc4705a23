#include "collision/plane_collider.h"

#include <cmath>

namespace Brova {

namespace {
Vector3d normalized_or_given(const Vector3d& normal) {
    const double length2 = normal.squaredNorm();
    return length2 > 0.0 ? Vector3d(normal / std::sqrt(length2)) : normal;
}
}  // namespace

PlaneCollider::PlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction)
    : Collider(friction, origin), origin_(origin), normal_(normalized_or_given(normal)) {}

void PlaneCollider::set_normal(const Vector3d& normal) {
    normal_ = normalized_or_given(normal);
}

void PlaneCollider::resolve(ParticleSpan particles, double dt, double thickness) {
    resolve_particles(particles, dt, [&](const Vector3d& p, Vector3d& pushed, Vector3d& normal) {
        const double d = normal_.dot(p - origin_);
        // One-sided: a particle behind the plane, however deep, comes back to
        // the normal side.
        if (!(d <= thickness)) return false;
        pushed = p + normal_ * (thickness - d);
        normal = normal_;
        return true;
    });
}

void PlaneCollider::move(const Vector3d& new_position, const Quaternion& new_rotation) {
    // The rotation turns the current normal, so repeated moves accumulate it.
    origin_ = new_position;
    normal_ = rotate(new_rotation, normal_);
    Collider::move(new_position, new_rotation);
}

}  // namespace Brova
