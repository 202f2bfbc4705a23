#include "engine/substep_phases.h"

namespace Brova {

SubstepPhases::SubstepPhases(ParticleStore& store)
    : constraints(store),
      self_contact(constraints),
      continuous(constraints),
      // A substep, in order: the forces accumulate; the particles move (Verlet); the
      // constraints are projected, iteration after iteration (pins, and in the fabric model
      // tethers and stretch limits, after); the colliders push particles out; the cloth is
      // kept off itself at the thickness; last, whatever moved the particles, no triangle has
      // passed through another (the continuous pass, or the bounded contact in its and the
      // particle contacts' place).
      order_{&forces,       &integration, &constraints, &colliders,
             &self_contact, &continuous,  &bounded} {}

void SubstepPhases::set_bounded_contact(bool on) {
    bounded.set_enabled(on);
    self_contact.set_superseded(on);
    continuous.set_superseded(on);
}

void SubstepPhases::set_untangling(bool on) {
    continuous.set_untangling(on);
    bounded.set_untangling(on);
}

void SubstepPhases::set_fast_mode(bool fast) {
    if (fast != modes_.fast) constraints.invalidate_colouring();
    modes_.fast = fast;
    self_contact.set_fast(fast);
}

void SubstepPhases::clear() {
    constraints.clear();
    self_contact.clear();
    bounded.clear();
}

}  // namespace Brova
