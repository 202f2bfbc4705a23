#pragma once

#include <array>
#include <memory>
#include <vector>

#include "collision/attachment_constraint.h"
#include "constraints/constraint.h"
#include "constraints/constraint_set.h"
#include "constraints/pin_constraint.h"
#include "engine/fabric_support.h"
#include "engine/phase.h"
#include "engine/solve_planner.h"
#include "math/triangle.h"

namespace Brova {

class Collider;

// The XPBD projection of every constraint: the main list (distances, stitches, bendings,
// volumes) coloured into batches of typed rows, then the pins and attachments, a few iterations
// a substep; in the fabric model with its support (FabricSupport: tethers, rigid pins held, the
// frame's deformation damping) and every fabric edge's stretch limit after the iterations.
//
// The builders check every index against the particle store; a constraint added colours the
// list again at the next frame.
class ConstraintPhase final : public Phase {
public:
    explicit ConstraintPhase(ParticleStore& store) : store_(store) {}

    void add_distance_constraint(int p1, int p2, double compliance);
    void add_bending_constraint(int p1, int p2, int p3, int p4, double rest_angle,
                                double compliance);
    double add_volume_constraint(const std::vector<Triangle>& triangles,
                                 const std::vector<Particle>& particles, double compliance);
    void add_stitch(int idA, int idB, double compliance = 0.0);
    // The fabric builders' edges: a compliance from the rest geometry (infinity: the edge has
    // no stiffness of its own and is never projected, a membrane resists its stretch), the
    // fabric's damping time and the largest strain the edge may reach.
    void add_fabric_distance(int p1, int p2, double compliance, double damping, double max_strain);
    // A membrane triangle at the corners' current positions (see MembraneSet), its warp along
    // `warp` projected into its plane; stiffnesses per unit width, N/m. A degenerate triangle
    // adds nothing.
    void add_membrane(const std::array<int, 3>& corners, const Vector3d& warp,
                      double warp_stiffness, double weft_stiffness, double shear_stiffness);
    void add_pin(int particle_id, const Vector3d& target_position, double compliance = 0.0);
    void unpin(int particle_id);
    // Several pins at once, each particle at its target (its current position when `targets`
    // is empty). Throws std::out_of_range for an index and std::invalid_argument for a target
    // count that does not match or a target that is not finite; nothing is added then.
    void add_pins(const std::vector<int>& particle_ids, const std::vector<Vector3d>& targets,
                  double compliance = 0.0);
    void add_attachment(int particle_id, std::shared_ptr<Collider> collider, int target_vertex_id,
                        double compliance = 0.0, double rest_length = 0.0);
    void add_attachment_local(int particle_id, std::shared_ptr<Collider> collider,
                              const Vector3d& local_anchor, double compliance = 0.0,
                              double rest_length = 0.0);
    // Holds each particle to a point of a mesh collider's surface: the triangle of vertices
    // corners[k], at barycentric[k] weights, raised offsets[k] along its normal (see
    // AttachmentConstraint). Throws std::out_of_range for a particle index and
    // std::invalid_argument for lists of different lengths or what the constraint refuses;
    // nothing is added then.
    void add_surface_attachments(const std::vector<int>& particle_ids,
                                 const std::shared_ptr<Collider>& collider,
                                 const std::vector<std::array<int, 3>>& corners,
                                 const std::vector<Vector3d>& barycentric,
                                 const std::vector<double>& offsets, double compliance = 0.0);
    void remove_attachment(int particle_id);

    void set_iterations(int iterations) { iterations_ = iterations; }
    int get_iterations() const { return iterations_; }
    // Extra sweeps over the bending rows alone in each iteration (0 by default): bending
    // converges slowest, and a sweep of it alone costs a fraction of a whole iteration.
    void set_bending_sweeps(int sweeps);
    int get_bending_sweeps() const { return bending_sweeps_; }
    // Attachments to rigid colliders follow the collider through the substeps (off by
    // default: they hold to its placement at the end of the frame). Attachments to a
    // deforming mesh always do.
    void set_swept_attachments(bool on) { swept_attachments_ = on; }
    bool get_swept_attachments() const { return swept_attachments_; }
    // Tethers to pinned and immovable particles in the fabric model (on by default).
    void set_tethers(bool on) { fabric_.set_tethers(on); }
    bool get_tethers() const { return fabric_.tethers_on(); }
    std::size_t tether_count() const { return fabric_.tether_count(); }
    // The colouring is of the other mode's planner (switching modes).
    void invalidate_colouring() { set_.invalidate(); }
    const std::vector<std::unique_ptr<Constraint>>& get_constraints() const {
        return set_.constraints();
    }
    // The tiles of the fast mode's layout, and how many layouts were made (the self-contact
    // pass follows the tiles).
    const ParticleTiles& tiles() const { return planner_->tiles(); }
    int layouts() const { return set_.colour_builds(); }
    void clear();

    void bind(FrameContext& frame) override;
    void begin_frame(FrameContext& frame) override;
    void describe(const FrameContext& frame, PlanKey& key) const override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    bool run(const Block& block, SubstepContext& substep) override;
    void end_frame(FrameContext& frame, bool finished) override;

private:
    void link(int a, int b);
    void append(std::unique_ptr<Constraint> constraint);
    void recolour();
    ConstraintShape shape(const FrameContext& frame) const;
    void solve_tile(std::size_t tile, bool first, Particle* p, double h);

    ParticleStore& store_;
    ConstraintSet set_;
    std::vector<std::unique_ptr<PinConstraint>> pins_;
    std::vector<std::unique_ptr<AttachmentConstraint>> attachments_;
    FabricSupport fabric_;
    std::size_t fabric_particles_ = 0;  // the particle count fabric_ was built for
    ExactPlanner exact_planner_;
    FastPlanner fast_planner_;
    SolvePlanner* planner_ = &exact_planner_;  // bound for the frame
    int iterations_ = 2;
    int bending_sweeps_ = 0;
    bool swept_attachments_ = false;
    bool fabric_model_ = false;  // bound for the frame
    double row_step_ = 0.0;      // substep length the rows' alpha belong to; 0: none yet
};

}  // namespace Brova
