#pragma once

#include <pybind11/pybind11.h>

// Registration functions, called by the module entry in the order the module exposes them.
namespace velmar_bind {

void bind_cloth_values(pybind11::module_& m);   // Triangle, PinMode, Pin, ClothMaterial, AeroFace
void bind_io_records(pybind11::module_& m);     // FabricInfo, ColliderInfo, SceneHeader, StateInfo
void bind_forces(pybind11::module_& m);         // Force, GravityForce, AerodynamicForce
void bind_particle(pybind11::module_& m);       // Particle
void bind_constraints(pybind11::module_& m);    // Constraint and its Python-visible kinds
void bind_colliders(pybind11::module_& m);      // Collider and its four kinds
void bind_spatial_hash(pybind11::module_& m);   // SpatialHash
void bind_world_solver(pybind11::module_& m);   // World, Solver
void bind_cloth_classes(pybind11::module_& m);  // ClothMesh, Cloth
void bind_io_classes(pybind11::module_& m);     // OBJLoader ... OBJExporter
void bind_arrays(pybind11::module_& m);         // NumPy views on Solver, added last
void bind_engine_settings(pybind11::module_& m);  // thread count (and modes) on Solver
void bind_scene_runs(pybind11::module_& m);       // SceneLoader.load_resolved, read_state_info

// Members whose signatures name a class registered after their own. They are added once every
// class exists, so signatures show Python names (Cloth, Collider) instead of C++ ones.
void bind_core_late_members(pybind11::module_& m);   // AttachmentConstraint(), World cloths
void bind_cloth_late_members(pybind11::module_& m);  // ClothMesh builders

// Makes every method of the module's classes refuse None as its object (TypeError); called
// once every class is defined.
void refuse_none_as_self(pybind11::module_& m);

}  // namespace velmar_bind
