// Bindings of the cloth model: triangles, pin settings, materials, cloths and builders.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cloth/cloth.h"
#include "cloth/cloth_material.h"
#include "cloth/pin.h"
#include "engine/solver.h"
#include "math/triangle.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "scene/cloth_mesh.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

namespace {

template <typename Face>
void bind_index_triple(py::module_& m, const char* name, const char* doc) {
    py::class_<Face>(m, name, doc)
        .def(py::init([](std::int32_t a, std::int32_t b, std::int32_t c) { return Face{a, b, c}; }),
             "a"_a, "b"_a, "c"_a, "From three global particle indices (32-bit, not checked).")
        .def_readwrite("a", &Face::a, "First corner's global particle index.")
        .def_readwrite("b", &Face::b, "Second corner's global particle index.")
        .def_readwrite("c", &Face::c, "Third corner's global particle index.");
}

}  // namespace

void bind_cloth_values(py::module_& m) {
    bind_index_triple<Triangle>(m, "Triangle", "Three global particle indices.");

    // Registered without export_values(): the members live only under PinMode.
    py::enum_<PinMode>(m, "PinMode",
                       "Which particles a cloth's pin setting selects (applied by the layer "
                       "that pins, never by the engine itself).")
        .value("TOP_CORNERS", PinMode::TOP_CORNERS, "The top corners (value 1).")
        .value("BY_HEIGHT", PinMode::BY_HEIGHT,
               "Every particle within the threshold of the highest one (value 2).")
        .value("NONE", PinMode::NONE, "Nothing pinned (value 0).");

    py::class_<Pin>(m, "Pin", "A cloth's pin setting: mode, compliance and threshold.")
        .def(py::init<PinMode, double, double>(), "mode"_a, "compliance"_a, "threshold"_a,
             "From a mode, a pin compliance (0 rigid) and a height threshold in metres.")
        .def("get_pin_mode", &Pin::get_pin_mode, "The mode.")
        .def("get_compliance", &Pin::get_compliance, "Compliance of the pins (0 rigid).")
        .def("get_threshold", &Pin::get_threshold, "Height threshold in metres (BY_HEIGHT).")
        .def("set_mode", &Pin::set_mode, "pin_mode"_a, "Replace the mode.")
        .def("set_compliance", &Pin::set_compliance, "compliance"_a, "Replace the compliance.")
        .def("set_threshold", &Pin::set_threshold, "threshold"_a,
             "Replace the height threshold (metres).");

    py::class_<ClothMaterial, std::shared_ptr<ClothMaterial>>(
        m, "ClothMaterial", "Density and the three compliances the builders use.")
        .def(py::init<double, double, double, double>(), "density"_a, "structural"_a, "shear"_a,
             "bending"_a, "From a density (mass per unit area) and three XPBD compliances.")
        .def_readwrite("density", &ClothMaterial::density,
                       "Mass per unit of cloth area, used by the builders for particle masses.")
        .def_readwrite("structural_compliance", &ClothMaterial::structural_compliance,
                       "Compliance of the edges along grid rows and columns and of mesh edges.")
        .def_readwrite("shear_compliance", &ClothMaterial::shear_compliance,
                       "Compliance of the grid cells' diagonals (meshes do not use it).")
        .def_readwrite("bending_compliance", &ClothMaterial::bending_compliance,
                       "Compliance of the bending constraints.")
        .def_readwrite("stretch_stiffness", &ClothMaterial::stretch_stiffness,
                       "Fabric model: tensile stiffness per unit width along the warp (local y), "
                       "N/m.")
        .def_readwrite("stretch_stiffness_weft", &ClothMaterial::stretch_stiffness_weft,
                       "Fabric model: tensile stiffness per unit width along the weft (local x), "
                       "N/m.")
        .def_readwrite("shear_stiffness", &ClothMaterial::shear_stiffness,
                       "Fabric model: in-plane shear stiffness per unit width, N/m per radian.")
        .def_readwrite("bending_rigidity", &ClothMaterial::bending_rigidity,
                       "Fabric model: bending rigidity for curving along the warp, N*m "
                       "(KES B: 1 gf*cm^2/cm = 9.80665e-5 N*m).")
        .def_readwrite("bending_rigidity_weft", &ClothMaterial::bending_rigidity_weft,
                       "Fabric model: bending rigidity for curving along the weft, N*m.")
        .def_readwrite("damping", &ClothMaterial::damping,
                       "Fabric model: damping time of the fabric's deformation, s (internal "
                       "friction; rigid motion is never damped).")
        .def_readwrite("max_strain", &ClothMaterial::max_strain,
                       "Fabric model: largest stretch of a warp or weft edge (0.03 = 3 %); "
                       "infinity for none.")
        .def_readwrite("thickness", &ClothMaterial::thickness,
                       "Thickness of the fabric, m: the velmar layer's collision thickness for "
                       "the cloth unless a scene sets one.");

    bind_index_triple<AeroFace>(m, "AeroFace", "A triangle that catches the wind.");
}

void bind_cloth_classes(py::module_& m) {
    py::class_<ClothMesh, std::shared_ptr<ClothMesh>>(m, "ClothMesh",
                                                      "Builds cloths into a solver.")
        .def(py::init<>(), "A builder; it keeps no state between builds.");

    py::class_<Cloth, std::shared_ptr<Cloth>>(m, "Cloth",
                                              "One fabric: its particles' global "
                                              "indices, triangles and material.")
        .def(py::init<std::string, std::shared_ptr<ClothMaterial>>(), "name"_a,
             py::arg("material").none(false),
             "An empty cloth sharing `material`; a builder gives it particles.")
        .def("get_name", &Cloth::get_name, "The name given at construction.")
        .def("get_particle_id", &Cloth::get_particle_id, "row"_a, "col"_a,
             "Global index of grid particle (row, col); IndexError outside the grid.")
        .def("get_material", &Cloth::get_material, "The material, shared with the cloth.")
        .def("set_material", &Cloth::set_material, py::arg("material").none(false),
             "Share another material; it takes effect at the next build only.")
        .def("is_closed", &Cloth::is_closed,
             "True when every edge is shared by exactly two triangles.")
        .def("get_rest_volume", &Cloth::get_rest_volume, "The stored rest volume in cubic metres.")
        .def(
            "get_pin", [](const Cloth& c) { return c.get_pin(); }, "A copy of the pin setting.")
        .def("set_pin", &Cloth::set_pin, "pin"_a,
             "Replace the pin setting (a copy is stored); pins nothing by itself.")
        .def("set_rest_volume", &Cloth::set_rest_volume, "rest_volume"_a,
             "Store a rest volume in cubic metres.")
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

void bind_cloth_late_members(py::module_& m) {
    py::class_<ClothMesh, std::shared_ptr<ClothMesh>>(py::object(m.attr("ClothMesh")))
        .def("init_grid", &ClothMesh::init_grid, "rows"_a, "cols"_a, "spacing"_a, "out_cloth"_a,
             "solver"_a, "translation"_a = Vector3d::Zero(), "rotation"_a = identity_rotation(),
             "Build a rows x cols sheet in the local xy plane, placed by translation (3,) and "
             "rotation (4,) x, y, z, w.")
        .def("build_from_mesh", &ClothMesh::build_from_mesh, "positions"_a, "indices"_a,
             "out_cloth"_a, "solver"_a, "mesh_path"_a, "translation"_a = Vector3d::Zero(),
             "rotation"_a = identity_rotation(), "uvs"_a = std::vector<std::array<double, 2>>{},
             "Build a fabric from vertex positions and flat triangle indices; uvs, one (u, v) "
             "per index, give the fabric model its warp (along v) and weft (along u).");
}

}  // namespace velmar_bind
