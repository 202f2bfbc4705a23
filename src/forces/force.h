#pragma once

#include "math/particle.h"
#include "parallel/thread_pool.h"

namespace Brova {

// An external force applied once per substep, before integration. Forces only add to
// the particles' accumulators (through Particle::add_force).
class Force {
public:
    virtual ~Force() = default;
    // A force is applied in phases, the work of each phase split in `parts` parts; every part
    // of a phase is done before any part of the next one begins, and any split gives the same
    // result. Part 0 is the one that runs first when a single thread does them all.
    virtual int phases() const { return 1; }
    virtual void apply(int phase, ParticleSpan particles, double h, int part, int parts) = 0;
    // Throws when the force cannot be applied to this solver (for example it names particles
    // the solver does not have). Called before a frame changes anything.
    virtual void validate(std::size_t /*particle_count*/) const {}
    // A field that gives every particle the same acceleration whatever its mass (gravity)
    // returns it here; the fabric model then applies it as an acceleration. nullptr otherwise.
    virtual const Vector3d* uniform_acceleration() const { return nullptr; }
};

}  // namespace Brova
