#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/continuous_contact.h"
#include "engine/constraint_phase.h"
#include "engine/phase.h"

namespace Brova {

// Continuous self-collision, last in the substep (fast mode only; the exact mode keeps its own
// pass): whatever moved the particles, no triangle of the cloths passed through another
// (ContinuousContact), and cloth found crossed at a frame's start is untangled over the next
// frames. The colliders have the last word over what it moved: a body never holds cloth inside.
class ContinuousContactPhase final : public Phase {
public:
    // The constraint phase whose stitches weld the cloths together at their seams.
    explicit ContinuousContactPhase(const ConstraintPhase& constraints)
        : constraints_(constraints) {}

    // Off by default.
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    // In fast mode the bounded contact takes this pass's place: it then does not run.
    void set_superseded(bool on) { superseded_ = on; }
    // Whether cloth found crossed at a frame's start is untangled (on by default): the
    // untangling moves whole pieces of cloth, which a body the cloth is wrapped around may
    // not leave room for.
    void set_untangling(bool on) { contact_.set_untangling(on); }
    bool untangling() const { return contact_.untangling(); }
    // When the untangling looks for crossings next, as a state file keeps it: one restored
    // (a loaded state) takes effect at the next frame, once the cloths' triangles are in place.
    Untangler::Schedule untangling_schedule() const {
        return restored_ ? restored_schedule_ : contact_.untangling_schedule();
    }
    void restore_untangling_schedule(const Untangler::Schedule& schedule) {
        restored_schedule_ = schedule;
        restored_ = true;
    }
    // Particles put back since construction (diagnostics).
    long long reverts() const { return contact_.reverts(); }
    // Edge-triangle pairs of the world's cloths that cross each other now, from a static test
    // of its own (apart from the contact code it judges).
    static long long count_crossings(const World& world, const ParticleStore& store);

    void bind(FrameContext& frame) override;
    void begin_frame(FrameContext& frame) override;
    void describe(const FrameContext& frame, PlanKey& key) const override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    bool run(const Block& block, SubstepContext& substep) override;

private:
    // Hands the contact the cloths' triangles when they changed; whether it has a mesh.
    bool prepare(const FrameContext& frame);
    // The pairs stitches hold at one point: distance constraints of rest length 0.
    void gather_welds(std::vector<std::array<std::int32_t, 2>>& welds) const;
    // Puts particle i where the colliders would when that moves it more than `limit`.
    static void give_to_colliders(SubstepContext& substep, std::int32_t i, double limit);

    const ConstraintPhase& constraints_;
    ContinuousContact contact_;
    bool enabled_ = false;
    bool superseded_ = false;
    bool active_ = false;             // this frame runs it
    bool restored_ = false;           // restored_schedule_ waits for the next active frame
    Untangler::Schedule restored_schedule_;
    std::size_t mesh_signature_ = 0;  // of the triangles contact_ has
    long long links_ = -1;            // the constraint links its welds were found for
};

}  // namespace Brova
