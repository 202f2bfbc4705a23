// Bulk NumPy access to the solver's particle storage, added to Solver beside its per-particle
// views. Each array is a strided view straight into the particle records (no copy); it holds a
// lease on the solver that keeps the solver alive and makes every operation that would move
// or free the storage (adding particles, building cloths, clear) refuse while the view lives.

#include <cstddef>
#include <memory>

#include "engine/solver.h"
#include "math/particle.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace velmar_bind {

using namespace Brova;

namespace {

static_assert(sizeof(Particle) % sizeof(double) == 0, "particle records must be double-aligned");

// Stands in for the data of a solver without particles, so an empty view still has a pointer.
double empty_storage[3] = {0.0, 0.0, 0.0};

// The array's base object: released with the last array (or slice) that refers to it.
py::capsule make_lease(const std::shared_ptr<Solver>& solver) {
    solver->acquire_view();
    auto* holder = new std::shared_ptr<Solver>(solver);
    return py::capsule(holder, [](void* p) {
        auto* held = static_cast<std::shared_ptr<Solver>*>(p);
        (*held)->release_view();
        delete held;
    });
}

// A view of one double (width 1) or one Vector3d (width 3) field of every particle.
template <typename Field>
py::array field_view(const std::shared_ptr<Solver>& solver, Field field, int width) {
    std::vector<Particle>& particles = solver->get_particles();
    const auto n = static_cast<py::ssize_t>(particles.size());
    double* data = n > 0 ? field(particles.front()) : empty_storage;
    const auto stride = static_cast<py::ssize_t>(sizeof(Particle));
    py::capsule lease = make_lease(solver);
    if (width == 1) {
        return py::array(py::dtype::of<double>(), {n}, {stride}, data, lease);
    }
    return py::array(py::dtype::of<double>(), {n, py::ssize_t{3}},
                     {stride, static_cast<py::ssize_t>(sizeof(double))}, data, lease);
}

// A contiguous (N, 3) copy: one tight loop, several times faster than NumPy's strided copy.
py::array_t<double> copy_positions(const Solver& solver) {
    const std::vector<Particle>& particles = solver.get_particles();
    const auto n = static_cast<py::ssize_t>(particles.size());
    py::array_t<double> out({n, py::ssize_t{3}});
    double* dst = out.mutable_data();
    for (const Particle& p : particles) {
        *dst++ = p.position.x();
        *dst++ = p.position.y();
        *dst++ = p.position.z();
    }
    return out;
}

}  // namespace

void bind_arrays(py::module_& m) {
    auto solver =
        py::reinterpret_borrow<py::class_<Solver, std::shared_ptr<Solver>>>(m.attr("Solver"));
    solver
        .def(
            "get_positions_view",
            [](const std::shared_ptr<Solver>& self) {
                return field_view(self, [](Particle& p) { return p.position.data(); }, 3);
            },
            "The positions of all particles as an (N, 3) float64 array in metres that reads and "
            "writes the solver's own storage (no copy). While it (or any slice of it) lives, "
            "adding particles, building cloths and clear() raise RuntimeError.")
        .def(
            "get_old_positions_view",
            [](const std::shared_ptr<Solver>& self) {
                return field_view(self, [](Particle& p) { return p.old_position.data(); }, 3);
            },
            "The positions at the start of the last substep, an (N, 3) float64 view like "
            "get_positions_view(); velocity is (position - old_position) / substep length.")
        .def(
            "get_inverse_masses_view",
            [](const std::shared_ptr<Solver>& self) {
                return field_view(self, [](Particle& p) { return &p.inverse_mass; }, 1);
            },
            "The inverse masses (1/kg, 0 = immovable) as an (N,) float64 view of the storage.")
        .def(
            "get_damping_view",
            [](const std::shared_ptr<Solver>& self) {
                return field_view(self, [](Particle& p) { return &p.damping; }, 1);
            },
            "The per-substep velocity retention factors (0.99 for new particles) as an (N,) "
            "float64 view of the storage.")
        .def("get_positions_copy", &copy_positions,
             "A new C-contiguous (N, 3) float64 array of the positions in metres: a copy that "
             "stays valid whatever happens to the solver.")
        .def("get_live_views", &Solver::live_views,
             "How many array views of the particle storage are alive now.");
}

}  // namespace velmar_bind
