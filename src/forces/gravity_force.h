#pragma once

#include "forces/force.h"
#include "math/math_types.h"

namespace Brova {

// Uniform gravity, handed to add_force of every movable particle (so it is scaled by the
// particle's inverse mass, as every force is).
class GravityForce final : public Force {
public:
    explicit GravityForce(const Vector3d& gravity) : gravity_(gravity) {}
    void apply(int phase, ParticleSpan particles, double h, int part, int parts) override;
    const Vector3d& get_gravity() const { return gravity_; }
    void set_gravity(const Vector3d& gravity) { gravity_ = gravity; }
    const Vector3d* uniform_acceleration() const override { return &gravity_; }

private:
    Vector3d gravity_;
};

}  // namespace Brova
