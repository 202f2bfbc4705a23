#include "scene/scene_exporter.h"

#include "cloth/cloth.h"
#include "collision/capsule_collider.h"
#include "collision/mesh_collider.h"
#include "collision/plane_collider.h"
#include "collision/sphere_collider.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "io/json_io.h"
#include "scene/preset_documents.h"

namespace Brova {

using json_io::Json;

namespace {

constexpr const char* kFormatVersion = "2.0";

const char* pin_mode_name(PinMode mode) {
    switch (mode) {
        case PinMode::TOP_CORNERS:
            return "top_corners";
        case PinMode::BY_HEIGHT:
            return "by_height";
        default:
            return nullptr;
    }
}

Json fabric_entry(const Cloth& cloth) {
    Json entry;
    entry["name"] = cloth.name;
    if (cloth.type == ClothType::GRID) {
        entry["type"] = "grid";
        entry["rows"] = cloth.rows;
        entry["cols"] = cloth.cols;
        entry["spacing"] = cloth.spacing;
    } else {
        entry["type"] = "mesh";
        entry["path"] = cloth.source;
    }
    // A cloth always carries a material; should one have none, the values a scene fabric starts
    // from are what rebuilding it would use anyway.
    const ClothMaterial fallback;
    entry["material"] =
        preset_documents::material_values(cloth.material ? *cloth.material : fallback);
    if (const char* mode = pin_mode_name(cloth.pin.mode)) {
        entry["pins"] = {{"compliance", cloth.pin.compliance},
                         {"threshold", cloth.pin.threshold},
                         {"mode", mode}};
    }
    entry["translation"] = json_io::vector_json(cloth.translation);
    entry["rotation"] = json_io::rotation_json(cloth.rotation);
    return entry;
}

// The shape values of the collider's own kind.
Json collider_entry(const Collider& collider) {
    Json entry = Json::object();
    switch (collider.shape()) {
        case Collider::Shape::kSphere: {
            const auto& sphere = static_cast<const SphereCollider&>(collider);
            entry["type"] = "sphere";
            entry["center"] = json_io::vector_json(sphere.get_center());
            entry["radius"] = sphere.get_radius();
            break;
        }
        case Collider::Shape::kPlane: {
            const auto& plane = static_cast<const PlaneCollider&>(collider);
            entry["type"] = "plane";
            entry["origin"] = json_io::vector_json(plane.get_origin());
            entry["normal"] = json_io::vector_json(plane.get_normal());
            break;
        }
        case Collider::Shape::kCapsule: {
            const auto& capsule = static_cast<const CapsuleCollider&>(collider);
            entry["type"] = "capsule";
            entry["start"] = json_io::vector_json(capsule.get_start());
            entry["end"] = json_io::vector_json(capsule.get_end());
            entry["radius"] = capsule.get_radius();
            break;
        }
        case Collider::Shape::kMesh:
            entry["type"] = "mesh";
            entry["path"] = static_cast<const MeshCollider&>(collider).get_mesh_path();
            break;
    }
    entry["friction"] = collider.get_friction();
    entry["name"] = collider.get_name();
    return entry;
}

}  // namespace

void SceneExporter::save_scene(const std::string& filepath, const std::string& name,
                               const Solver& solver, const World& world) {
    Json document;
    document["version"] = kFormatVersion;
    document["type"] = "scene";
    document["name"] = name;
    document["physics"] = preset_documents::physics_values(solver, world);
    document["fabrics"] = Json::array();
    for (const auto& cloth : world.get_cloths()) {
        if (cloth) document["fabrics"].push_back(fabric_entry(*cloth));
    }
    document["colliders"] = Json::array();
    for (const auto& collider : world.get_colliders()) {
        if (collider) document["colliders"].push_back(collider_entry(*collider));
    }
    json_io::write_document(filepath, document);
}

}  // namespace Brova
