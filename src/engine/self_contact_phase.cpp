#include "engine/self_contact_phase.h"

#include "engine/constraint_phase.h"
#include "engine/world.h"
#include "math/xpbd.h"

namespace Brova {

void SelfContactPhase::bind(FrameContext& frame) {
    // The fast pass solves only the candidates, so leaving pairs out of them leaves them out.
    exclude_rest_ = frame.modes.fabric && frame.modes.fast;
    skipped_ = superseded_ && frame.modes.fast;
}

void SelfContactPhase::begin_frame(FrameContext& frame) {
    if (constraints_.layouts() != layouts_) {
        contact_.set_tiles(constraints_.tiles());
        layouts_ = constraints_.layouts();
    }
    // Candidates leave mesh neighbours out: they were found for the old neighbours.
    if (frame.store.links != links_) {
        contact_.links_changed();
        links_ = frame.store.links;
    }
    // A zero thickness means no self-contact; the hash would need a zero cell size.
    const double thickness = frame.world.get_thickness();
    if (thickness > 0.0 && !skipped_) {
        contact_.begin_frame(frame.store.particles, thickness, frame.threads);
    }
}

void SelfContactPhase::describe(const FrameContext& frame, PlanKey& key) const {
    key.push_back(frame.world.get_thickness() > 0.0 && !skipped_ ? 1 : 0);
}

void SelfContactPhase::plan(const FrameContext& frame, StepPlan& plan) {
    if (!(frame.world.get_thickness() > 0.0) || skipped_) return;
    plan.open(Sync::kTeam, false);
    plan.add(0, Block::of(0));
}

bool SelfContactPhase::run(const Block&, SubstepContext& substep) {
    const double h = substep.h;
    const double thickness = substep.world.get_thickness();
    const double margin = CandidateSearch::margin(thickness);
    const ContactPass pass{h,
                           thickness,
                           compliance_,
                           xpbd::step_compliance(compliance_, h),
                           static_friction_,
                           kinetic_friction_,
                           margin * margin};
    ParticleStore& store = substep.store;
    const ContactScene scene{store.particles, store.rest_positions, store.adjacency};
    contact_.solve(scene, pass, exclude_rest_, substep.team, substep.executor);
    return false;
}

}  // namespace Brova
