#pragma once

#include <array>

#include "engine/bounded_contact_phase.h"
#include "engine/collider_phase.h"
#include "engine/constraint_phase.h"
#include "engine/continuous_contact_phase.h"
#include "engine/force_phase.h"
#include "engine/integration_phase.h"
#include "engine/phase.h"
#include "engine/self_contact_phase.h"

namespace Brova {

// The phases of a substep, each with its settings, and the order they run in (ordered()). A
// new part of the substep is a Phase of its own: a member here, and its place in the order.
class SubstepPhases {
public:
    explicit SubstepPhases(ParticleStore& store);
    SubstepPhases(const SubstepPhases&) = delete;
    SubstepPhases& operator=(const SubstepPhases&) = delete;

    ForcePhase forces;
    IntegrationPhase integration;
    ConstraintPhase constraints;
    ColliderPhase colliders;
    SelfContactPhase self_contact;
    ContinuousContactPhase continuous;
    BoundedContactPhase bounded;

    static constexpr std::size_t kCount = 7;
    const std::array<Phase*, kCount>& ordered() const { return order_; }

    // Fast mode (off by default): the constraints are coloured first fit (fewer groups) and,
    // on cloths large enough, solved tile by tile; self-contacts are solved in parallel,
    // colour by colour, from candidate pairs found with a margin, and the self-contact hash
    // table grows with the particle count. Results then differ from the default mode's
    // (another order of work) but are still identical for any thread count. Switching
    // recolours.
    void set_fast_mode(bool fast);
    // The fabric model (off by default): cloth in physical units. The builders give particles
    // their real mass (areal density x area) and turn the material's measured stiffness into
    // per-constraint compliances from the rest geometry; gravity accelerates every particle by
    // g whatever its mass; the integration does not damp velocity (each piece of fabric damps
    // its own deformation once per frame, see DeformationDamping); rigidly pinned particles are
    // held still for the frame; and after the iterations each substep tethers particles to
    // their anchors and limits every fabric edge's stretch. Build cloths after switching: what a
    // builder made keeps the masses and compliances of the model it saw.
    void set_fabric_model(bool fabric) { modes_.fabric = fabric; }
    const Modes& modes() const { return modes_; }
    // The bounded contact (off by default; fast mode only): it answers cloth against cloth
    // last in every substep, in place of the particle contacts and the continuous pass.
    void set_bounded_contact(bool on);
    bool bounded_contact() const { return bounded.enabled(); }
    // Whether cloth found crossed at a frame's start is untangled, by either pass.
    void set_untangling(bool on);
    // Drops what the phases hold of the particles and constraints; settings stay.
    void clear();

private:
    std::array<Phase*, kCount> order_;
    Modes modes_;
};

}  // namespace Brova
