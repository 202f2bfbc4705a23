#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "collision/attachment_constraint.h"
#include "constraints/constraint.h"
#include "constraints/constraint_set.h"
#include "constraints/pin_constraint.h"
#include "contact/continuous_contact.h"
#include "contact/self_contact.h"
#include "engine/fabric_support.h"
#include "engine/solve_planner.h"
#include "engine/thread_chooser.h"
#include "math/math_types.h"
#include "math/particle.h"
#include "math/triangle.h"
#include "parallel/step_plan.h"

namespace Brova {

class World;
class Collider;

// Thrown by Solver::update when Solver::interrupt stopped the frame between two substeps.
class UpdateInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns every particle and constraint and advances them one frame at a time: substeps of
// forces, damped Verlet integration and XPBD projection, then collisions. A frame's work is
// planned (SolvePlanner: the exact or the fast mode) into a StepPlan that the Executor runs on
// the pool's threads; self-contact is its own piece (SelfContact).
class Solver {
public:
    Solver();
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // Throws std::invalid_argument for a step or world thickness that is not usable;
    // nothing changes in that case.
    void update(World& world, double delta_time);
    // Asks a running update() to stop before its next substep; it then throws
    // UpdateInterrupted, leaving the frame unfinished (positions part-way, the clock and the
    // frame counter as they were). Lock-free, so a signal handler or another thread may call
    // it; a request no update has taken yet waits for the next one unless cleared.
    void interrupt() noexcept { interrupt_requested_.store(true, std::memory_order_relaxed); }
    void clear_interrupt() noexcept {
        interrupt_requested_.store(false, std::memory_order_relaxed);
    }
    // Interrupts, as interrupt() does, every update still running `seconds` from now (a time
    // limit that holds inside a frame); cancel_interrupt_after() drops the limit.
    void interrupt_after(double seconds);
    void cancel_interrupt_after() { has_deadline_ = false; }
    void clear();
    void soft_reset();

    int add_particle(const Particle& particle);
    std::vector<Particle>& get_particles() { return particles_; }
    const std::vector<Particle>& get_particles() const { return particles_; }
    std::size_t particle_count() const { return particles_.size(); }
    // Mass accumulation used by the cloth builders: immovable particles stay immovable.
    void add_mass(int index, double mass);

    void add_distance_constraint(int p1, int p2, double compliance);
    void add_bending_constraint(int p1, int p2, int p3, int p4, double rest_angle,
                                double compliance);
    double add_volume_constraint(const std::vector<Triangle>& triangles,
                                 const std::vector<Particle>& particles, double compliance);
    void add_stitch(int idA, int idB, double compliance = 0.0);
    void add_pin(int particle_id, const Vector3d& target_position, double compliance = 0.0);
    void unpin(int particle_id);
    void add_attachment(int particle_id, std::shared_ptr<Collider> collider, int target_vertex_id,
                        double compliance = 0.0, double rest_length = 0.0);
    void add_attachment_local(int particle_id, std::shared_ptr<Collider> collider,
                              const Vector3d& local_anchor, double compliance = 0.0,
                              double rest_length = 0.0);
    void remove_attachment(int particle_id);
    // Several pins at once, each particle at its target (its current position when `targets`
    // is empty). Throws std::out_of_range for an index and std::invalid_argument for a target
    // count that does not match or a target that is not finite; nothing is added then.
    void add_pins(const std::vector<int>& particle_ids, const std::vector<Vector3d>& targets,
                  double compliance = 0.0);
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
    // Continuous contact with colliders (off by default): every substep the colliders test
    // each particle's whole path since the substep began, their own motion counted, so a
    // particle that crossed a surface (however thin the collider, at any thickness) ends on
    // the side it came from, and the constraint solve cannot have pulled it through. Particles
    // whose path crossed nothing are resolved exactly as without it.
    void set_continuous_contact(bool on) { continuous_contact_ = on; }
    bool get_continuous_contact() const { return continuous_contact_; }
    // Attachments to rigid colliders follow the collider through the substeps (off by
    // default: they hold to its placement at the end of the frame). Attachments to a
    // deforming mesh always do.
    void set_swept_attachments(bool on) { swept_attachments_ = on; }
    bool get_swept_attachments() const { return swept_attachments_; }

    void set_substeps(int substeps) { substeps_ = substeps; }
    int get_substeps() const { return substeps_; }
    void set_iterations(int iterations) { iterations_ = iterations; }
    int get_iterations() const { return iterations_; }
    void set_collision_compliance(double compliance) { collision_compliance_ = compliance; }
    // Opt-in refresh of the self-contact candidates within a frame: the hash is rebuilt before
    // a substep's self-contact pass once any particle has moved farther than fraction x the
    // world thickness since the last build. 0 (the default) keeps one build per frame; a tiny
    // fraction rebuilds every substep. Throws std::invalid_argument for a negative or non-finite
    // fraction; nothing changes then.
    void set_self_contact_refresh(double fraction) { contact_.set_refresh(fraction); }
    double get_self_contact_refresh() const { return contact_.refresh(); }
    // Hash builds since construction (diagnostics, benchmarks).
    long long get_hash_builds() const { return contact_.hash_builds(); }
    double get_collision_compliance() const { return collision_compliance_; }
    // Threads a frame may use: 0 (the default) lets the engine choose each frame (at most the
    // CPUs other processes leave idle and OMP_NUM_THREADS when set, one for small scenes, and
    // one thread rather than a team that has been running its frames slower);
    // n > 0 asks for n, capped at the engine's pool. Results are identical for any count.
    // Throws std::invalid_argument for a negative count; nothing changes then.
    void set_thread_count(int threads);
    int get_thread_count() const { return thread_count_; }
    // Fast mode (off by default): the constraints are coloured first fit (fewer groups) and,
    // on cloths large enough, solved tile by tile; self-contacts are solved in parallel,
    // colour by colour, from candidate pairs found with a margin, and the self-contact hash
    // table grows with the particle count. Results then differ from the default mode's
    // (another order of work) but are still identical for any thread count. Switching
    // recolours.
    void set_fast_mode(bool fast) {
        if (fast != fast_mode_) constraints_.invalidate();
        fast_mode_ = fast;
        contact_.set_fast(fast);
    }
    bool get_fast_mode() const { return fast_mode_; }
    // Continuous self-collision (off by default; fast mode only, the exact mode keeps its own
    // pass): no triangle of the cloths passes through another within a substep, and cloth
    // found crossed at the start of a frame is untangled over the next frames (see
    // ContinuousContact for what the guarantee covers).
    void set_continuous_self_collision(bool on) { continuous_on_ = on; }
    // Whether cloth found crossed at a frame's start is untangled (on by default): the
    // untangling moves whole pieces of cloth, which a body the cloth is wrapped around may
    // not leave room for.
    void set_self_untangling(bool on) { continuous_.set_untangling(on); }
    bool get_self_untangling() const { return continuous_.untangling(); }
    bool get_continuous_self_collision() const { return continuous_on_; }
    // Edge-triangle pairs of the world's cloths that cross each other now, from a static test
    // of its own (apart from the contact code it judges).
    long long count_crossings(const World& world) const;
    // Particles the continuous collision has put back since construction (diagnostics).
    long long get_self_collision_reverts() const { return continuous_.reverts(); }
    // The fabric model (off by default): cloth in physical units. The builders give particles
    // their real mass (areal density x area) and turn the material's measured stiffness into
    // per-constraint compliances from the rest geometry; gravity accelerates every particle by
    // g whatever its mass; the integration does not damp velocity (each piece of fabric damps
    // its own deformation once per frame, see DeformationDamping); rigidly pinned particles are
    // held still for the frame; and after the iterations each substep tethers particles to
    // their anchors and limits every fabric edge's stretch. Build cloths after switching: what a
    // builder made keeps the masses and compliances of the model it saw.
    void set_fabric_model(bool fabric) { fabric_model_ = fabric; }
    bool get_fabric_model() const { return fabric_model_; }
    // Tethers to pinned and immovable particles in the fabric model (on by default).
    void set_tethers(bool on) { fabric_.set_tethers(on); }
    bool get_tethers() const { return fabric_.tethers_on(); }
    // Tethers currently held (diagnostics, tests).
    std::size_t tether_count() const { return fabric_.tether_count(); }
    // The fabric builders' edges: a compliance from the rest geometry, the fabric's damping time
    // and the largest strain the edge may reach.
    void add_fabric_distance(int p1, int p2, double compliance, double damping, double max_strain);
    // Threads the last frame ran on (diagnostics, benchmarks).
    int get_frame_threads() const { return frame_threads_; }
    double get_time() const { return time_; }
    void set_time(double time) { time_ = time; }
    int get_frame() const { return frame_; }
    void set_frame(int frame) { frame_ = frame; }

    const std::vector<std::unique_ptr<Constraint>>& get_constraints() const {
        return constraints_.constraints();
    }
    const std::vector<std::unique_ptr<PinConstraint>>& get_pins() const { return pins_; }
    const std::vector<std::unique_ptr<AttachmentConstraint>>& get_attachments() const {
        return attachments_;
    }
    const std::vector<std::vector<int>>& get_adjacency() const { return adjacency_; }
    const std::vector<Vector3d>& get_rest_positions() const { return rest_positions_; }
    const std::vector<std::vector<int>>& get_color_groups() const {
        return constraints_.colour_groups();
    }
    bool is_coloring_valid() const { return constraints_.coloured(); }
    // Number of times the color groups were rebuilt since construction (diagnostics, tests).
    int get_coloring_builds() const { return constraints_.colour_builds(); }

    // Throws std::out_of_range ("particle index 12 out of range for 10 particles").
    void check_particle_index(long long index) const;

    // Array views handed out over the particle storage (Python's NumPy views) register here
    // while they live. Growing or emptying the storage would move it under them, so every
    // operation that adds or removes particles first calls check_resizable, which throws
    // std::runtime_error while any view is alive.
    void acquire_view() { ++live_views_; }
    void release_view() { --live_views_; }
    int live_views() const { return live_views_; }
    void check_resizable(const char* operation) const;

private:
    SolvePlanner& planner();
    void recolour();
    int choose_threads();
    void plan_substep(const World& world);
    void substep(World& world, double h, ThreadTeam& team);
    void solve_self_contact(const ContactScene& scene, double h, double thickness,
                            ThreadTeam& team);
    // One block of the substep's plan.
    void run_block(const Block& block, World& world, double h);
    void link(int a, int b);
    void append(std::unique_ptr<Constraint> constraint);
    // Whether this frame runs the continuous collision; hands it the cloths' triangles when
    // they changed.
    bool prepare_continuous(const World& world);
    static void gather_triangles(const World& world, std::vector<std::array<std::int32_t, 3>>& out);

    std::vector<Particle> particles_;
    std::vector<Vector3d> rest_positions_;
    std::vector<std::vector<int>> adjacency_;  // mesh neighbours, ascending
    ConstraintSet constraints_;
    std::vector<std::unique_ptr<PinConstraint>> pins_;
    std::vector<std::unique_ptr<AttachmentConstraint>> attachments_;
    FabricSupport fabric_;
    SelfContact contact_;
    ContinuousContact continuous_;
    bool continuous_on_ = false;
    bool continuous_frame_ = false;   // this frame runs it
    std::size_t mesh_signature_ = 0;  // of the triangles continuous_ has

    ExactPlanner exact_planner_;
    FastPlanner fast_planner_;
    StepPlan plan_;
    SubstepShape plan_shape_;  // what plan_ was made for
    SubstepShape next_shape_;  // what the coming frame needs
    bool plan_valid_ = false;
    Executor executor_;

    int substeps_ = 15;
    int iterations_ = 2;
    double collision_compliance_ = 1e-9;
    double self_static_friction_ = 0.3;
    double self_kinetic_friction_ = 0.3;
    bool fast_mode_ = false;
    bool fabric_model_ = false;
    bool continuous_contact_ = false;
    bool swept_attachments_ = false;
    // Where each particle stood when the substep began (continuous contact only).
    std::vector<Vector3d> substep_starts_;
    double row_step_ = 0.0;  // substep length the rows' alpha belong to; 0: none yet

    int thread_count_ = 0;
    ThreadChooser thread_chooser_;  // the automatic count (thread_count_ 0)
    int frame_threads_ = 1;
    static_assert(std::atomic<bool>::is_always_lock_free, "interrupt() runs in signal handlers");
    std::atomic<bool> interrupt_requested_{false};
    bool has_deadline_ = false;
    std::chrono::steady_clock::time_point deadline_;

    int frame_ = 0;
    double time_ = 0.0;
    int live_views_ = 0;
};

}  // namespace Brova
