#include "forces/gravity_force.h"

namespace Brova {

void GravityForce::apply(int /*phase*/, ParticleSpan particles, double /*h*/, int part, int parts) {
    Particle* data = particles.data();
    const Vector3d g = gravity_;
    const auto [begin, end] = share_of(static_cast<long long>(particles.size()), part, parts);
    for (long long i = begin; i < end; ++i) {
        // Each particle belongs to one thread's share: a plain add, where add_force pays for
        // three atomic ones.
        Particle& p = data[i];
        if (p.inverse_mass != 0.0) {
            p.force[0] += p.inverse_mass * g.x();
            p.force[1] += p.inverse_mass * g.y();
            p.force[2] += p.inverse_mass * g.z();
        }
    }
}

}  // namespace Brova
