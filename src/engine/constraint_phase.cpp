/*
 * Builds the constraints and projects them in every substep. The builders sort them into three
 * stores: the coloured set of rows, the pins and the attachments. At a frame's start bind picks
 * the planner, then begin_frame colours the rows if needed, refreshes the fabric support and sets
 * the step; only then can plan lay out blocks for run to execute. end_frame undoes what the fabric
 * support held for the frame.
 */
#include "engine/constraint_phase.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "constraints/bending_constraint.h"
#include "constraints/distance_constraint.h"
#include "constraints/stitch_constraint.h"
#include "constraints/volume_constraint.h"

namespace Brova {

namespace {
// Far more than bending needs; a bound keeps a plan's size sane.
constexpr int kMaxBendingSweeps = 64;
}  // namespace

// Records the two particles as neighbours of each other. The lists stay sorted and free of
// duplicates through a binary search, while the link counter goes up on every call, even for a
// pair that is already there.
void ConstraintPhase::link(int a, int b) {
    auto insert_sorted = [](std::vector<int>& list, int value) {
        auto it = std::lower_bound(list.begin(), list.end(), value);
        if (it == list.end() || *it != value) list.insert(it, value);
    };
    insert_sorted(store_.adjacency[a], b);
    insert_sorted(store_.adjacency[b], a);
    ++store_.links;
}

// Common entry to the main list. The fabric support is marked stale because begin_frame builds it
// from this same set.
void ConstraintPhase::append(std::unique_ptr<Constraint> constraint) {
    set_.add(std::move(constraint));
    fabric_.invalidate();
}

void ConstraintPhase::add_distance_constraint(int p1, int p2, double compliance) {
    store_.check_index(p1);
    store_.check_index(p2);
    // The rest length is the distance at the moment of the call, so later movement does not change
    // it: particles at (0,0,0) and (3,4,0) rest at 5.
    const double rest = (store_.particles[p1].position - store_.particles[p2].position).norm();
    append(std::make_unique<DistanceConstraint>(p1, p2, rest, compliance));
    link(p1, p2);
}

void ConstraintPhase::add_bending_constraint(int p1, int p2, int p3, int p4, double rest_angle,
                                             double compliance) {
    // All four indices are checked before anything is appended, so a bad one leaves the list and
    // the adjacency as they were.
    for (int p : {p1, p2, p3, p4}) store_.check_index(p);
    append(std::make_unique<BendingConstraint>(p1, p2, p3, p4, rest_angle, compliance));
    link(p1, p2);
    link(p2, p3);
    link(p1, p4);
    link(p2, p4);
}

void ConstraintPhase::add_fabric_distance(int p1, int p2, double compliance, double damping,
                                          double max_strain) {
    add_distance_constraint(p1, p2, compliance);
    // The cast holds because the call above has just appended a DistanceConstraint at the back;
    // nothing may be added between the two lines.
    auto* d = static_cast<DistanceConstraint*>(set_.constraints().back().get());
    // An infinite compliance switches the projection off, but the row stays in the set with its
    // damping and strain limit.
    d->set_solved(std::isfinite(compliance));
    d->set_damping(damping);
    d->set_max_strain(max_strain);
    d->set_fabric(true);
}

void ConstraintPhase::add_membrane(const std::array<int, 3>& corners, const Vector3d& warp,
                                   double warp_stiffness, double weft_stiffness,
                                   double shear_stiffness) {
    std::array<Vector3d, 3> rest;
    for (int k = 0; k < 3; ++k) {
        store_.check_index(corners[k]);
        rest[k] = store_.particles[corners[k]].position;
    }
    // Membranes go into the set without passing through append, so the colouring has to be
    // invalidated by hand, and only when a triangle was really added.
    if (set_.membranes().add({corners[0], corners[1], corners[2]}, rest, warp, warp_stiffness,
                             weft_stiffness, shear_stiffness)) {
        set_.invalidate_membranes();
    }
}

double ConstraintPhase::add_volume_constraint(const std::vector<Triangle>& triangles,
                                              const std::vector<Particle>& particles,
                                              double compliance) {
    // The triangles must be usable both on the given list (rest volume) and on ours (solve).
    for (const Triangle& t : triangles) {
        for (int id : {t.a, t.b, t.c}) {
            store_.check_index(id);
            // Ids are zero-based, so with 12 given particles id 11 passes and id 12 throws. The
            // whole mesh is checked before the constraint is built.
            if (static_cast<std::size_t>(id) >= particles.size()) {
                throw std::out_of_range("triangle index " + std::to_string(id) +
                                        " out of range for " + std::to_string(particles.size()) +
                                        " given particles");
            }
        }
    }
    auto constraint = std::make_unique<VolumeConstraint>(triangles, particles, compliance);
    // Read before the move below, which leaves the local pointer empty.
    const double rest = constraint->rest_volume();
    append(std::move(constraint));
    return rest;
}

void ConstraintPhase::add_stitch(int idA, int idB, double compliance) {
    store_.check_index(idA);
    store_.check_index(idB);
    append(std::make_unique<StitchConstraint>(idA, idB, compliance));
    link(idA, idB);
}

// Pins stay outside the coloured set, so adding one does not trigger a new colouring. A second pin
// on the same particle is added beside the first, not in its place.
void ConstraintPhase::add_pin(int particle_id, const Vector3d& target_position, double compliance) {
    store_.check_index(particle_id);
    pins_.push_back(std::make_unique<PinConstraint>(particle_id, target_position, compliance));
}

void ConstraintPhase::unpin(int particle_id) {
    // Removes every pin of the particle, however many were added; a particle without pins is left
    // alone.
    pins_.erase(std::remove_if(pins_.begin(), pins_.end(),
                               [&](const auto& pin) { return pin->particle() == particle_id; }),
                pins_.end());
}

void ConstraintPhase::add_pins(const std::vector<int>& particle_ids,
                               const std::vector<Vector3d>& targets, double compliance) {
    // All checks come before the first push, which is what lets a refused call add nothing.
    for (const int id : particle_ids) store_.check_index(id);
    if (!targets.empty() && targets.size() != particle_ids.size()) {
        throw std::invalid_argument(std::to_string(particle_ids.size()) + " particles but " +
                                    std::to_string(targets.size()) + " targets");
    }
    for (const Vector3d& target : targets) {
        if (!target.allFinite()) throw std::invalid_argument("pin targets must be finite");
    }
    // The finite test is needed for NaN too, since NaN < 0.0 is false and would slip past the
    // second test.
    if (!std::isfinite(compliance) || compliance < 0.0) {
        throw std::invalid_argument("compliance must be a finite number >= 0");
    }
    pins_.reserve(pins_.size() + particle_ids.size());
    for (std::size_t k = 0; k < particle_ids.size(); ++k) {
        const int id = particle_ids[k];
        // Without targets, each particle is pinned where it is now, read from the store at this
        // moment.
        const Vector3d target = targets.empty() ? store_.particles[id].position : targets[k];
        pins_.push_back(std::make_unique<PinConstraint>(id, target, compliance));
    }
}

void ConstraintPhase::add_attachment(int particle_id, std::shared_ptr<Collider> collider,
                                     int target_vertex_id, double compliance, double rest_length) {
    store_.check_index(particle_id);
    attachments_.push_back(std::make_unique<AttachmentConstraint>(
        particle_id, std::move(collider), target_vertex_id, compliance, rest_length));
}

void ConstraintPhase::add_attachment_local(int particle_id, std::shared_ptr<Collider> collider,
                                           const Vector3d& local_anchor, double compliance,
                                           double rest_length) {
    store_.check_index(particle_id);
    attachments_.push_back(std::make_unique<AttachmentConstraint>(
        particle_id, std::move(collider), local_anchor, compliance, rest_length));
}

void ConstraintPhase::add_surface_attachments(const std::vector<int>& particle_ids,
                                              const std::shared_ptr<Collider>& collider,
                                              const std::vector<std::array<int, 3>>& corners,
                                              const std::vector<Vector3d>& barycentric,
                                              const std::vector<double>& offsets,
                                              double compliance) {
    const std::size_t n = particle_ids.size();
    if (corners.size() != n || barycentric.size() != n || offsets.size() != n) {
        throw std::invalid_argument(
            "surface attachments need as many triangles, weights and "
            "offsets as particles");
    }
    if (!std::isfinite(compliance) || compliance < 0.0) {
        throw std::invalid_argument("compliance must be a finite number >= 0");
    }
    // Built in a separate list because an index check or a constructor may throw partway. If the
    // third of five is refused, the two already made are destroyed and attachments_ is unchanged.
    std::vector<std::unique_ptr<AttachmentConstraint>> made;
    made.reserve(n);
    // Room is reserved up front so that the final moves need no allocation and cannot fail
    // halfway.
    attachments_.reserve(attachments_.size() + n);
    for (std::size_t k = 0; k < n; ++k) {
        store_.check_index(particle_ids[k]);
        made.push_back(std::make_unique<AttachmentConstraint>(
            particle_ids[k], collider, corners[k], barycentric[k], offsets[k], compliance));
    }
    for (auto& attachment : made) attachments_.push_back(std::move(attachment));
}

void ConstraintPhase::remove_attachment(int particle_id) {
    attachments_.erase(
        std::remove_if(attachments_.begin(), attachments_.end(),
                       [&](const auto& a) { return a->get_particle_id() == particle_id; }),
        attachments_.end());
}

void ConstraintPhase::clear() {
    set_.clear();
    pins_.clear();
    attachments_.clear();
    fabric_.clear();
    // The planners' layouts describe the batches just dropped.
    exact_planner_.layout(set_, 0);
    // Both planners are reset, not just the bound one, since either may hold a layout from an
    // earlier mode.
    fast_planner_.layout(set_, 0);
}

void ConstraintPhase::bind(FrameContext& frame) {
    // The choice holds for the frame: colouring, layout, plan and tile lookups all go through this
    // pointer, so they must come after bind.
    planner_ = frame.modes.fast ? static_cast<SolvePlanner*>(&fast_planner_) : &exact_planner_;
    fabric_model_ = frame.modes.fabric;
}

// Colours the rows the way the bound planner wants, then lets it lay out the new batches; the
// layout reads the batches, so the order matters.
void ConstraintPhase::recolour() {
    set_.colour(planner_->greedy_colouring());
    planner_->layout(set_, store_.size());
    // Zero matches no real substep length, which forces begin_frame to set the step on the rows
    // again.
    row_step_ = 0.0;
}

void ConstraintPhase::begin_frame(FrameContext& frame) {
    // An empty set is skipped, so it neither counts as a new layout nor sets relaid.
    if (!set_.coloured() && !set_.empty()) {
        recolour();
        frame.relaid = true;
    }
    // The support was built for a certain particle count; particles added without any constraint
    // would otherwise go unnoticed.
    if (store_.size() != fabric_particles_) {
        fabric_.invalidate();
        fabric_particles_ = store_.size();
    }
    if (fabric_model_) {
        fabric_.refresh(store_.particles, set_, pins_, attachments_, store_.rest_positions);
        // Holding follows the refresh and lasts until end_frame releases it.
        fabric_.hold(store_.particles, pins_);
    }
    // The rows depend on the substep length, so they are updated only when it differs from the
    // last one or after a recolour. This must stay below the recolour above, which clears
    // row_step_.
    if (frame.h != row_step_) {
        set_.set_step(frame.h);
        row_step_ = frame.h;
    }
    for (auto& attachment : attachments_) attachment->set_swept(swept_attachments_);
}

void ConstraintPhase::set_bending_sweeps(int sweeps) {
    // 0 and 64 are both accepted; 65 throws and keeps the previous setting.
    if (sweeps < 0 || sweeps > kMaxBendingSweeps) {
        throw std::invalid_argument("bending sweeps must be 0 to " +
                                    std::to_string(kMaxBendingSweeps) + ", got " +
                                    std::to_string(sweeps));
    }
    bending_sweeps_ = sweeps;
}

ConstraintShape ConstraintPhase::shape(const FrameContext& frame) const {
    ConstraintShape shape;
    shape.iterations = iterations_;
    shape.bending_sweeps = bending_sweeps_;
    shape.particles = frame.store.size();
    shape.pins = !pins_.empty() || !attachments_.empty();
    // Stretch limits are planned only when the fabric model is on and the set has fabric rows to
    // limit.
    shape.limits = fabric_model_ && set_.fabric_rows();
    return shape;
}

void ConstraintPhase::describe(const FrameContext& frame, PlanKey& key) const {
    const ConstraintShape s = shape(frame);
    // The colouring count is part of the key so that a recolour changes it even when all the
    // settings stay the same; block ranges refer to the batches of one particular colouring.
    key.insert(key.end(), {s.iterations, s.pins ? 1 : 0, s.limits ? 1 : 0, set_.colour_builds(),
                           frame.modes.fast ? 1 : 0, s.bending_sweeps});
}

void ConstraintPhase::plan(const FrameContext& frame, StepPlan& plan) {
    planner_->plan(shape(frame), set_, plan);
}

// Solves one tile's rows batch after batch, distances before bendings within each. The planner's
// tables hold running offsets, so neighbouring entries bound a tile: with offsets 0, 8, 20, tile 1
// runs from 8 to 20. Each table therefore needs one entry more than there are tiles.
void ConstraintPhase::solve_tile(std::size_t tile, bool first, Particle* p, double h) {
    for (std::size_t b = 0; b < set_.batches().size(); ++b) {
        const std::int32_t* d = planner_->tile_distances(b);
        const std::int32_t* q = planner_->tile_bendings(b);
        set_.solve_distances(b, d[tile], d[tile + 1], p, first);
        set_.solve_bendings(b, q[tile], q[tile + 1], p, h, first, fabric_model_);
    }
}

bool ConstraintPhase::run(const Block& block, SubstepContext& substep) {
    Particle* p = substep.store.particles.data();
    // The meaning of a block's fields depends on its task: group is the batch for row tasks, while
    // begin is a row, a tile number or a tether part.
    const auto g = static_cast<std::size_t>(block.group);
    const double h = substep.h;
    switch (block.task) {
        case kResetMultipliers:
            // With no iteration at all the rows' multipliers are reset here, so a frame still
            // ends with the substep's multipliers.
            set_.reset_multipliers(iterations_ == 0);
            for (auto& pin : pins_) pin->reset_lambda();
            for (auto& attachment : attachments_) attachment->reset_lambda();
            break;
        case kSerial:
            set_.solve_serial(ParticleSpan(substep.store.particles), h);
            break;
        case kDistances:
        case kDistancesFirst:
            // The First variants share the code of their plain twins and differ only in the flag
            // passed on.
            set_.solve_distances(g, block.begin, block.end, p, block.task == kDistancesFirst);
            break;
        case kBendings:
        case kBendingsFirst:
            set_.solve_bendings(g, block.begin, block.end, p, h, block.task == kBendingsFirst,
                                fabric_model_);
            break;
        case kTile:
        case kTileFirst:
            solve_tile(static_cast<std::size_t>(block.begin), block.task == kTileFirst, p, h);
            break;
        // Goes through both whole lists in order and ignores the block's range, so splitting this
        // task into several blocks would solve each pin more than once. Attachments come last and
        // have the final word on a particle that also has a pin.
        case kPins: {
            ParticleSpan particles(substep.store.particles);
            for (auto& pin : pins_) pin->solve(particles, h);
            for (auto& attachment : attachments_) attachment->solve(particles, h);
            break;
        }
        case kTethers:
            // Here begin is the number of the part to project, out of substep.parts.
            fabric_.tethers().project(p, static_cast<int>(block.begin), substep.parts);
            break;
        case kMembranes:
        case kMembranesFirst:
            set_.solve_membranes(g, block.begin, block.end, p, block.task == kMembranesFirst);
            break;
        case kStretchLimit:
            set_.limit_stretch(g, block.begin, block.end, p);
            break;
        default:
            break;
    }
    return false;
}

void ConstraintPhase::end_frame(FrameContext& frame, bool finished) {
    // Damping applies only to a completed frame and runs before the release, while the pinned
    // particles are still held.
    if (finished && fabric_model_) fabric_.damp(store_.particles, frame.delta_time);
    // Pinned particles get their masses back however the frame ends.
    fabric_.release(store_.particles);
}

}  // namespace Brova
