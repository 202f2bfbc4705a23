#include "engine/solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/world.h"
#include "parallel/grain.h"

namespace Brova {

Solver::Solver() = default;
Solver::~Solver() = default;

void Solver::check_resizable(const char* operation) const {
    if (live_views_ == 0) return;
    throw std::runtime_error(std::string("cannot ") + operation + " while " +
                             std::to_string(live_views_) +
                             " array view(s) of the particles are alive; delete them "
                             "(del array) or copy what you need first");
}

int Solver::add_particle(const Particle& particle) {
    check_resizable("add particles");
    store_.particles.push_back(particle);
    store_.rest_positions.push_back(particle.position);
    store_.adjacency.emplace_back();
    return static_cast<int>(store_.size()) - 1;
}

void Solver::add_mass(int index, double mass) {
    check_particle_index(index);
    Particle& p = store_.particles[index];
    if (p.inverse_mass != 0.0) p.inverse_mass = 1.0 / (1.0 / p.inverse_mass + mass);
}

void Solver::soft_reset() {
    for (std::size_t i = 0; i < store_.size(); ++i) {
        store_.particles[i].position = store_.rest_positions[i];
        store_.particles[i].old_position = store_.rest_positions[i];
    }
    frame_ = 0;
    time_ = 0.0;
}

void Solver::clear() {
    check_resizable("clear the solver");
    store_.particles.clear();
    store_.adjacency.clear();
    store_.rest_positions.clear();
    phases_.clear();
    plan_valid_ = false;
    frame_ = 0;
    time_ = 0.0;
}

void Solver::set_thread_count(int threads) {
    if (threads < 0) {
        throw std::invalid_argument("thread count must be 0 (automatic) or positive, got " +
                                    std::to_string(threads));
    }
    thread_count_ = threads;
}

int Solver::choose_threads() {
    // A region costs a few meetings per colour group; below this many particles they cost more
    // than the work they split.
    if (store_.size() < static_cast<std::size_t>(kMinParallelItems)) return 1;
    if (thread_count_ == 1) return 1;
    ThreadPool& pool = ThreadPool::shared();
    // A team larger than the CPUs other processes leave idle (a count asked for is kept however
    // busy the machine is) has a peer waiting for a CPU: its waiting threads then give their
    // cores away at once instead of spinning.
    const int idle = pool.idle_threads();
    pool.set_idle_cpus(idle);
    if (thread_count_ > 0) return std::min(thread_count_, pool.max_threads());
    return thread_chooser_.choose(idle);
}

void Solver::interrupt_after(double seconds) {
    if (!(seconds >= 0.0) || seconds > 1e9) {
        throw std::invalid_argument("seconds must be 0 to 1e9, got " + std::to_string(seconds));
    }
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
    has_deadline_ = true;
}

void Solver::update(World& world, double delta_time) {
    if (!std::isfinite(delta_time) || delta_time <= 0.0) {
        throw std::invalid_argument("delta_time must be a positive finite number, got " +
                                    std::to_string(delta_time));
    }
    const double thickness = world.get_thickness();
    if (!std::isfinite(thickness) || thickness < 0.0) {
        throw std::invalid_argument(
            "world thickness must be zero or a positive finite number, got " +
            std::to_string(thickness));
    }
    if (store_.particles.empty()) return;
    if (frame_ == std::numeric_limits<int>::max()) {
        throw std::overflow_error("the frame counter is at its largest value");
    }
    FrameContext frame{store_,    world, delta_time,     delta_time / substeps_,
                       substeps_, 1,     phases_.modes()};
    for (Phase* phase : phases_.ordered()) phase->bind(frame);
    frame.threads = frame_threads_ = choose_threads();
    // However the frame ends (an interrupt, a throw), every phase closes it.
    struct Closing {
        FrameContext& frame;
        const SubstepPhases& phases;
        bool finished = false;
        ~Closing() {
            for (Phase* phase : phases.ordered()) phase->end_frame(frame, finished);
        }
    } closing{frame, phases_};
    for (Phase* phase : phases_.ordered()) phase->begin_frame(frame);
    plan_substep(frame);
    const auto start = std::chrono::steady_clock::now();
    run_substeps(frame);
    if (thread_count_ == 0) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        thread_chooser_.record(frame.threads, took.count(), !frame.relaid);
    }
    closing.finished = true;
    time_ += delta_time;
    frame_ += 1;
}

void Solver::plan_substep(const FrameContext& frame) {
    // Described in place (a frame allocates nothing once the plan stands).
    next_key_.clear();
    next_key_.push_back(frame.threads);
    next_key_.push_back(static_cast<std::int64_t>(store_.size()));
    for (const Phase* phase : phases_.ordered()) phase->describe(frame, next_key_);
    if (plan_valid_ && next_key_ == plan_key_) return;
    plan_.reset(frame.threads);
    const auto& phases = phases_.ordered();
    for (std::size_t k = 0; k < phases.size(); ++k) {
        plan_.set_owner(static_cast<std::uint8_t>(k));
        phases[k]->plan(frame, plan_);
    }
    plan_.drop_last_meeting();
    plan_key_ = next_key_;
    plan_valid_ = true;
}

void Solver::run_substeps(FrameContext& frame) {
    ThreadPool& pool = ThreadPool::shared();
    const auto& phases = phases_.ordered();
    for (int s = 0; s < substeps_; ++s) {
        const bool late = has_deadline_ && std::chrono::steady_clock::now() >= deadline_;
        if (interrupt_requested_.exchange(false, std::memory_order_relaxed) || late) {
            throw UpdateInterrupted("the frame was interrupted after " + std::to_string(s) +
                                    " of its " + std::to_string(substeps_) + " substeps");
        }
        for (Phase* phase : phases) phase->begin_substep(frame, s);
        executor_.prepare(frame.threads);
        pool.run(frame.threads, [&](ThreadTeam& team) {
            SubstepContext substep{store_, frame.world, frame.h, plan_.threads(), team, executor_};
            executor_.run(plan_, team, [&](const Block& block, int) {
                return phases[block.owner]->run(block, substep);
            });
        });
    }
}

}  // namespace Brova
