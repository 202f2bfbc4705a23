#include "engine/continuous_contact_phase.h"

#include <algorithm>

#include "cloth/cloth.h"
#include "cloth/crossings.h"
#include "collision/collider.h"
#include "constraints/distance_constraint.h"
#include "engine/cloth_triangles.h"
#include "engine/world.h"

namespace Brova {

void ContinuousContactPhase::bind(FrameContext& frame) {
    active_ = false;
    if (enabled_ && !superseded_ && frame.modes.fast) frame.record_starts = true;
}

bool ContinuousContactPhase::prepare(const FrameContext& frame) {
    // The cloths' triangles again only when something about them, or the stitches, changed.
    const World& world = frame.world;
    const std::size_t signature = cloth_mesh_signature(world, frame.store.size());
    if (signature != mesh_signature_ || frame.store.links != links_ || !contact_.has_mesh()) {
        std::vector<std::array<std::int32_t, 3>> triangles;
        gather_cloth_triangles(world, triangles);
        std::vector<std::array<std::int32_t, 2>> welds;
        gather_welds(welds);
        contact_.set_mesh(triangles, frame.store.rest_positions, welds);
        mesh_signature_ = signature;
        links_ = frame.store.links;
    }
    return contact_.has_mesh();
}

void ContinuousContactPhase::gather_welds(std::vector<std::array<std::int32_t, 2>>& welds) const {
    // A seam's stitches pull its two edges onto each other: its particles meet, and their
    // triangles touch along it as neighbours on one cloth do.
    for (const auto& constraint : constraints_.get_constraints()) {
        if (constraint->kind() != Constraint::Kind::kDistance) continue;
        const auto& link = static_cast<const DistanceConstraint&>(*constraint);
        if (link.rest_length() == 0.0) welds.push_back({link.p1(), link.p2()});
    }
}

void ContinuousContactPhase::begin_frame(FrameContext& frame) {
    active_ = enabled_ && !superseded_ && frame.modes.fast && prepare(frame);
    if (!active_) return;
    if (restored_) {
        contact_.set_untangling_schedule(restored_schedule_);
        restored_ = false;
    }
    std::vector<Particle>& particles = frame.store.particles;
    const double thickness = frame.world.get_thickness();
    contact_.begin_frame(particles, thickness, frame.threads);
    // Untangled cloth must not land inside a body: the colliders have the last word.
    for (const std::int32_t i : contact_.untangled()) {
        ParticleSpan one(particles.data() + i, 1);
        for (const auto& collider : frame.world.get_colliders()) {
            collider->resolve(one, frame.h, thickness);
        }
    }
}

void ContinuousContactPhase::describe(const FrameContext&, PlanKey& key) const {
    key.push_back(active_ ? 1 : 0);
}

void ContinuousContactPhase::plan(const FrameContext&, StepPlan& plan) {
    if (!active_) return;
    plan.open(Sync::kTeam, false);
    plan.add(0, Block::of(0));
}

void ContinuousContactPhase::give_to_colliders(SubstepContext& substep, std::int32_t i,
                                               double limit) {
    Particle& particle = substep.store.particles[i];
    Particle moved = particle;
    ParticleSpan one(&moved, 1);
    for (const auto& collider : substep.world.get_colliders()) {
        collider->resolve(one, substep.h, substep.world.get_thickness());
    }
    if ((moved.position - particle.position).squaredNorm() > limit * limit) particle = moved;
}

bool ContinuousContactPhase::run(const Block&, SubstepContext& substep) {
    ParticleStore& store = substep.store;
    const ContactScene scene{store.particles, store.rest_positions, store.adjacency};
    contact_.solve(scene, store.starts.data(), substep.team, substep.executor);
    // A particle put back where the substep began may be where a moving collider has come
    // since: one the colliders would move by more than half the thickness is inside a body,
    // and a body must never hold cloth inside it, so the colliders have the last word there.
    if (contact_.reverted().empty() || substep.world.get_colliders().empty()) return false;
    const double limit = 0.5 * substep.world.get_thickness();
    substep.executor.on_leader(substep.team, [&] {
        for (const std::int32_t i : contact_.reverted()) give_to_colliders(substep, i, limit);
    });
    return false;
}

long long ContinuousContactPhase::count_crossings(const World& world, const ParticleStore& store) {
    std::vector<std::array<std::int32_t, 3>> triangles;
    gather_cloth_triangles(world, triangles);
    const auto n = static_cast<std::int32_t>(store.size());
    // Triangles naming particles this solver does not have are not its cloth's.
    triangles.erase(std::remove_if(triangles.begin(), triangles.end(),
                                   [n](const auto& t) {
                                       return std::any_of(t.begin(), t.end(), [n](std::int32_t i) {
                                           return i < 0 || i >= n;
                                       });
                                   }),
                    triangles.end());
    std::vector<Vector3d> positions(store.size());
    for (std::size_t i = 0; i < store.size(); ++i) positions[i] = store.particles[i].position;
    std::vector<Crossing> found;
    find_crossings(positions.data(), triangles, found);
    return static_cast<long long>(found.size());
}

}  // namespace Brova
