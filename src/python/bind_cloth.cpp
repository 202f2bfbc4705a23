// Bindings of the cloth model: triangles, pin settings, materials, cloths and builders.

#include <memory>
#include <string>
#include <vector>

#include "cloth/cloth.h"
#include "cloth/cloth_material.h"
#include "scene/cloth_mesh.h"
#include "cloth/pin.h"
#include "engine/solver.h"
#include "math/triangle.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

namespace {

template <typename Face>
void bind_index_triple(py::module_& m, const char* name, const char* doc) {
    py::class_<Face>(m, name, doc)
        .def(py::init([](std::int32_t a, std::int32_t b, std::int32_t c) {
                 return Face{a, b, c};
             }),
             "a"_a, "b"_a, "c"_a)
        .def_readwrite("a", &Face::a)
        .def_readwrite("b", &Face::b)
        .def_readwrite("c", &Face::c);
}

}  // namespace

void bind_cloth_values(py::module_& m) {
    bind_index_triple<Triangle>(m, "Triangle", "Three global particle indices.");

    // Registered without export_values(): the members live only under PinMode.
    py::enum_<PinMode>(m, "PinMode")
        .value("TOP_CORNERS", PinMode::TOP_CORNERS)
        .value("BY_HEIGHT", PinMode::BY_HEIGHT)
        .value("NONE", PinMode::NONE);

    py::class_<Pin>(m, "Pin", "A cloth's pin setting: mode, compliance and threshold.")
        .def(py::init<PinMode, double, double>(), "mode"_a, "compliance"_a, "threshold"_a)
        .def("get_pin_mode", &Pin::get_pin_mode)
        .def("get_compliance", &Pin::get_compliance)
        .def("get_threshold", &Pin::get_threshold)
        .def("set_mode", &Pin::set_mode, "pin_mode"_a)
        .def("set_compliance", &Pin::set_compliance, "compliance"_a)
        .def("set_threshold", &Pin::set_threshold, "threshold"_a);

    py::class_<ClothMaterial, std::shared_ptr<ClothMaterial>>(
        m, "ClothMaterial", "Density and the three compliances the builders use.")
        .def(py::init<double, double, double, double>(), "density"_a, "structural"_a, "shear"_a,
             "bending"_a)
        .def_readwrite("density", &ClothMaterial::density)
        .def_readwrite("structural_compliance", &ClothMaterial::structural_compliance)
        .def_readwrite("shear_compliance", &ClothMaterial::shear_compliance)
        .def_readwrite("bending_compliance", &ClothMaterial::bending_compliance);

    bind_index_triple<AeroFace>(m, "AeroFace", "A triangle that catches the wind.");
}

void bind_cloth_classes(py::module_& m) {
    py::class_<ClothMesh, std::shared_ptr<ClothMesh>>(m, "ClothMesh",
                                                      "Builds cloths into a solver.")
        .def(py::init<>())
        .def("init_grid", &ClothMesh::init_grid, "rows"_a, "cols"_a, "spacing"_a, "out_cloth"_a,
             "solver"_a, "translation"_a = Vector3d::Zero(), "rotation"_a = identity_rotation(),
             "Build a rows x cols sheet in the local xy plane, placed by translation (3,) and "
             "rotation (4,) x, y, z, w.")
        .def("build_from_mesh", &ClothMesh::build_from_mesh, "positions"_a, "indices"_a,
             "out_cloth"_a, "solver"_a, "mesh_path"_a, "translation"_a = Vector3d::Zero(),
             "rotation"_a = identity_rotation(),
             "Build a fabric from vertex positions and flat triangle indices.");

    py::class_<Cloth, std::shared_ptr<Cloth>>(m, "Cloth",
                                              "One fabric: its particles' global "
                                              "indices, triangles and material.")
        .def(py::init<std::string, std::shared_ptr<ClothMaterial>>(), "name"_a,
             py::arg("material").none(false))
        .def("get_name", &Cloth::get_name, "The name given at construction.")
        .def("get_particle_id", &Cloth::get_particle_id, "row"_a, "col"_a,
             "Global index of grid particle (row, col); IndexError outside the grid.")
        .def("get_material", &Cloth::get_material, "The material, shared with the cloth.")
        .def("set_material", &Cloth::set_material, py::arg("material").none(false))
        .def("is_closed", &Cloth::is_closed,
             "True when every edge is shared by exactly two triangles.")
        .def("get_rest_volume", &Cloth::get_rest_volume)
        .def(
            "get_pin", [](const Cloth& c) { return c.get_pin(); }, "A copy of the pin setting.")
        .def("set_pin", &Cloth::set_pin, "pin"_a)
        .def("set_rest_volume", &Cloth::set_rest_volume, "rest_volume"_a)
        .def(
            "get_particle_indices", [](const Cloth& c) { return c.particle_indices; },
            "Global indices of the cloth's particles, in creation order.")
        .def(
            "get_aerofaces", [](const Cloth& c) { return c.aerofaces; },
            "Copies of the faces handed to an AerodynamicForce.")
        .def(
            "get_triangles",
            [](const Cloth& c) {
                std::vector<int> flat;
                flat.reserve(c.triangles.size() * 3);
                for (const Triangle& t : c.triangles) {
                    flat.push_back(t.a);
                    flat.push_back(t.b);
                    flat.push_back(t.c);
                }
                return flat;
            },
            "Triangles flattened: [a0, b0, c0, a1, b1, c1, ...] (global indices).")
        .def(
            "get_triangles_native", [](const Cloth& c) { return c.triangles; },
            "Copies of the triangles as Triangle objects.");
}

}  // namespace velmar_bind
