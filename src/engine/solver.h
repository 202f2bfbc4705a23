#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "engine/phase.h"
#include "engine/substep_phases.h"
#include "engine/thread_chooser.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

class World;

// Thrown by Solver::update when Solver::interrupt stopped the frame between two substeps.
class UpdateInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns the particles and advances them one frame at a time, a few substeps a frame. Each
// substep is one plan of stages (parallel/step_plan.h) that the phases contributed, in the
// order SubstepPhases gives; the Executor runs it on the pool's threads and calls the phase
// that planned each block. The phases hold the rest: the constraints, the contact passes and
// every setting of the substep.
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
    std::vector<Particle>& get_particles() { return store_.particles; }
    const std::vector<Particle>& get_particles() const { return store_.particles; }
    std::size_t particle_count() const { return store_.size(); }
    const ParticleStore& store() const { return store_; }
    // Mass accumulation used by the cloth builders: immovable particles stay immovable.
    void add_mass(int index, double mass);
    // Throws std::out_of_range ("particle index 12 out of range for 10 particles").
    void check_particle_index(long long index) const { store_.check_index(index); }

    // The substep's phases and their settings; the constraints and their builders.
    SubstepPhases& phases() { return phases_; }
    const SubstepPhases& phases() const { return phases_; }
    ConstraintPhase& constraints() { return phases_.constraints; }
    const ConstraintPhase& constraints() const { return phases_.constraints; }
    // The substep's plan the last frame ran (diagnostics, tests).
    const StepPlan& plan() const { return plan_; }

    void set_substeps(int substeps) { substeps_ = substeps; }
    int get_substeps() const { return substeps_; }
    // Threads a frame may use: 0 (the default) lets the engine choose each frame (at most the
    // CPUs other processes leave idle and OMP_NUM_THREADS when set, one for small scenes, and
    // one thread rather than a team that has been running its frames slower);
    // n > 0 asks for n, capped at the engine's pool. Results are identical for any count.
    // Throws std::invalid_argument for a negative count; nothing changes then.
    void set_thread_count(int threads);
    int get_thread_count() const { return thread_count_; }
    // Threads the last frame ran on (diagnostics, benchmarks).
    int get_frame_threads() const { return frame_threads_; }
    double get_time() const { return time_; }
    void set_time(double time) { time_ = time; }
    int get_frame() const { return frame_; }
    void set_frame(int frame) { frame_ = frame; }

    // Array views handed out over the particle storage (Python's NumPy views) register here
    // while they live. Growing or emptying the storage would move it under them, so every
    // operation that adds or removes particles first calls check_resizable, which throws
    // std::runtime_error while any view is alive.
    void acquire_view() { ++live_views_; }
    void release_view() { --live_views_; }
    int live_views() const { return live_views_; }
    void check_resizable(const char* operation) const;

private:
    int choose_threads();
    // Makes the substep's plan again when what its phases plan for has changed.
    void plan_substep(const FrameContext& frame);
    void run_substeps(FrameContext& frame);

    ParticleStore store_;
    SubstepPhases phases_{store_};
    StepPlan plan_;
    PlanKey plan_key_;  // what plan_ was made for
    PlanKey next_key_;  // what the coming frame needs
    bool plan_valid_ = false;
    Executor executor_;

    int substeps_ = 15;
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
