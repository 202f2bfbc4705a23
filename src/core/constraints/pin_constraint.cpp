#include "core/constraints/pin_constraint.h"

#include "core/solver.h"

namespace Brova {

namespace {
// A rigid pin on an immovable particle has nothing to solve for.
constexpr double kMinDenominator = 1e-12;
constexpr double kMinLength = 1e-6;
}  // namespace

void PinConstraint::solve(Solver& solver, double h) {
    Particle& p = solver.get_particles()[particle_];
    const Vector3d d = p.position - target_;
    const double c = d.norm();
    if (c < kMinLength) return;
    const double alpha = compliance_ / (h * h);
    const double s = alpha + p.inverse_mass;
    if (s < kMinDenominator) return;
    const double dlambda = (-c - alpha * lambda_) / s;
    lambda_ += dlambda;
    p.position += p.inverse_mass * dlambda * (d / c);
}

}  // namespace Brova
