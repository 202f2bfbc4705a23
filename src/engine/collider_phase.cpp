/*
 * Pushes particles out of the world's colliders, in shares that cover the whole particle list.
 * Each frame opens the colliders' motion, places them substep by substep, resolves the shares and
 * closes the motion again. bind must come before run, because it fixes which of the two resolve
 * paths the frame takes.
 */
#include "engine/collider_phase.h"

#include "collision/collider.h"
#include "engine/world.h"

namespace Brova {

namespace {
constexpr std::int32_t kResolve = 0;  // particles [begin, end)
}  // namespace

void ColliderPhase::bind(FrameContext& frame) {
    // Copied for the frame, so a setting changed midway cannot ask for start positions that were
    // never recorded.
    swept_ = continuous_contact_;
    frame.record_starts = frame.record_starts || swept_;
}

void ColliderPhase::begin_frame(FrameContext& frame) {
    for (const auto& collider : frame.world.get_colliders()) {
        collider->begin_frame(frame.delta_time);
    }
    begun_ = true;
}

void ColliderPhase::plan(const FrameContext& frame, StepPlan& plan) {
    plan.open(Sync::kBarrier, true);
    plan.add_shares(kResolve, 0, static_cast<std::int64_t>(frame.store.size()));
}

void ColliderPhase::begin_substep(FrameContext& frame, int substep) {
    // This substep still has this much of the frame to come.
    const double remaining = static_cast<double>(frame.substeps - 1 - substep) / frame.substeps;
    // With 4 substeps, substep 0 passes remaining 0.75 and start 1, and substep 3 passes 0 and
    // 0.25.
    const double start = static_cast<double>(frame.substeps - substep) / frame.substeps;
    for (const auto& collider : frame.world.get_colliders()) {
        collider->begin_substep(remaining, start);
    }
}

bool ColliderPhase::run(const Block& block, SubstepContext& substep) {
    ParticleSpan mine(substep.store.particles.data() + block.begin,
                      static_cast<std::size_t>(block.end - block.begin));
    const double thickness = substep.world.get_thickness();
    if (swept_) {
        // Offset by the same begin as the particles, so entry k of both belongs to one particle.
        const Vector3d* starts = substep.store.starts.data() + block.begin;
        for (const auto& collider : substep.world.get_colliders()) {
            collider->resolve_swept(mine, starts, substep.h, thickness);
        }
        return false;
    }
    for (const auto& collider : substep.world.get_colliders()) {
        collider->resolve(mine, substep.h, thickness);
    }
    return false;
}

void ColliderPhase::end_frame(FrameContext& frame, bool) {
    // A frame stopped before the colliders began it leaves their pending moves for the next.
    if (!begun_) return;
    begun_ = false;
    for (const auto& collider : frame.world.get_colliders()) collider->end_frame();
}

}  // namespace Brova
