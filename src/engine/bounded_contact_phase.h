#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/bounded_contact.h"
#include "engine/phase.h"

namespace Brova {

// The bounded contact, last in the substep (fast mode only; the exact mode keeps its own
// pass): cloth against cloth answered after the colliders, so that whatever moved the cloth
// in the substep, no triangle passed through another and no collider pushed cloth through
// cloth (BoundedContact). In its place the particle contacts and the continuous pass do not
// run (SubstepPhases::set_bounded_contact).
class BoundedContactPhase final : public Phase {
public:
    // Off by default.
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    void set_untangling(bool on) { contact_.set_untangling(on); }
    bool untangling() const { return contact_.untangling(); }
    // Diagnostics since construction: particles whose motion in a substep was scaled down,
    // candidate searches.
    long long scaled() const { return contact_.scaled(); }
    long long searches() const { return contact_.searches(); }
    // When the untangling looks for crossings next, as a state file keeps it: one restored
    // (a loaded state) takes effect at the next frame, once the cloths' triangles are in place.
    LookSchedule untangling_schedule() const {
        return restored_ ? restored_schedule_ : contact_.untangling_schedule();
    }
    void restore_untangling_schedule(const LookSchedule& schedule) {
        restored_schedule_ = schedule;
        restored_ = true;
    }
    void clear() {
        contact_.clear();
        mesh_signature_ = 0;
    }

    void bind(FrameContext& frame) override;
    void begin_frame(FrameContext& frame) override;
    void describe(const FrameContext& frame, PlanKey& key) const override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    bool run(const Block& block, SubstepContext& substep) override;

private:
    // Hands the contact the cloths' triangles when they changed; whether it has a mesh.
    bool prepare(const FrameContext& frame);

    BoundedContact contact_;
    bool enabled_ = false;
    bool active_ = false;    // this frame runs it
    bool restored_ = false;  // restored_schedule_ waits for the next active frame
    LookSchedule restored_schedule_;
    std::size_t mesh_signature_ = 0;  // of the triangles contact_ has
};

}  // namespace Brova
