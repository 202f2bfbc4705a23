#include "engine/solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "cloth/cloth.h"
#include "cloth/crossings.h"
#include "collision/collider.h"
#include "constraints/bending_constraint.h"
#include "constraints/distance_constraint.h"
#include "constraints/stitch_constraint.h"
#include "constraints/volume_constraint.h"
#include "engine/world.h"
#include "forces/force.h"
#include "math/xpbd.h"
#include "parallel/grain.h"

namespace Brova {

Solver::Solver() = default;
Solver::~Solver() = default;

void Solver::check_particle_index(long long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= particles_.size()) {
        throw std::out_of_range("particle index " + std::to_string(index) + " out of range for " +
                                std::to_string(particles_.size()) + " particles");
    }
}

void Solver::check_resizable(const char* operation) const {
    if (live_views_ == 0) return;
    throw std::runtime_error(std::string("cannot ") + operation + " while " +
                             std::to_string(live_views_) +
                             " array view(s) of the particles are alive; delete them "
                             "(del array) or copy what you need first");
}

int Solver::add_particle(const Particle& particle) {
    check_resizable("add particles");
    particles_.push_back(particle);
    rest_positions_.push_back(particle.position);
    adjacency_.emplace_back();
    fabric_.invalidate();
    return static_cast<int>(particles_.size()) - 1;
}

void Solver::add_mass(int index, double mass) {
    check_particle_index(index);
    Particle& p = particles_[index];
    if (p.inverse_mass != 0.0) p.inverse_mass = 1.0 / (1.0 / p.inverse_mass + mass);
}

void Solver::link(int a, int b) {
    auto insert_sorted = [](std::vector<int>& list, int value) {
        auto it = std::lower_bound(list.begin(), list.end(), value);
        if (it == list.end() || *it != value) list.insert(it, value);
    };
    insert_sorted(adjacency_[a], b);
    insert_sorted(adjacency_[b], a);
    // Candidates leave mesh neighbours out: they were found for the old neighbours.
    contact_.links_changed();
}

void Solver::append(std::unique_ptr<Constraint> constraint) {
    constraints_.add(std::move(constraint));
    fabric_.invalidate();
}

void Solver::add_distance_constraint(int p1, int p2, double compliance) {
    check_particle_index(p1);
    check_particle_index(p2);
    const double rest = (particles_[p1].position - particles_[p2].position).norm();
    append(std::make_unique<DistanceConstraint>(p1, p2, rest, compliance));
    link(p1, p2);
}

void Solver::add_bending_constraint(int p1, int p2, int p3, int p4, double rest_angle,
                                    double compliance) {
    for (int p : {p1, p2, p3, p4}) check_particle_index(p);
    append(std::make_unique<BendingConstraint>(p1, p2, p3, p4, rest_angle, compliance));
    link(p1, p2);
    link(p2, p3);
    link(p1, p4);
    link(p2, p4);
}

void Solver::add_fabric_distance(int p1, int p2, double compliance, double damping,
                                 double max_strain) {
    add_distance_constraint(p1, p2, compliance);
    auto* d = static_cast<DistanceConstraint*>(constraints_.constraints().back().get());
    d->set_damping(damping);
    d->set_max_strain(max_strain);
    d->set_fabric(true);
}

double Solver::add_volume_constraint(const std::vector<Triangle>& triangles,
                                     const std::vector<Particle>& particles, double compliance) {
    // The triangles must be usable both on the given list (rest volume) and on ours (solve).
    for (const Triangle& t : triangles) {
        for (int id : {t.a, t.b, t.c}) {
            check_particle_index(id);
            if (static_cast<std::size_t>(id) >= particles.size()) {
                throw std::out_of_range("triangle index " + std::to_string(id) +
                                        " out of range for " + std::to_string(particles.size()) +
                                        " given particles");
            }
        }
    }
    auto constraint = std::make_unique<VolumeConstraint>(triangles, particles, compliance);
    const double rest = constraint->rest_volume();
    append(std::move(constraint));
    return rest;
}

void Solver::add_stitch(int idA, int idB, double compliance) {
    check_particle_index(idA);
    check_particle_index(idB);
    append(std::make_unique<StitchConstraint>(idA, idB, compliance));
    link(idA, idB);
}

void Solver::add_pin(int particle_id, const Vector3d& target_position, double compliance) {
    check_particle_index(particle_id);
    pins_.push_back(std::make_unique<PinConstraint>(particle_id, target_position, compliance));
}

void Solver::unpin(int particle_id) {
    pins_.erase(std::remove_if(pins_.begin(), pins_.end(),
                               [&](const auto& pin) { return pin->particle() == particle_id; }),
                pins_.end());
}

void Solver::add_attachment(int particle_id, std::shared_ptr<Collider> collider,
                            int target_vertex_id, double compliance, double rest_length) {
    check_particle_index(particle_id);
    attachments_.push_back(std::make_unique<AttachmentConstraint>(
        particle_id, std::move(collider), target_vertex_id, compliance, rest_length));
}

void Solver::add_attachment_local(int particle_id, std::shared_ptr<Collider> collider,
                                  const Vector3d& local_anchor, double compliance,
                                  double rest_length) {
    check_particle_index(particle_id);
    attachments_.push_back(std::make_unique<AttachmentConstraint>(
        particle_id, std::move(collider), local_anchor, compliance, rest_length));
}

void Solver::add_pins(const std::vector<int>& particle_ids, const std::vector<Vector3d>& targets,
                      double compliance) {
    for (const int id : particle_ids) check_particle_index(id);
    if (!targets.empty() && targets.size() != particle_ids.size()) {
        throw std::invalid_argument(std::to_string(particle_ids.size()) + " particles but " +
                                    std::to_string(targets.size()) + " targets");
    }
    for (const Vector3d& target : targets) {
        if (!target.allFinite()) throw std::invalid_argument("pin targets must be finite");
    }
    if (!std::isfinite(compliance) || compliance < 0.0) {
        throw std::invalid_argument("compliance must be a finite number >= 0");
    }
    pins_.reserve(pins_.size() + particle_ids.size());
    for (std::size_t k = 0; k < particle_ids.size(); ++k) {
        const int id = particle_ids[k];
        const Vector3d target = targets.empty() ? particles_[id].position : targets[k];
        pins_.push_back(std::make_unique<PinConstraint>(id, target, compliance));
    }
}

void Solver::add_surface_attachments(const std::vector<int>& particle_ids,
                                     const std::shared_ptr<Collider>& collider,
                                     const std::vector<std::array<int, 3>>& corners,
                                     const std::vector<Vector3d>& barycentric,
                                     const std::vector<double>& offsets, double compliance) {
    const std::size_t n = particle_ids.size();
    if (corners.size() != n || barycentric.size() != n || offsets.size() != n) {
        throw std::invalid_argument(
            "surface attachments need as many triangles, weights and "
            "offsets as particles");
    }
    if (!std::isfinite(compliance) || compliance < 0.0) {
        throw std::invalid_argument("compliance must be a finite number >= 0");
    }
    std::vector<std::unique_ptr<AttachmentConstraint>> made;
    made.reserve(n);
    attachments_.reserve(attachments_.size() + n);
    for (std::size_t k = 0; k < n; ++k) {
        check_particle_index(particle_ids[k]);
        made.push_back(std::make_unique<AttachmentConstraint>(
            particle_ids[k], collider, corners[k], barycentric[k], offsets[k], compliance));
    }
    for (auto& attachment : made) attachments_.push_back(std::move(attachment));
}

void Solver::remove_attachment(int particle_id) {
    attachments_.erase(
        std::remove_if(attachments_.begin(), attachments_.end(),
                       [&](const auto& a) { return a->get_particle_id() == particle_id; }),
        attachments_.end());
}

void Solver::soft_reset() {
    for (std::size_t i = 0; i < particles_.size(); ++i) {
        particles_[i].position = rest_positions_[i];
        particles_[i].old_position = rest_positions_[i];
    }
    frame_ = 0;
    time_ = 0.0;
}

void Solver::clear() {
    check_resizable("clear the solver");
    particles_.clear();
    constraints_.clear();
    adjacency_.clear();
    rest_positions_.clear();
    pins_.clear();
    attachments_.clear();
    fabric_.clear();
    contact_.clear();
    // The planners' layouts describe the batches just dropped.
    exact_planner_.layout(constraints_, 0);
    fast_planner_.layout(constraints_, 0);
    plan_valid_ = false;
    frame_ = 0;
    time_ = 0.0;
}

SolvePlanner& Solver::planner() {
    if (fast_mode_) return fast_planner_;
    return exact_planner_;
}

void Solver::recolour() {
    constraints_.colour(planner().greedy_colouring());
    planner().layout(constraints_, particles_.size());
    contact_.set_tiles(planner().tiles());
    row_step_ = 0.0;
    plan_valid_ = false;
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
    if (particles_.size() < static_cast<std::size_t>(kMinParallelItems)) return 1;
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

void Solver::plan_substep(const World& world) {
    // Filled in place (a frame allocates nothing once the plan stands).
    SubstepShape& shape = next_shape_;
    shape.forces.clear();
    shape.threads = frame_threads_;
    shape.iterations = iterations_;
    shape.particles = particles_.size();
    for (const auto& force : world.get_forces()) {
        // In physical units a uniform field accelerates every particle alike, whatever its
        // mass; the exact engine scales it by the inverse mass like any other force.
        const bool uniform = fabric_model_ && force->uniform_acceleration() != nullptr;
        shape.forces.emplace_back(force->phases(), uniform);
    }
    shape.pins = !pins_.empty() || !attachments_.empty();
    shape.limits = fabric_model_ && constraints_.fabric_rows();
    shape.contact = world.get_thickness() > 0.0;
    shape.colour_builds = constraints_.colour_builds();
    shape.fast = fast_mode_;
    if (plan_valid_ && shape == plan_shape_) return;
    planner().plan(shape, constraints_, plan_);
    plan_shape_ = shape;
    plan_valid_ = true;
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
    if (particles_.empty()) return;
    if (frame_ == std::numeric_limits<int>::max()) {
        throw std::overflow_error("the frame counter is at its largest value");
    }
    for (const auto& force : world.get_forces()) force->validate(particles_.size());
    const bool recolour_now = !constraints_.coloured() && !constraints_.empty();
    if (recolour_now) recolour();
    if (fabric_model_) {
        fabric_.refresh(particles_, constraints_, pins_, attachments_, rest_positions_);
        fabric_.hold(particles_, pins_);
    }
    // Pinned particles get their masses back however the frame ends (an interrupt, a throw).
    struct PinRelease {
        Solver* solver;
        ~PinRelease() { solver->fabric_.release(solver->particles_); }
    } pin_release{this};
    const double h = delta_time / substeps_;
    if (h != row_step_) {
        constraints_.set_step(h);
        row_step_ = h;
    }
    for (const auto& collider : world.get_colliders()) collider->begin_frame(delta_time);
    for (auto& attachment : attachments_) attachment->set_swept(swept_attachments_);
    if (continuous_contact_) substep_starts_.resize(particles_.size());
    frame_threads_ = choose_threads();
    plan_substep(world);
    // A zero thickness means no self-contact; the hash would need a zero cell size.
    if (thickness > 0.0) contact_.begin_frame(particles_, thickness, frame_threads_);
    continuous_frame_ = prepare_continuous(world);
    if (continuous_frame_) {
        continuous_.begin_frame(particles_, thickness, frame_threads_);
        // Untangled cloth must not land inside a body: the colliders have the last word.
        for (const std::int32_t i : continuous_.untangled()) {
            ParticleSpan one(particles_.data() + i, 1);
            for (const auto& collider : world.get_colliders()) collider->resolve(one, h, thickness);
        }
    }
    ThreadPool& pool = ThreadPool::shared();
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < substeps_; ++s) {
        const bool late = has_deadline_ && std::chrono::steady_clock::now() >= deadline_;
        if (interrupt_requested_.exchange(false, std::memory_order_relaxed) || late) {
            for (const auto& collider : world.get_colliders()) collider->end_frame();
            throw UpdateInterrupted("the frame was interrupted after " + std::to_string(s) +
                                    " of its " + std::to_string(substeps_) + " substeps");
        }
        // Moving colliders sweep through the frame: this substep still has this much to come.
        const double remaining = static_cast<double>(substeps_ - 1 - s) / substeps_;
        for (const auto& collider : world.get_colliders()) {
            collider->begin_substep(remaining, static_cast<double>(substeps_ - s) / substeps_);
        }
        executor_.prepare(frame_threads_);
        pool.run(frame_threads_, [&](ThreadTeam& team) { substep(world, h, team); });
    }
    if (thread_count_ == 0) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        thread_chooser_.record(frame_threads_, took.count(), !recolour_now);
    }
    if (fabric_model_) fabric_.damp(particles_, delta_time);
    for (const auto& collider : world.get_colliders()) collider->end_frame();
    time_ += delta_time;
    frame_ += 1;
}

void Solver::substep(World& world, double h, ThreadTeam& team) {
    const ContactScene scene{particles_, rest_positions_, adjacency_};
    if (continuous_frame_) continuous_.begin_substep(particles_, team, executor_);
    executor_.run(plan_, team, [&](const Block& block, int) {
        run_block(block, world, h);
        return false;
    });
    const double thickness = world.get_thickness();
    if (thickness > 0.0) solve_self_contact(scene, h, thickness, team);
    // Last: whatever moved the particles this substep, none passed through the cloth.
    if (!continuous_frame_) return;
    continuous_.solve(scene, team, executor_);
    // A particle put back where the substep began may be where a moving collider has come
    // since: one the colliders would move by more than half the thickness is inside a body,
    // and a body must never hold cloth inside it, so the colliders have the last word there.
    if (continuous_.reverted().empty() || world.get_colliders().empty()) return;
    executor_.on_leader(team, [&] {
        for (const std::int32_t i : continuous_.reverted()) {
            Particle moved = particles_[i];
            ParticleSpan one(&moved, 1);
            for (const auto& collider : world.get_colliders()) {
                collider->resolve(one, h, thickness);
            }
            const double limit = 0.5 * thickness;
            if ((moved.position - particles_[i].position).squaredNorm() > limit * limit) {
                particles_[i] = moved;
            }
        }
    });
}

void Solver::solve_self_contact(const ContactScene& scene, double h, double thickness,
                                ThreadTeam& team) {
    const double margin = CandidateSearch::margin(thickness);
    const ContactPass pass{h,
                           thickness,
                           collision_compliance_,
                           xpbd::step_compliance(collision_compliance_, h),
                           self_static_friction_,
                           self_kinetic_friction_,
                           margin * margin};
    // The fast pass solves only the candidates, so leaving pairs out of them leaves them out.
    contact_.solve(scene, pass, fabric_model_ && fast_mode_, team, executor_);
}

bool Solver::prepare_continuous(const World& world) {
    if (!(continuous_on_ && fast_mode_)) return false;
    // The cloths' triangles again only when something about them changed.
    std::size_t signature = particles_.size() * 1000003u + world.get_cloths().size();
    for (const auto& cloth : world.get_cloths()) {
        signature = signature * 31u + cloth->triangles.size();
    }
    if (signature != mesh_signature_ || !continuous_.has_mesh()) {
        std::vector<std::array<std::int32_t, 3>> triangles;
        gather_triangles(world, triangles);
        continuous_.set_mesh(triangles, rest_positions_);
        mesh_signature_ = signature;
    }
    return continuous_.has_mesh();
}

void Solver::gather_triangles(const World& world, std::vector<std::array<std::int32_t, 3>>& out) {
    out.clear();
    for (const auto& cloth : world.get_cloths()) {
        for (const Triangle& t : cloth->triangles) out.push_back({t.a, t.b, t.c});
    }
}

long long Solver::count_crossings(const World& world) const {
    std::vector<std::array<std::int32_t, 3>> triangles;
    gather_triangles(world, triangles);
    const auto n = static_cast<std::int32_t>(particles_.size());
    // Triangles naming particles this solver does not have are not its cloth's.
    triangles.erase(std::remove_if(triangles.begin(), triangles.end(),
                                   [n](const auto& t) {
                                       return std::any_of(t.begin(), t.end(), [n](std::int32_t i) {
                                           return i < 0 || i >= n;
                                       });
                                   }),
                    triangles.end());
    std::vector<Vector3d> positions(particles_.size());
    for (std::size_t i = 0; i < particles_.size(); ++i) positions[i] = particles_[i].position;
    std::vector<Crossing> found;
    find_crossings(positions.data(), triangles, found);
    return static_cast<long long>(found.size());
}

void Solver::run_block(const Block& block, World& world, double h) {
    Particle* p = particles_.data();
    const auto g = static_cast<std::size_t>(block.group);
    switch (block.task) {
        case kForcePhase:
            world.get_forces()[g]->apply(static_cast<int>(block.begin), ParticleSpan(particles_), h,
                                         static_cast<int>(block.end), plan_.threads());
            break;
        case kAcceleration: {
            const Vector3d a = *world.get_forces()[g]->uniform_acceleration();
            for (std::int64_t i = block.begin; i < block.end; ++i) {
                if (p[i].inverse_mass != 0.0) p[i].force += a;
            }
            break;
        }
        case kIntegrate:
            if (continuous_contact_) {
                for (std::int64_t i = block.begin; i < block.end; ++i) {
                    substep_starts_[static_cast<std::size_t>(i)] = p[i].position;
                }
            }
            for (std::int64_t i = block.begin; i < block.end; ++i) {
                if (fabric_model_) {
                    p[i].integrate_undamped(h);
                } else {
                    p[i].integrate(h);
                }
            }
            break;
        case kResetMultipliers:
            // With no iteration at all the rows' multipliers are reset here, so a frame still
            // ends with the substep's multipliers.
            constraints_.reset_multipliers(iterations_ == 0);
            for (auto& pin : pins_) pin->reset_lambda();
            for (auto& attachment : attachments_) attachment->reset_lambda();
            break;
        case kSerial:
            constraints_.solve_serial(ParticleSpan(particles_), h);
            break;
        case kDistances:
        case kDistancesFirst:
            constraints_.solve_distances(g, block.begin, block.end, p,
                                         block.task == kDistancesFirst);
            break;
        case kBendings:
        case kBendingsFirst:
            constraints_.solve_bendings(g, block.begin, block.end, p, h,
                                        block.task == kBendingsFirst, fabric_model_);
            break;
        case kOthers:
            constraints_.solve_others(g, block.begin, block.end, ParticleSpan(particles_), h);
            break;
        case kTile:
        case kTileFirst: {
            const auto k = static_cast<std::size_t>(block.begin);
            const bool first = block.task == kTileFirst;
            const SolvePlanner& tiles = planner();
            for (std::size_t b = 0; b < constraints_.batches().size(); ++b) {
                const std::int32_t* d = tiles.tile_distances(b);
                const std::int32_t* q = tiles.tile_bendings(b);
                constraints_.solve_distances(b, d[k], d[k + 1], p, first);
                constraints_.solve_bendings(b, q[k], q[k + 1], p, h, first, fabric_model_);
            }
            break;
        }
        case kPins: {
            ParticleSpan particles(particles_);
            for (auto& pin : pins_) pin->solve(particles, h);
            for (auto& attachment : attachments_) attachment->solve(particles, h);
            break;
        }
        case kTethers:
            fabric_.tethers().project(p, static_cast<int>(block.begin), plan_.threads());
            break;
        case kStretchLimit:
            constraints_.limit_stretch(g, block.begin, block.end, p);
            break;
        case kColliders: {
            // A collider pushes each particle on its own, so a share of the particles sees
            // exactly the colliders, in order, that the whole list would.
            ParticleSpan mine(p + block.begin, static_cast<std::size_t>(block.end - block.begin));
            const double thickness = world.get_thickness();
            if (continuous_contact_) {
                const Vector3d* starts = substep_starts_.data() + block.begin;
                for (const auto& collider : world.get_colliders())
                    collider->resolve_swept(mine, starts, h, thickness);
                break;
            }
            for (const auto& collider : world.get_colliders())
                collider->resolve(mine, h, thickness);
            break;
        }
        default:
            break;
    }
}

}  // namespace Brova
