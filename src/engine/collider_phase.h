#pragma once

#include "engine/phase.h"

namespace Brova {

// The world's colliders push every particle out of them, collider after collider, each
// particle on its own (so a share of the particles sees exactly what the whole list would).
// Moving colliders sweep through the frame, placed substep by substep. With continuous contact
// each collider tests the particle's whole path since the substep began instead.
class ColliderPhase final : public Phase {
public:
    // Continuous contact with colliders (off by default): every substep the colliders test
    // each particle's whole path since the substep began, their own motion counted, so a
    // particle that crossed a surface (however thin the collider, at any thickness) ends on
    // the side it came from, and the constraint solve cannot have pulled it through. Particles
    // whose path crossed nothing are resolved exactly as without it.
    void set_continuous_contact(bool on) { continuous_contact_ = on; }
    bool get_continuous_contact() const { return continuous_contact_; }

    void bind(FrameContext& frame) override;
    void begin_frame(FrameContext& frame) override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    void begin_substep(FrameContext& frame, int substep) override;
    bool run(const Block& block, SubstepContext& substep) override;
    void end_frame(FrameContext& frame, bool finished) override;

private:
    bool continuous_contact_ = false;
    bool swept_ = false;  // bound for the frame
    bool begun_ = false;  // the colliders began the running frame
};

}  // namespace Brova
