#pragma once

#include "collision/collider.h"

namespace Brova {

// One-sided infinite plane: particles are kept on the normal side.
class PlaneCollider final : public Collider {
public:
    PlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction);
    Shape shape() const override { return Shape::kPlane; }
    void resolve(ParticleSpan particles, double dt, double thickness) override;
    void move(const Vector3d& new_position, const Quaternion& new_rotation) override;
    const Vector3d& get_origin() const { return origin_; }
    const Vector3d& get_normal() const { return normal_; }
    // Direct writes for restoring saved state; they bypass move() and store the normal as given.
    void set_origin(const Vector3d& origin) { origin_ = origin; }
    // Stored unit length, as the constructor stores it; a zero normal stays zero.
    void set_normal(const Vector3d& normal);

private:
    Vector3d origin_;
    Vector3d normal_;
};

}  // namespace Brova
