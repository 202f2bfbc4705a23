#include "forces/gravity_force.h"

#include "math/parallel.h"

namespace Brova {

void GravityForce::apply(ParticleSpan particles, double /*h*/) {
    const long long n = static_cast<long long>(particles.size());
    Particle* data = particles.data();
    const Vector3d g = gravity_;
#pragma omp parallel for schedule(static) if (n >= kMinParallelItems)
    for (long long i = 0; i < n; ++i) {
        if (data[i].inverse_mass != 0.0) data[i].add_force(g);
    }
}

}  // namespace Brova
