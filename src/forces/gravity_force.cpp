#include "forces/gravity_force.h"

namespace Brova {

void GravityForce::apply(ParticleSpan particles, double /*h*/, ThreadTeam& team) {
    Particle* data = particles.data();
    const Vector3d g = gravity_;
    team.for_share(static_cast<long long>(particles.size()), [&](long long i) {
        if (data[i].inverse_mass != 0.0) data[i].add_force(g);
    });
}

}  // namespace Brova
