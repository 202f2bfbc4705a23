#include "engine/substep_phases.h"

namespace Brova {

SubstepPhases::SubstepPhases(ParticleStore& store)
    : constraints(store),
      self_contact(constraints),
      // A substep, in order: the forces accumulate; the particles move (Verlet); the
      // constraints are projected, iteration after iteration (pins, and in the fabric model
      // tethers and stretch limits, after); the colliders push particles out; the cloth is
      // kept off itself at the thickness; last, whatever moved the particles, no triangle has
      // passed through another.
      order_{&forces, &integration, &constraints, &colliders, &self_contact, &continuous} {}

void SubstepPhases::set_fast_mode(bool fast) {
    if (fast != modes_.fast) constraints.invalidate_colouring();
    modes_.fast = fast;
    self_contact.set_fast(fast);
}

void SubstepPhases::clear() {
    constraints.clear();
    self_contact.clear();
}

}  // namespace Brova
