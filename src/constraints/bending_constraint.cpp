#include "constraints/bending_constraint.h"

#include "math/xpbd.h"

namespace Brova {

void BendingConstraint::solve(ParticleSpan particles, double h) {
    Particle* p = particles.data();
    Particle& a = p[p1_];
    Particle& b = p[p2_];
    Particle& c = p[p3_];
    Particle& d = p[p4_];
    xpbd::project_bending(a.position, b.position, c.position, d.position, a.inverse_mass,
                          b.inverse_mass, c.inverse_mass, d.inverse_mass, rest_angle_, compliance_,
                          h, lambda());
}

}  // namespace Brova
