/*
 * Pulls two particles together through the shared distance projection.
 */
#include "core/constraints/stitch_constraint.h"

#include "core/constraints/xpbd.h"
#include "core/solver.h"

namespace Brova {

void StitchConstraint::solve(Solver& solver, double h) {
    Particle* p = solver.get_particles().data();
    Particle& a = p[p1_];
    Particle& b = p[p2_];
    // Rest length 0 makes the whole gap the error; gaps under 1e-6 are skipped.
    xpbd::project_distance(a.position, b.position, a.inverse_mass, b.inverse_mass, 0.0, compliance_,
                           h, lambda_);
}

}  // namespace Brova
