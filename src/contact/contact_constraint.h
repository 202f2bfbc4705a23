#pragma once

#include <cstdint>

#include "constraints/constraint.h"

namespace Brova {

// A transient particle-particle contact with static and kinetic friction; made, solved once
// and dropped by the self-collision pass.
class ContactConstraint final : public Constraint {
public:
    ContactConstraint(int a, int b, double distance, double compliance, double static_friction,
                      double kinetic_friction)
        : Constraint(compliance),
          a_(a),
          b_(b),
          distance_(distance),
          static_friction_(static_friction),
          kinetic_friction_(kinetic_friction) {}
    void solve(ParticleSpan particles, double dt) override;
    // solve() with the step compliance (compliance / dt^2) computed once by the caller.
    void solve_with(ParticleSpan particles, double dt, double step_compliance);
    std::vector<int> particle_ids() const override { return {a_, b_}; }

private:
    std::int32_t a_, b_;
    double distance_;
    double static_friction_;
    double kinetic_friction_;
};

}  // namespace Brova
