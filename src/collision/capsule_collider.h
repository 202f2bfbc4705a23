#pragma once

#include "collision/collider.h"

namespace Brova {

class CapsuleCollider final : public Collider {
public:
    CapsuleCollider(double radius, const Vector3d& start, const Vector3d& end, double friction);
    Shape shape() const override { return Shape::kCapsule; }
    void resolve(ParticleSpan particles, double dt, double thickness) override;
    void resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                       double thickness) override;
    void move(const Vector3d& new_position, const Quaternion& new_rotation) override;
    double get_radius() const { return radius_; }
    const Vector3d& get_start() const { return start_; }
    const Vector3d& get_end() const { return end_; }
    // Direct writes for restoring saved state; they bypass move().
    void set_radius(double radius) { radius_ = radius; }
    void set_start(const Vector3d& start) { start_ = start; }
    void set_end(const Vector3d& end) { end_ = end; }

private:
    // Whether p (current geometry) lies within thickness of the surface, and if so where it is
    // pushed to and along which unit normal.
    bool touch(const Vector3d& p, double thickness, Vector3d& pushed, Vector3d& normal) const;
    // Signed distance from p to the surface.
    double distance(const Vector3d& p) const;
    double radius_;
    Vector3d start_;
    Vector3d end_;
};

}  // namespace Brova
