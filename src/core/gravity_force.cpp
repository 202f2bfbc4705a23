/*
 * Adds one constant vector to the movable particles' accumulated force, in parallel for long
 * lists.
 */
#include "core/gravity_force.h"

#include "core/parallel.h"
#include "core/solver.h"

namespace Brova {

void GravityForce::apply(Solver& solver, double /*h*/) {
    std::vector<Particle>& particles = solver.get_particles();
    const long long n = static_cast<long long>(particles.size());
    Particle* data = particles.data();
    const Vector3d g = gravity_;
#pragma omp parallel for schedule(static) if (n >= kMinParallelItems)
    for (long long i = 0; i < n; ++i) {
        // With inverse mass 0 the added term would be zero, so the atomic adds are skipped.
        if (data[i].inverse_mass != 0.0) data[i].add_force(g);
    }
}

}  // namespace Brova
