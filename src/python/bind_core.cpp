// Bindings of the simulation core: forces, particles, constraints, World and Solver.

#include <signal.h>

#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloth/cloth.h"
#include "collision/attachment_constraint.h"
#include "collision/collider.h"
#include "collision/mesh_collider.h"
#include "constraints/bending_constraint.h"
#include "constraints/distance_constraint.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "forces/aerodynamic_force.h"
#include "forces/force.h"
#include "forces/gravity_force.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/particle_handle.h"
#include "python/phase_methods.h"
#include "scene/mesh_file.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

void bind_forces(py::module_& m) {
    py::class_<Force, std::shared_ptr<Force>>(m, "Force",
                                              "Base of the external forces a World applies.");

    py::class_<GravityForce, Force, std::shared_ptr<GravityForce>>(
        m, "GravityForce",
        "Uniform gravity added to every movable particle, scaled by its inverse mass.")
        .def(py::init<const Vector3d&>(), "gravity"_a,
             "Gravity acceleration (3,) in m/s^2, e.g. (0, -9.81, 0).")
        .def("set_gravity", &GravityForce::set_gravity, "gravity"_a,
             "Replace the gravity vector (3,).")
        .def(
            "get_gravity", [](const GravityForce& f) { return to_array(f.get_gravity()); },
            "The gravity vector as a new float64 array (3,).");

    py::class_<AerodynamicForce, Force, std::shared_ptr<AerodynamicForce>>(
        m, "AerodynamicForce", "Per-face drag against a gusting wind.")
        .def(py::init<std::vector<AeroFace>, const Vector3d&, double>(), "faces"_a,
             "wind_velocity"_a, "air_density"_a,
             "Drag on `faces` (copied) against wind_velocity (3,) in m/s with air_density.")
        .def("set_air", &AerodynamicForce::set_air, "wind_velocity"_a, "air_density"_a,
             "Blow wind_velocity (3,) in m/s through air of air_density from the next substep "
             "on; the gust keeps its clock.");
}

void bind_particle(py::module_& m) {
    py::class_<ParticleHandle>(m, "Particle",
                               "A simulated point. Particles from Solver.get_particles() are views "
                               "of the solver's own particles.")
        .def(py::init([](const Vector3d& pos) { return ParticleHandle(Particle(pos)); }),
             "initial_pos"_a,
             "A free particle at initial_pos (3,) in metres, at rest, inverse mass 1.")
        .def(
            "get_position", [](ParticleHandle& p) { return to_array(p.get().position); },
            "Position in metres as a new float64 array (3,).")
        .def(
            "set_position", [](ParticleHandle& p, const Vector3d& v) { p.get().position = v; },
            "position"_a, "Set the position (3,) in metres; the velocity follows from it.")
        .def(
            "get_old_position", [](ParticleHandle& p) { return to_array(p.get().old_position); },
            "Position before the last step, in metres, as a new float64 array (3,).")
        .def(
            "set_old_position",
            [](ParticleHandle& p, const Vector3d& v) { p.get().old_position = v; },
            "old_position"_a, "Set the previous position (3,) in metres.")
        .def(
            "get_inverse_mass", [](ParticleHandle& p) { return p.get().inverse_mass; },
            "1 / mass in 1/kg; 0 for an immovable particle.")
        .def(
            "set_inverse_mass", [](ParticleHandle& p, double w) { p.get().inverse_mass = w; },
            "inverse_mass"_a, "Set 1 / mass in 1/kg (0 makes the particle immovable).")
        .def(
            "get_velocity",
            [](ParticleHandle& p, double dt) { return to_array(p.get().get_velocity(dt)); },
            "(position - old_position) / dt, or zeros when dt < 1e-7.")
        .def(
            "add_force", [](ParticleHandle& p, const Vector3d& f) { p.get().add_force(f); },
            "force"_a, "Add inverse_mass * force (3,) to the force accumulator.")
        .def(
            "integrate", [](ParticleHandle& p, double dt) { p.get().integrate(dt); }, "dt"_a,
            "One damped Verlet step of length dt.");
}

void bind_constraints(py::module_& m) {
    py::class_<Constraint>(m, "Constraint", "Base of the XPBD constraints.")
        .def("reset_lambda", &Constraint::reset_lambda, "Reset the accumulated multiplier to 0.");

    py::class_<DistanceConstraint, Constraint>(m, "DistanceConstraint",
                                               "Keeps two particles at a rest length (XPBD).")
        .def(py::init<int, int, double, double>(), "idA"_a, "idB"_a, "restLength"_a, "compliance"_a,
             "Between particles idA and idB at restLength metres with the given compliance.");

    py::class_<BendingConstraint, Constraint>(
        m, "BendingConstraint", "Keeps the fold angle between two triangles sharing an edge.")
        .def(py::init<int, int, int, int, double, double>(), "idA"_a, "idB"_a, "idC"_a, "idD"_a,
             "restAngle"_a, "compliance"_a,
             "Triangles (idA, idB, idC) and (idA, idB, idD) about edge idA-idB, at restAngle "
             "radians.");

    py::class_<AttachmentConstraint, Constraint>(
        m, "AttachmentConstraint",
        "Holds a particle to a mesh collider's vertex or to a point in a collider's frame.")
        .def("get_particle_id", &AttachmentConstraint::get_particle_id,
             "The attached particle's index.");
}

namespace {

void bind_world(py::module_& m) {
    py::class_<World, std::shared_ptr<World>>(m, "World",
                                              "Scene container: cloths, colliders, forces and "
                                              "environment settings.")
        .def(py::init<>(),
             "An empty world: gravity (0, -9.81, 0), air density 0.1, "
             "thickness 0.02.")
        .def("add_collider", &World::add_collider, py::arg("collider").none(false),
             "Add a collider, shared (not copied); colliders act in the order added.")
        .def("add_force", &World::add_force, py::arg("force").none(false),
             "Add a force, shared (not copied); forces act in the order added.")
        .def("remove_force", &World::remove_force, py::arg("force").none(false),
             "Take this force (the object, not an equal one) out of the world, the others "
             "keeping their order; False when the world does not hold it.")
        .def("clear", &World::clear, "Drop all cloths, colliders and forces; settings stay.")
        .def("add_plane_collider", &World::add_plane_collider, "position"_a, "normal"_a,
             "friction"_a, "name"_a, "Add a plane through position (3,) with normal (3,).")
        .def("add_sphere_collider", &World::add_sphere_collider, "center"_a, "radius"_a,
             "friction"_a, "name"_a, "Add a sphere around center (3,).")
        .def("add_capsule_collider", &World::add_capsule_collider, "start"_a, "end"_a, "radius"_a,
             "friction"_a, "name"_a, "Add a capsule around the segment start (3,) - end (3,).")
        .def(
            "add_mesh_collider",
            [](World& world, const std::string& path, double friction, const std::string& name) {
                auto mesh = read_mesh_collider(path, friction);
                mesh->set_name(name);
                world.add_collider(std::move(mesh));
            },
            "path"_a, "friction"_a, "name"_a,
            "Add a mesh collider from an OBJ file; RuntimeError \"Could not load mesh: "
            "<path>\" and nothing added on failure.")
        .def("set_gravity", &World::set_gravity, "gravity"_a, "Store the gravity setting (3,).")
        .def("set_wind", &World::set_wind, "wind"_a, "Store the wind setting (3,).")
        .def("set_air_density", &World::set_air_density, "density"_a,
             "Store the air density setting.")
        .def("set_thickness", &World::set_thickness, "thickness"_a,
             "Store the collision thickness: collider skin, contact distance, hash cell size.")
        .def("get_thickness", &World::get_thickness, "The collision thickness.")
        .def(
            "get_gravity", [](const World& w) { return to_array(w.get_gravity()); },
            "The gravity setting as a new float64 array (3,).")
        .def(
            "get_wind", [](const World& w) { return to_array(w.get_wind()); },
            "The wind setting as a new float64 array (3,).")
        .def("get_air_density", &World::get_air_density, "The air density setting.")
        .def(
            "get_colliders", [](const World& w) { return w.get_colliders(); },
            "The world's colliders, shared, each as its most derived class.")
        .def("move_collider", &World::move_collider, "index"_a, "new_position"_a, "new_rotation"_a,
             "Move collider `index` to new_position (3,) and new_rotation (4,) x, y, z, w; "
             "does nothing past the last collider.");
}

namespace {

// The solver a Ctrl-C should stop: set while the main thread runs Solver.update, whose frame
// holds the interpreter, so Python's own handler would only run once the frame is over.
std::atomic<Solver*> g_sigint_target{nullptr};
volatile std::sig_atomic_t g_sigint_seen = 0;

extern "C" void stop_update_on_sigint(int) {
    g_sigint_seen = 1;
    if (Solver* solver = g_sigint_target.load()) solver->interrupt();
}

// For the length of one update on the main thread, SIGINT stops the frame at its next
// substep instead of waiting for it; Python's handler is put back afterwards and hears of the
// signal. Other threads leave the process's handler alone, and so does a program that
// ignores SIGINT or left it at its default.
class SigintGuard {
public:
    explicit SigintGuard(Solver& solver) {
        static const unsigned long main_thread = py::module_::import("threading")
                                                     .attr("main_thread")()
                                                     .attr("ident")
                                                     .cast<unsigned long>();
        if (PyThread_get_thread_ident() != main_thread) return;
        if (::sigaction(SIGINT, nullptr, &previous_) != 0) return;
        if (!(previous_.sa_flags & SA_SIGINFO) &&
            (previous_.sa_handler == SIG_IGN || previous_.sa_handler == SIG_DFL)) {
            return;
        }
        struct sigaction ours = {};
        ours.sa_handler = stop_update_on_sigint;
        sigemptyset(&ours.sa_mask);
        g_sigint_seen = 0;
        g_sigint_target.store(&solver);
        active_ = ::sigaction(SIGINT, &ours, nullptr) == 0;
        if (!active_) g_sigint_target.store(nullptr);
    }
    ~SigintGuard() { release(); }
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;

    // Restores Python's handler; true when a SIGINT arrived meanwhile.
    bool release() {
        if (!active_) return false;
        active_ = false;
        ::sigaction(SIGINT, &previous_, nullptr);
        g_sigint_target.store(nullptr);
        return g_sigint_seen != 0;
    }

private:
    struct sigaction previous_ = {};
    bool active_ = false;
};

void update_interruptible(Solver& solver, World& world, double delta_time) {
    SigintGuard guard(solver);
    try {
        solver.update(world, delta_time);
    } catch (const UpdateInterrupted&) {
        if (!guard.release()) throw;  // interrupt() from elsewhere: RuntimeError
        solver.clear_interrupt();
        // Python's handler runs now (KeyboardInterrupt by default); one that returns leaves
        // the unfinished frame to be reported as such.
        PyErr_SetInterruptEx(SIGINT);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        throw;
    }
    if (guard.release()) {
        // The frame finished before it saw the request: Python handles the signal as soon as
        // control is back in the interpreter.
        solver.clear_interrupt();
        PyErr_SetInterruptEx(SIGINT);
    }
}

}  // namespace

void bind_solver(py::module_& m) {
    py::class_<Solver, std::shared_ptr<Solver>>(m, "Solver",
                                                "XPBD solver owning all particles "
                                                "and constraints.")
        .def(py::init<>(), "An empty solver: 15 substeps, 2 iterations.")
        .def("update", &update_interruptible, "world"_a, "delta_time"_a,
             "Advance one frame of delta_time seconds (positive, finite). Ctrl-C on the main "
             "thread stops the frame at its next substep (KeyboardInterrupt); interrupt() "
             "and interrupt_after() stop it with RuntimeError. Either leaves the frame "
             "unfinished: positions part-way, the clock and frame counter unchanged.")
        .def("interrupt", &Solver::interrupt,
             "Ask the next update (or a running one, from a signal handler) to stop before "
             "its next substep; it raises RuntimeError.")
        .def("interrupt_after", &Solver::interrupt_after, "seconds"_a,
             "Stop, as interrupt() does, any update still running seconds from now (0 to "
             "1e9): a time limit that also holds inside a frame.")
        .def("cancel_interrupt_after", &Solver::cancel_interrupt_after,
             "Drop the limit of interrupt_after.")
        .def("clear", &Solver::clear,
             "Remove all particles and constraints; settings stay, the clock restarts.")
        .def(
            "add_particle", [](Solver& s, ParticleHandle& p) { return s.add_particle(p.value()); },
            "particle"_a, "Append a copy of the particle; returns its index.")
        .def(
            "get_particles",
            [](const std::shared_ptr<Solver>& self) {
                py::typing::List<ParticleHandle> out;
                const std::size_t n = self->particle_count();
                for (std::size_t i = 0; i < n; ++i) out.append(py::cast(ParticleHandle(self, i)));
                return out;
            },
            "Views of the solver's particles; fetch again after particles are added or cleared.")
        .def("set_substeps", &Solver::set_substeps, "substeps"_a, "Substeps per frame.")
        .def("set_iterations", phase_method<constraints_of>(&ConstraintPhase::set_iterations),
             "iterations"_a, "Constraint projection passes per substep.")
        .def("get_iterations", phase_method<constraints_of>(&ConstraintPhase::get_iterations),
             "Constraint passes per substep.")
        .def("set_bending_sweeps",
             phase_method<constraints_of>(&ConstraintPhase::set_bending_sweeps), "sweeps"_a,
             "Extra sweeps over the bending constraints alone in each pass (0 to 64; 0 by "
             "default).")
        .def("get_bending_sweeps",
             phase_method<constraints_of>(&ConstraintPhase::get_bending_sweeps),
             "Extra bending sweeps per pass.")
        .def("get_substeps", &Solver::get_substeps, "Substeps per frame.")
        .def("get_time", &Solver::get_time, "Simulated seconds since creation or reset.")
        .def("get_frame", &Solver::get_frame, "Frames advanced since creation or reset.")
        .def("add_distance_constraint",
             phase_method<constraints_of>(&ConstraintPhase::add_distance_constraint), "p1"_a,
             "p2"_a, "compliance"_a, "Keep p1 and p2 at their current distance.")
        .def("add_bending_constraint",
             phase_method<constraints_of>(&ConstraintPhase::add_bending_constraint), "p1"_a, "p2"_a,
             "p3"_a, "p4"_a, "rest_angle"_a, "compliance"_a,
             "Keep the fold of triangles (p1, p2, p3) and (p1, p2, p4) at rest_angle radians.")
        .def(
            "add_volume_constraint",
            [](Solver& s, const std::vector<Triangle>& triangles,
               std::vector<ParticleHandle> particles, double compliance) {
                return s.constraints().add_volume_constraint(triangles, to_particles(particles),
                                                             compliance);
            },
            "triangles"_a, "particles"_a, "compliance"_a,
            "Add a volume constraint whose rest volume is measured on `particles`; returns it.")
        .def("add_pin", phase_method<constraints_of>(&ConstraintPhase::add_pin), "particle_id"_a,
             "target_position"_a, "compliance"_a = 0.0, "Hold a particle at target_position (3,).")
        .def("unpin", phase_method<constraints_of>(&ConstraintPhase::unpin), "particle_id"_a,
             "Remove every pin of that particle.")
        .def("add_stitch", phase_method<constraints_of>(&ConstraintPhase::add_stitch), "idA"_a,
             "idB"_a, "compliance"_a = 0.0,
             "Pull two particles together; they never form a self-contact.")
        .def("add_attachment", phase_method<constraints_of>(&ConstraintPhase::add_attachment),
             "particle_id"_a, py::arg("collider").none(false), "target_vertex_id"_a,
             "compliance"_a = 0.0, "rest_length"_a = 0.0,
             "Hold a particle to a mesh collider's vertex (other ids: the collider's position).")
        .def("add_attachment_local",
             phase_method<constraints_of>(&ConstraintPhase::add_attachment_local), "particle_id"_a,
             py::arg("collider").none(false), "local_anchor"_a, "compliance"_a = 0.0,
             "rest_length"_a = 0.0, "Hold a particle to local_anchor (3,) in a collider's frame.")
        .def(
            "add_pins",
            [](Solver& s, const py::array_t<long long, py::array::forcecast>& particle_ids,
               const std::optional<py::array_t<double, py::array::forcecast>>& targets,
               double compliance) {
                const std::vector<int> ids = index_rows(
                    particle_ids, "particle_ids", [&](long long i) { s.check_particle_index(i); });
                std::vector<Vector3d> points;
                if (targets) points = vector_rows(*targets, "targets");
                s.constraints().add_pins(ids, points, compliance);
            },
            "particle_ids"_a, "targets"_a = py::none(), "compliance"_a = 0.0,
            "Pin several particles at once: particle_ids (N,) at targets (N, 3), or where they "
            "are now when targets is None. IndexError for an index out of range, ValueError "
            "for other shapes, a non-finite target or a negative compliance; nothing is pinned "
            "then.")
        .def(
            "add_surface_attachments",
            [](Solver& s, const py::array_t<long long, py::array::forcecast>& particle_ids,
               const std::shared_ptr<MeshCollider>& collider,
               const py::array_t<long long, py::array::forcecast>& corners,
               const py::array_t<double, py::array::forcecast>& barycentric,
               const std::optional<py::array_t<double, py::array::forcecast>>& offsets,
               double compliance) {
                const std::vector<int> ids = index_rows(
                    particle_ids, "particle_ids", [&](long long i) { s.check_particle_index(i); });
                const std::size_t vertices = collider->get_world_vertices().size();
                if (corners.ndim() != 2 || corners.shape(1) != 3) {
                    throw py::value_error("corners must be an (N, 3) array of vertex indices");
                }
                const auto view = corners.unchecked<2>();
                std::vector<std::array<int, 3>> triangles(static_cast<std::size_t>(view.shape(0)));
                for (py::ssize_t i = 0; i < view.shape(0); ++i) {
                    for (int k = 0; k < 3; ++k) {
                        const long long v = view(i, k);
                        if (v < 0 || static_cast<unsigned long long>(v) >= vertices) {
                            throw py::index_error("vertex index " + std::to_string(v) +
                                                  " out of range for " + std::to_string(vertices) +
                                                  " vertices");
                        }
                        triangles[static_cast<std::size_t>(i)][k] = static_cast<int>(v);
                    }
                }
                const std::vector<Vector3d> weights = vector_rows(barycentric, "barycentric");
                std::vector<double> lifts(ids.size(), 0.0);
                if (offsets) {
                    if (offsets->ndim() != 1 ||
                        static_cast<std::size_t>(offsets->shape(0)) != ids.size()) {
                        throw py::value_error("offsets must hold one number per particle");
                    }
                    const auto o = offsets->unchecked<1>();
                    for (py::ssize_t i = 0; i < o.shape(0); ++i)
                        lifts[static_cast<std::size_t>(i)] = o(i);
                }
                s.constraints().add_surface_attachments(ids, collider, triangles, weights, lifts,
                                                        compliance);
            },
            "particle_ids"_a, py::arg("collider").none(false), "corners"_a, "barycentric"_a,
            "offsets"_a = py::none(), "compliance"_a = 0.0,
            "Hold particle_ids (N,) to points of a mesh collider's surface, which they follow "
            "as it moves or deforms: the triangle of vertices corners (N, 3) at barycentric "
            "(N, 3) weights, raised offsets (N,) metres along its normal (0 when None). "
            "IndexError for an index out of range, ValueError for other shapes or non-finite "
            "values; nothing is attached then.")
        .def("remove_attachment", phase_method<constraints_of>(&ConstraintPhase::remove_attachment),
             "particle_id"_a, "Remove every attachment of that particle.")
        .def("soft_reset", &Solver::soft_reset,
             "Put every particle back where it was added, at rest; the clock restarts.")
        .def("set_collision_compliance",
             phase_method<self_contact_of>(&SelfContactPhase::set_collision_compliance),
             "compliance"_a, "Compliance of the self-contacts.")
        .def("set_self_contact_refresh",
             phase_method<self_contact_of>(&SelfContactPhase::set_refresh), "fraction"_a,
             "Rebuild the self-contact candidates within a frame, before a substep's self-contact "
             "pass, once any particle has moved farther than fraction x the world thickness "
             "since the last build. 0 (default) builds them once per frame; a tiny fraction "
             "rebuilds every substep. Fast cloth (moving more than the thickness per frame) "
             "otherwise passes through itself. Raises ValueError for a negative or non-finite "
             "fraction.")
        .def("get_self_contact_refresh", phase_method<self_contact_of>(&SelfContactPhase::refresh),
             "The self-contact refresh fraction; 0 means one build per frame.")
        .def("get_hash_builds", phase_method<self_contact_of>(&SelfContactPhase::hash_builds),
             "Self-contact hash builds since the solver was made (diagnostics).");
}

}  // namespace

void bind_world_solver(py::module_& m) {
    bind_world(m);
    bind_solver(m);
}

void bind_core_late_members(py::module_& m) {
    py::class_<AttachmentConstraint, Constraint>(py::object(m.attr("AttachmentConstraint")))
        .def(py::init<int, std::shared_ptr<Collider>, int, double, double>(), "particle_id"_a,
             py::arg("collider").none(false), "target_vertex_id"_a, "compliance"_a = 0.0,
             "rest_length"_a = 0.0, "Attach to vertex target_vertex_id of a mesh collider.")
        .def(py::init<int, std::shared_ptr<Collider>, const Vector3d&, double, double>(),
             "particle_id"_a, py::arg("collider").none(false), "local_anchor"_a,
             "compliance"_a = 0.0, "rest_length"_a = 0.0,
             "Attach to local_anchor (3,), fixed in the collider's frame.");

    py::class_<World, std::shared_ptr<World>>(py::object(m.attr("World")))
        .def("add_cloth", &World::add_cloth, py::arg("cloth").none(false),
             "Add a cloth, shared (not copied).")
        .def(
            "get_cloths", [](const World& w) { return w.get_cloths(); },
            "The world's cloths, shared.");
}

}  // namespace velmar_bind
