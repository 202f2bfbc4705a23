#include "scene/preset_documents.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cloth/cloth_material.h"
#include "engine/solver.h"
#include "engine/world.h"

namespace Brova {

using json_io::Json;

namespace {

// What a preset file says when it leaves a key out; they differ from ClothMaterial's own
// defaults on purpose (presets describe a stiffer, finer-bending fabric).
constexpr double kPresetDensity = 0.1;
constexpr double kPresetStructural = 1e-6;
constexpr double kPresetShear = 1e-6;
constexpr double kPresetBending = 1e-4;
constexpr int kPresetSubsteps = 10;
constexpr int kPresetIterations = 2;
constexpr double kPresetThickness = 0.02;

// Documents without "type" are accepted; one that names another kind is not.
void check_type(const Json& document, const char* expected, const char* message) {
    if (document.contains("type") && document["type"] != expected) {
        throw std::invalid_argument(message);
    }
}

// The fabric model's values of a material document's "fabric" object, in reading order.
struct FabricField {
    const char* key;
    double ClothMaterial::* member;
    const char* follows;    // left out, the value of this key given beside it
    bool null_is_infinity;  // JSON null (no infinity in JSON) reads as infinity
};
constexpr FabricField kFabricFields[] = {
    {"stretch_stiffness", &ClothMaterial::stretch_stiffness, nullptr, false},
    {"stretch_stiffness_weft", &ClothMaterial::stretch_stiffness_weft, "stretch_stiffness", false},
    {"shear_stiffness", &ClothMaterial::shear_stiffness, nullptr, false},
    {"bending_rigidity", &ClothMaterial::bending_rigidity, nullptr, false},
    {"bending_rigidity_weft", &ClothMaterial::bending_rigidity_weft, "bending_rigidity", false},
    {"damping", &ClothMaterial::damping, nullptr, false},
    {"max_strain", &ClothMaterial::max_strain, nullptr, true},
};

}  // namespace

namespace preset_documents {

void read_material(const Json& document, ClothMaterial& material) {
    check_type(document, "material", "The given JSON is not a material preset.");
    const Json& compliance = document.at("compliance");
    material.density = document.value("density", kPresetDensity);
    material.structural_compliance = compliance.value("structural", kPresetStructural);
    material.shear_compliance = compliance.value("shear", kPresetShear);
    material.bending_compliance = compliance.value("bending", kPresetBending);
    read_fabric_values(document, material);
}

void read_fabric_values(const Json& document, ClothMaterial& material) {
    if (!document.contains("fabric")) return;
    const Json& fabric = document["fabric"];
    if (!fabric.is_object()) {
        throw std::invalid_argument("The \"fabric\" entry of a material must be an object.");
    }
    // Read everything before assigning, so a bad value leaves the material as it was.
    ClothMaterial read = material;
    for (const FabricField& field : kFabricFields) {
        double& value = read.*field.member;
        if (fabric.contains(field.key) && fabric[field.key].is_null() && field.null_is_infinity) {
            value = std::numeric_limits<double>::infinity();
        } else if (fabric.contains(field.key)) {
            value = fabric[field.key].get<double>();
        } else if (field.follows != nullptr && fabric.contains(field.follows)) {
            // A weft value left out follows the warp value given beside it (read just before).
            value = fabric[field.follows].get<double>();
        }
    }
    material = read;
}

void read_physics(const Json& document, Solver& solver, World& world) {
    check_type(document, "physics", "The given JSON is not a physics preset.");
    solver.set_substeps(json_io::int_or(document, "substeps", kPresetSubsteps));
    solver.constraints().set_iterations(json_io::int_or(document, "iterations", kPresetIterations));
    if (document.contains("gravity")) world.set_gravity(json_io::read_vector(document["gravity"]));
    if (document.contains("collision")) {
        world.set_thickness(document["collision"].value("thickness", kPresetThickness));
    }
    // contains() is false for anything but an object, so a stray value here is ignored.
    if (document.contains("environment")) {
        const Json& environment = document["environment"];
        if (environment.contains("wind")) {
            world.set_wind(json_io::read_vector(environment["wind"]));
        }
        if (environment.contains("air_density")) {
            world.set_air_density(environment["air_density"].get<double>());
        }
    }
}

Json material_values(const ClothMaterial& material) {
    Json values;
    values["density"] = material.density;
    values["compliance"] = {{"structural", material.structural_compliance},
                            {"shear", material.shear_compliance},
                            {"bending", material.bending_compliance}};
    // The fabric model's values only when they are not the defaults: a material that never
    // set them is written as it always was, and one that did keeps them through a save.
    const ClothMaterial defaults;
    bool own = false;
    for (const FabricField& field : kFabricFields) {
        own = own || material.*field.member != defaults.*field.member;
    }
    if (own) {
        Json fabric = Json::object();
        for (const FabricField& field : kFabricFields) {
            const double value = material.*field.member;
            // JSON has no infinity: null stands for no strain limit.
            fabric[field.key] =
                std::isfinite(value) || !field.null_is_infinity ? Json(value) : Json(nullptr);
        }
        values["fabric"] = fabric;
    }
    return values;
}

Json physics_values(const Solver& solver, const World& world) {
    Json values;
    values["substeps"] = solver.get_substeps();
    values["iterations"] = solver.constraints().get_iterations();
    values["gravity"] = json_io::vector_json(world.get_gravity());
    values["collision"] = {{"thickness", world.get_thickness()}};
    values["environment"] = {{"wind", json_io::vector_json(world.get_wind())},
                             {"air_density", world.get_air_density()}};
    return values;
}

}  // namespace preset_documents

}  // namespace Brova
