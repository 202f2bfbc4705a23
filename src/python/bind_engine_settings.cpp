// Engine settings added to Solver beside its specified methods (how many threads a frame
// uses), and a diagnostic that counts the native allocations of frames.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/solver.h"
#include "engine/world.h"
#include "python/bindings.h"
#include "python/phase_methods.h"

namespace {
// Every operator new of this module's code (the engine included) counts here; the module's own
// definitions below take the place of the standard ones for the code linked into it.
std::atomic<long long> g_allocations{0};

// Common path of the four operator new forms below: counts the request, then takes the memory from
// malloc. Null is passed back as it is, and each form turns it into what it promises, an exception
// or null. Direct malloc calls and Python's own objects do not come through here and are not
// counted.
void* counted_allocation(std::size_t size) {
    // Counted before malloc runs, so a request that then fails counts too. Relaxed order is
    // enough: the addition is atomic, so none is lost between threads, and no other data is
    // published through this counter.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing forms would take for exhausted memory. Asking
    // for one byte gives an empty request, such as new char[0], the non-null pointer the language
    // requires.
    if (size == 0) size = 1;
    return std::malloc(size);
}
}  // namespace

// Plain new may not return null, since code after a new expression uses the pointer without a
// test. Null from malloc therefore becomes std::bad_alloc, which pybind11 turns into MemoryError
// when it leaves a bound call.
void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
// Goes straight to the counter rather than through the scalar form, so new T[n] adds one, not two,
// whatever n is.
void* operator new[](std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
// Reports failure by returning null. It does not call the throwing form, because an exception
// leaving a noexcept function would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size);
}

namespace velmar_bind {

using namespace Brova;
namespace py = pybind11;
using namespace pybind11::literals;

// Must run after the binding that puts Solver on the module: the class is looked up by name, and a
// missing attribute raises AttributeError. No new type is registered here, so argument types such
// as World have to be registered elsewhere before the methods taking them are called.
void bind_engine_settings(py::module_& m) {
    // pybind11 lets a C++ type be registered once, so the existing class object is wrapped again
    // instead of being declared anew. reinterpret_borrow checks nothing: the template arguments,
    // the shared_ptr holder included, have to repeat those of the first registration.
    auto solver =
        py::reinterpret_borrow<py::class_<Solver, std::shared_ptr<Solver>>>(m.attr("Solver"));
    // Settings owned by a phase go through phase_method, which combines an accessor such as
    // phases_of with a member of that phase, so Python sees one flat Solver. A setter and its
    // getter need not meet the same object: set_self_untangling calls SubstepPhases, while
    // get_self_untangling asks ContinuousContactPhase. Fast mode and the fabric model are set on
    // SubstepPhases and read back from the flags in modes().
    solver
        .def("set_thread_count", &Solver::set_thread_count, "threads"_a,
             "Threads a frame may use: 0 (default) lets the engine choose each frame (at most "
             "the CPUs other processes leave idle and OMP_NUM_THREADS when set, one thread for "
             "scenes under 1024 particles, and one thread rather than a team whose frames have "
             "been running slower); n > 0 asks for n, capped at the engine's thread pool "
             "(OMP_NUM_THREADS or the CPU count). Results are identical for any count. Raises "
             "ValueError for a negative count.")
        .def("get_thread_count", &Solver::get_thread_count,
             "The thread setting; 0 means automatic.")
        .def("set_fast_mode", phase_method<phases_of>(&SubstepPhases::set_fast_mode), "fast"_a,
             "Fast mode (off by default): self-contacts are solved in parallel, colour by "
             "colour, from candidate pairs found with a margin, and the self-contact hash table "
             "grows with the particle count. Results differ from the default mode's but are "
             "identical for any thread count.")
        .def(
            "get_fast_mode", [](Solver& s) { return s.phases().modes().fast; },
            "Whether fast mode is on.")
        .def("set_continuous_self_collision",
             phase_method<continuous_of>(&ContinuousContactPhase::set_enabled), "on"_a,
             "Continuous self-collision (off by default; fast mode only): over every substep "
             "no triangle of the cloths passes through another (each particle's motion tested "
             "against the triangles and edges it comes near, and a pair that would pass "
             "through put back where the substep began), and cloth that begins a frame "
             "crossed is untangled over the next frames. Pairs of particles closer than 1.5 "
             "longest edges at rest are not tested.")
        .def("get_continuous_self_collision",
             phase_method<continuous_of>(&ContinuousContactPhase::enabled),
             "Whether continuous self-collision is on.")
        .def("set_self_untangling", phase_method<phases_of>(&SubstepPhases::set_untangling), "on"_a,
             "Whether cloth found crossed at a frame's start is untangled over the next frames "
             "(on by default, with continuous self-collision): off, crossings are only counted. "
             "Untangling moves whole pieces of cloth and may push them into a body the cloth is "
             "wrapped around.")
        .def("get_self_untangling",
             phase_method<continuous_of>(&ContinuousContactPhase::untangling),
             "Whether cloth found crossed is untangled.")
        .def(
            "count_crossings",
            [](Solver& s, const World& world) {
                // A static function that gets the world and the solver's store and nothing else,
                // so it needs no continuous phase object. The solver is a parameter just for that
                // store.
                return ContinuousContactPhase::count_crossings(world, s.store());
            },
            "world"_a,
            "Edge-triangle pairs of the world's cloths that cross each other now (an edge "
            "through a triangle it shares no particle with), from a static test of its own.")
        .def("set_bounded_contact", phase_method<phases_of>(&SubstepPhases::set_bounded_contact),
             "on"_a,
             "Bounded contact (off by default; fast mode only, where it takes the place of the "
             "particle contacts and the continuous self-collision): last in every substep, "
             "after the colliders, cloth nearer cloth than the contact offset (the thickness, "
             "at most 0.3 of the shortest rest edge) is pushed apart with Coulomb friction, and "
             "each particle's motion over the substep is scaled down just enough that no "
             "triangle or edge can reach another, so cloth that begins a substep uncrossed ends "
             "it uncrossed at any thickness and no collider pushes cloth through cloth. Cloth "
             "that begins a frame crossed is taken apart over the next frames, at most 0.5 m/s.")
        .def("get_bounded_contact", phase_method<phases_of>(&SubstepPhases::bounded_contact),
             "Whether the bounded contact is on.")
        .def("get_contact_scaled", phase_method<bounded_of>(&BoundedContactPhase::scaled),
             "Particles whose motion in a substep the bounded contact has scaled down, since "
             "construction (diagnostics).")
        .def("get_contact_searches", phase_method<bounded_of>(&BoundedContactPhase::searches),
             "Candidate searches of the bounded contact since construction (diagnostics).")
        .def("get_self_collision_reverts",
             phase_method<continuous_of>(&ContinuousContactPhase::reverts),
             "Particles the continuous self-collision has put back since construction "
             "(diagnostics).")
        .def("set_fabric_model", phase_method<phases_of>(&SubstepPhases::set_fabric_model),
             "fabric"_a,
             "The fabric model (off by default): cloth in physical units. Builders called "
             "afterwards give particles their real mass (areal density x area) and turn the "
             "material's stretch_stiffness, shear_stiffness (N/m), bending_rigidity (N*m), "
             "damping (s) and max_strain into per-constraint values from the rest geometry; "
             "gravity accelerates every particle by g; velocities are not damped (the fabric "
             "damps its own deformation); fabric edges stretch at most max_strain and particles "
             "are tethered to pinned and immovable ones. What a builder made before the switch "
             "keeps its masses and compliances.")
        .def(
            "get_fabric_model", [](Solver& s) { return s.phases().modes().fabric; },
            "Whether the fabric model is on.")
        .def("set_tethers", phase_method<constraints_of>(&ConstraintPhase::set_tethers), "on"_a,
             "Tethers to pinned, attached and immovable particles in the fabric model (on by "
             "default): no particle gets farther from an anchor than its rest distance along the "
             "cloth times 1 + max_strain.")
        .def("get_tethers", phase_method<constraints_of>(&ConstraintPhase::get_tethers),
             "Whether the fabric model's tethers are on.")
        .def("get_tether_count", phase_method<constraints_of>(&ConstraintPhase::tether_count),
             "Tethers the fabric model holds since the last frame (diagnostics).")
        .def("set_continuous_contact",
             phase_method<colliders_of>(&ColliderPhase::set_continuous_contact), "on"_a,
             "Continuous contact with colliders (off by default): each substep every collider "
             "tests each particle's whole path since the substep began, its own motion or "
             "deformation counted, so a particle whose path crossed its surface (a thin "
             "collider, a fast one, at any thickness including 0) ends on the side it came "
             "from, and the constraint solve cannot have pulled it through. Particles whose "
             "path crossed nothing are resolved exactly as without it.")
        .def("get_continuous_contact",
             phase_method<colliders_of>(&ColliderPhase::get_continuous_contact),
             "Whether continuous contact with colliders is on.")
        .def("set_swept_attachments",
             phase_method<constraints_of>(&ConstraintPhase::set_swept_attachments), "on"_a,
             "Attachments to moving rigid colliders follow the collider through the substeps "
             "(off by default: they hold to its placement at the end of the frame). "
             "Attachments to a deforming mesh collider always do.")
        .def("get_swept_attachments",
             phase_method<constraints_of>(&ConstraintPhase::get_swept_attachments),
             "Whether attachments follow moving colliders through the substeps.")
        .def("get_frame_threads", &Solver::get_frame_threads,
             "Threads the last frame ran on (diagnostics).");
    // The updates are ordinary ones on the caller's own solver and world, so the scene stays where
    // they leave it: 10 frames of 1/60 s advance it by a sixth of a second.
    m.def(
        "_count_frame_allocations",
        [](Solver& target, World& world, double delta_time, int frames) {
            // The counter is never reset; the result is the difference of two readings, so earlier
            // allocations do not matter: 5000 before and 5012 after give 12. The counter is shared
            // by all threads, so what another thread allocates through it between the readings is
            // included.
            const long long before = g_allocations.load();
            // With frames zero or negative the body never runs. An exception from update leaves
            // the function at once, without a count.
            for (int f = 0; f < frames; ++f) target.update(world, delta_time);
            // The sum over all the frames: 30 for 10 frames is 3 a frame on average. It is read
            // before the result is converted to a Python int.
            return g_allocations.load() - before;
        },
        "solver"_a, "world"_a, "delta_time"_a, "frames"_a,
        "Diagnostics: runs `frames` updates and returns how many native allocations (operator "
        "new calls of the engine) they made.");
}

}  // namespace velmar_bind
