/*
 * Runs the shared XPBD distance projection on two particles.
 */
#include "core/constraints/distance_constraint.h"

#include "core/constraints/xpbd.h"
#include "core/solver.h"

namespace Brova {

void DistanceConstraint::solve(Solver& solver, double h) {
    Particle* p = solver.get_particles().data();
    Particle& a = p[p1_];
    Particle& b = p[p2_];
    // Moves both positions in place and accumulates lambda_; nothing changes when the points
    // coincide.
    xpbd::project_distance(a.position, b.position, a.inverse_mass, b.inverse_mass, rest_length_,
                           compliance_, h, lambda_);
}

}  // namespace Brova
