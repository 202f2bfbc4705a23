#include "constraints/pin_constraint.h"

#include "math/xpbd.h"

namespace Brova {

void PinConstraint::solve(ParticleSpan particles, double h) {
    Particle& p = particles[particle_];
    xpbd::project_to_point(p.position, p.inverse_mass, target_, 0.0, compliance_, h, lambda());
}

}  // namespace Brova
