#include "constraints/distance_constraint.h"

#include "math/xpbd.h"

namespace Brova {

void DistanceConstraint::solve(ParticleSpan particles, double h) {
    Particle* p = particles.data();
    Particle& a = p[p1_];
    Particle& b = p[p2_];
    xpbd::project_distance(a.position, b.position, a.inverse_mass, b.inverse_mass, rest_length_,
                           compliance_, h, lambda());
}

}  // namespace Brova
