#include "scene/config_loader.h"

#include <stdexcept>

#include "cloth/cloth_material.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "scene/preset_documents.h"

namespace Brova {

using json_io::Json;

namespace {

constexpr const char* kFormatVersion = "2.0";

Json envelope(const char* type, const std::string& name, Json values) {
    values["version"] = kFormatVersion;
    values["type"] = type;
    values["name"] = name;
    return values;
}

}  // namespace

void ConfigLoader::load_material(const std::string& filepath, ClothMaterial& material) {
    preset_documents::read_material(json_io::read_document(filepath), material);
}

void ConfigLoader::load_physics(const std::string& filepath, Solver& solver, World& world) {
    preset_documents::read_physics(json_io::read_document(filepath), solver, world);
}

void ConfigLoader::save_material(const std::string& filepath, const ClothMaterial& material,
                                 const std::string& name) {
    json_io::write_document(
        filepath, envelope("material", name, preset_documents::material_values(material)));
}

void ConfigLoader::save_physics(const std::string& filepath, const Solver& solver,
                                const World& world, const std::string& name) {
    json_io::write_document(
        filepath, envelope("physics", name, preset_documents::physics_values(solver, world)));
}

}  // namespace Brova
