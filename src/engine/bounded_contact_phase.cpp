/*
 * Runs cloth-against-cloth contact as a single block of the substep, and only in frames where it
 * is enabled, the fast mode is on and the cloths have triangles to work on. begin_frame settles
 * that once, and describe and plan then follow the same flag, so the plan and its key agree for
 * the whole frame.
 */
#include "engine/bounded_contact_phase.h"

#include "engine/cloth_triangles.h"

namespace Brova {

void BoundedContactPhase::bind(FrameContext& frame) {
    active_ = false;
    // The flag is only raised here, never lowered, so a request made by another phase survives.
    if (enabled_ && frame.modes.fast) frame.record_starts = true;
}

bool BoundedContactPhase::prepare(const FrameContext& frame) {
    // The cloths' triangles again only when something about them changed.
    const World& world = frame.world;
    const std::size_t signature = cloth_mesh_signature(world, frame.store.size());
    // With no particles and no cloths the signature is 0, equal to the initial value, so the mesh
    // test is needed as well.
    if (signature != mesh_signature_ || !contact_.has_mesh()) {
        std::vector<std::array<std::int32_t, 3>> triangles;
        gather_cloth_triangles(world, triangles);
        contact_.set_mesh(triangles, frame.store.rest_positions);
        mesh_signature_ = signature;
    }
    return contact_.has_mesh();
}

void BoundedContactPhase::begin_frame(FrameContext& frame) {
    active_ = enabled_ && frame.modes.fast && prepare(frame);
    if (!active_) return;
    if (restored_) {
        contact_.set_untangling_schedule(restored_schedule_);
        restored_ = false;
    }
    contact_.begin_frame(frame.store.particles, frame.world.get_thickness(), frame.threads);
}

void BoundedContactPhase::describe(const FrameContext&, PlanKey& key) const {
    key.push_back(active_ ? 1 : 0);
}

void BoundedContactPhase::plan(const FrameContext&, StepPlan& plan) {
    if (!active_) return;
    plan.open(Sync::kTeam, false);
    plan.add(0, Block::of(0));
}

bool BoundedContactPhase::run(const Block&, SubstepContext& substep) {
    ParticleStore& store = substep.store;
    contact_.begin_substep(store.starts, store.particles, substep.team, substep.executor);
    contact_.solve(store.particles, store.rest_positions, substep.h, substep.team,
                   substep.executor);
    return false;
}

}  // namespace Brova
