#pragma once

#include "collision/collider.h"

namespace Brova {

class SphereCollider final : public Collider {
public:
    SphereCollider(const Vector3d& center, double radius, double friction);
    Shape shape() const override { return Shape::kSphere; }
    void resolve(ParticleSpan particles, double dt, double thickness) override;
    void resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                       double thickness) override;
    void move(const Vector3d& new_position, const Quaternion& new_rotation) override;
    const Vector3d& get_center() const { return center_; }
    double get_radius() const { return radius_; }
    // Direct writes for restoring saved state; they bypass move().
    void set_center(const Vector3d& center) { center_ = center; }
    void set_radius(double radius) { radius_ = radius; }

private:
    // Whether p (current geometry) lies within thickness of the surface, and if so where it is
    // pushed to and along which unit normal.
    bool touch(const Vector3d& p, double thickness, Vector3d& pushed, Vector3d& normal) const;
    // Signed distance from p to the surface.
    double distance(const Vector3d& p) const;
    Vector3d center_;
    double radius_;
};

}  // namespace Brova
