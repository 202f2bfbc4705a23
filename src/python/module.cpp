// Entry point of _velmar_core. Written by hand rather than with PYBIND11_MODULE so the module
// is created by single-phase initialisation while keeping pybind11's version guard and its
// translation of initialisation errors.

#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace {

constexpr const char* kModuleDoc = "Brova: Professional XPBD Simulation Engine";

PyObject* init_module() {
    static PyModuleDef module_def;
    auto m = pybind11::module_::create_extension_module("_velmar_core", kModuleDoc, &module_def);
    m.doc() = kModuleDoc;
    velmar_bind::bind_cloth_values(m);
    velmar_bind::bind_io_records(m);
    velmar_bind::bind_forces(m);
    velmar_bind::bind_particle(m);
    velmar_bind::bind_constraints(m);
    velmar_bind::bind_colliders(m);
    velmar_bind::bind_spatial_hash(m);
    velmar_bind::bind_world_solver(m);
    velmar_bind::bind_cloth_classes(m);
    velmar_bind::bind_io_classes(m);
    velmar_bind::bind_arrays(m);
    velmar_bind::bind_core_late_members(m);
    velmar_bind::bind_cloth_late_members(m);
    velmar_bind::bind_engine_settings(m);
    velmar_bind::bind_scene_runs(m);
    // Last, so that it covers every method registered above.
    velmar_bind::refuse_none_as_self(m);
    return m.release().ptr();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__velmar_core() {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    try {
        return init_module();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
