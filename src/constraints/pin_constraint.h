#pragma once

#include "constraints/constraint.h"
#include "math/math_types.h"

namespace Brova {

// Holds one particle at a fixed point in space.
class PinConstraint final : public Constraint {
public:
    PinConstraint(int particle, const Vector3d& target, double compliance)
        : Constraint(compliance), particle_(particle), target_(target) {}
    void solve(ParticleSpan particles, double h) override;
    std::vector<int> particle_ids() const override { return {particle_}; }
    int particle() const { return particle_; }
    const Vector3d& target() const { return target_; }

private:
    int particle_;
    Vector3d target_;
};

}  // namespace Brova
