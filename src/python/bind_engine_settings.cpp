// Engine settings added to Solver beside its specified methods: how many threads a frame uses.

#include <memory>

#include "engine/solver.h"
#include "python/bindings.h"

namespace velmar_bind {

using namespace Brova;
namespace py = pybind11;
using namespace pybind11::literals;

void bind_engine_settings(py::module_& m) {
    auto solver =
        py::reinterpret_borrow<py::class_<Solver, std::shared_ptr<Solver>>>(m.attr("Solver"));
    solver
        .def("set_thread_count", &Solver::set_thread_count, "threads"_a,
             "Threads a frame may use: 0 (default) lets the engine choose each frame (the CPUs "
             "other processes leave idle, at most OMP_NUM_THREADS when set, one thread for "
             "scenes under 1024 particles); n > 0 asks for n, capped at the engine's thread pool "
             "(OMP_NUM_THREADS or the CPU count). Results are identical for any count. Raises "
             "ValueError for a negative count.")
        .def("get_thread_count", &Solver::get_thread_count,
             "The thread setting; 0 means automatic.")
        .def("get_frame_threads", &Solver::get_frame_threads,
             "Threads the last frame ran on (diagnostics).");
}

}  // namespace velmar_bind
