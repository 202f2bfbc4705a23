#include "scene/scene_loader.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cloth/cloth.h"
#include "cloth/cloth_material.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "forces/aerodynamic_force.h"
#include "forces/gravity_force.h"
#include "io/json_io.h"
#include "io/obj_loader.h"
#include "scene/cloth_mesh.h"
#include "scene/config_loader.h"
#include "scene/mesh_file.h"
#include "scene/preset_documents.h"
#include "scene/scene_document.h"

namespace Brova {

using json_io::Json;

namespace {

constexpr const char* kDefaultMaterialPreset = "data/configs/materials/silk.json";

// Fabric defaults when building.
constexpr int kDefaultRows = 10;
constexpr int kDefaultCols = 10;
constexpr double kDefaultSpacing = 0.1;
constexpr double kDefaultPinCompliance = 0.0;
constexpr double kDefaultPinThreshold = 0.1;

// Collider defaults when building.
constexpr double kDefaultFriction = 0.2;
constexpr double kDefaultRadius = 1.0;
const Vector3d kDefaultPlaneNormal(0.0, 1.0, 0.0);
const Vector3d kDefaultCapsuleEnd(0.0, 4.0, 0.0);

// A header without "version" predates versioned scenes.
constexpr float kUnversionedScene = 1.0f;
constexpr int kSummaryDecimals = 2;

Json open_scene(const std::string& filepath) {
    Json document = json_io::read_document(filepath);
    // A mutable lookup, so a null document reads as an empty object and a missing key as null.
    const Json& type = document["type"];
    if (!(type.is_string() && type.get_ref<const std::string&>() == "scene")) {
        throw std::invalid_argument("The given JSON is not a valid scene.");
    }
    return document;
}

// ---- building ----

void load_physics_entry(const Json& document, Solver& solver, World& world) {
    if (!document.contains("physics")) return;
    const Json& physics = document["physics"];
    if (physics.is_string()) {
        ConfigLoader::load_physics(physics.get<std::string>(), solver, world);
    } else if (physics.is_object()) {
        preset_documents::read_physics(physics, solver, world);
    }
}

void load_material_entry(const Json& fabric, ClothMaterial& material) {
    if (!fabric.contains("material")) {
        ConfigLoader::load_material(kDefaultMaterialPreset, material);
        return;
    }
    const Json& entry = fabric["material"];
    if (entry.is_string()) {
        ConfigLoader::load_material(entry.get<std::string>(), material);
    } else if (entry.is_object()) {
        preset_documents::read_material(entry, material);
    }
}

// Particles the scene's fabrics have asked for so far, against the caller's limit.
class ParticleBudget {
public:
    explicit ParticleBudget(std::size_t limit) : limit_(limit) {}

    void take(std::uint64_t count, const std::string& fabric) {
        used_ += count;
        if (used_ > limit_) {
            throw std::runtime_error("Fabric '" + fabric + "' brings the scene to " +
                                     std::to_string(used_) + " particles, more than the limit of " +
                                     std::to_string(limit_) + " (raise it with max_particles)");
        }
    }

private:
    std::size_t limit_;
    std::uint64_t used_ = 0;
};

std::string fabric_name(const Json& fabric) {
    return fabric.value("name", std::string("default"));
}

// Grid sizes are in the document, so an oversized scene is refused before anything changes.
// Entries that are not well-formed grids are left for the build to report as it always has.
void check_grid_sizes(const Json& fabrics, std::size_t max_particles) {
    if (!fabrics.is_array()) return;
    ParticleBudget budget(max_particles);
    for (const Json& fabric : fabrics) {
        if (!fabric.is_object()) continue;
        const auto type = fabric.find("type");
        if (type != fabric.end() && *type != "grid") continue;
        const auto rows = fabric.find("rows");
        const auto cols = fabric.find("cols");
        if (rows == fabric.end() || cols == fabric.end() || !rows->is_number() ||
            !cols->is_number() || !fabric.value("name", Json("")).is_string()) {
            continue;
        }
        const double count = std::trunc(rows->get<double>()) * std::trunc(cols->get<double>());
        if (!(count > 0.0)) continue;
        budget.take(count >= 1e18 ? std::uint64_t{1} << 60 : static_cast<std::uint64_t>(count),
                    fabric_name(fabric));
    }
}

bool gives_thickness(const Json& physics) {
    if (!physics.is_object()) return false;
    const auto collision = physics.find("collision");
    return collision != physics.end() && collision->is_object() && collision->contains("thickness");
}

// As load_physics_entry; true when the physics read gives a collision thickness.
bool load_resolved_physics(const Json& document, Solver& solver, World& world) {
    const auto physics = document.find("physics");
    if (physics == document.end()) return false;
    if (physics->is_string()) {
        const Json preset = json_io::read_document(physics->get<std::string>());
        preset_documents::read_physics(preset, solver, world);
        return gives_thickness(preset);
    }
    if (!physics->is_object()) return false;
    preset_documents::read_physics(*physics, solver, world);
    return gives_thickness(*physics);
}

// A mesh fabric's OBJ, read before the build when its particles were counted up front.
struct ReadMesh {
    bool read = false;
    std::vector<Vector3d> positions;
    std::vector<int> indices;
    std::vector<std::array<double, 2>> uvs;  // one per corner, or none (the file has no UVs)
};

void build_geometry(const Json& fabric, const std::string& type, Cloth& cloth, Solver& solver,
                    ParticleBudget& budget, ReadMesh* mesh) {
    const Vector3d translation = json_io::vector_or(fabric, "translation", Vector3d::Zero());
    const Quaternion rotation = fabric.contains("rotation")
                                    ? json_io::read_rotation(fabric["rotation"])
                                    : identity_rotation();
    ClothMesh builder;
    if (type == "grid") {
        const int rows = json_io::int_or(fabric, "rows", kDefaultRows);
        const int cols = json_io::int_or(fabric, "cols", kDefaultCols);
        const double spacing = fabric.value("spacing", kDefaultSpacing);
        if (rows > 0 && cols > 0) {
            budget.take(static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols),
                        cloth.get_name());
        }
        builder.init_grid(rows, cols, spacing, cloth, solver, translation, rotation);
    } else if (type == "mesh") {
        const std::string path = fabric.value("path", std::string());
        ReadMesh own;
        ReadMesh& read = mesh && mesh->read ? *mesh : own;
        std::vector<Vector3d>& positions = read.positions;
        std::vector<int>& indices = read.indices;
        if (!read.read && !OBJLoader::load(path, positions, indices, read.uvs)) {
            throw std::runtime_error("SceneLoader: could not load OBJ: " + path);
        }
        budget.take(positions.size(), cloth.get_name());
        // The file's UVs set the fabric's warp and weft, as for a mesh cloth added from Python.
        builder.build_from_mesh(positions, indices, cloth, solver, path, translation, rotation,
                                read.uvs);
    }
}

// Only the setting is stored; applying pins is up to whoever runs the scene.
void load_pin_entry(const Json& fabric, Cloth& cloth) {
    if (!fabric.contains("pins")) return;
    const Json& pins = fabric["pins"];
    const std::string mode = pins.value("mode", std::string("none"));
    const double compliance = pins.value("compliance", kDefaultPinCompliance);
    const double threshold = pins.value("threshold", kDefaultPinThreshold);
    if (mode == "top_corners") {
        cloth.set_pin(Pin(PinMode::TOP_CORNERS, compliance, threshold));
    } else if (mode == "by_height") {
        cloth.set_pin(Pin(PinMode::BY_HEIGHT, compliance, threshold));
    }
}

std::shared_ptr<Cloth> load_fabric(const Json& fabric, Solver& solver, World& world,
                                   ParticleBudget& budget, ReadMesh* mesh = nullptr) {
    auto material = std::make_shared<ClothMaterial>();
    const std::string type = fabric.value("type", std::string("grid"));
    const std::string name = fabric_name(fabric);
    auto cloth = std::make_shared<Cloth>(name, material);
    // The material must be in place before the builder reads it.
    load_material_entry(fabric, *material);
    build_geometry(fabric, type, *cloth, solver, budget, mesh);
    load_pin_entry(fabric, *cloth);
    world.add_cloth(cloth);
    return cloth;
}

void load_collider(const Json& collider, World& world) {
    const std::string type = collider.value("type", std::string("plane"));
    const double friction = collider.value("friction", kDefaultFriction);
    const std::string name = collider.value("name", std::string());
    if (type == "plane") {
        world.add_plane_collider(json_io::vector_or(collider, "origin", Vector3d::Zero()),
                                 json_io::vector_or(collider, "normal", kDefaultPlaneNormal),
                                 friction, name);
    } else if (type == "sphere") {
        world.add_sphere_collider(json_io::vector_or(collider, "center", Vector3d::Zero()),
                                  collider.value("radius", kDefaultRadius), friction, name);
    } else if (type == "capsule") {
        world.add_capsule_collider(json_io::vector_or(collider, "start", Vector3d::Zero()),
                                   json_io::vector_or(collider, "end", kDefaultCapsuleEnd),
                                   collider.value("radius", kDefaultRadius), friction, name);
    } else if (type == "mesh") {
        // Read (or refused with "Could not load mesh: <path>") before anything is added.
        auto mesh = read_mesh_collider(collider.value("path", std::string()), friction);
        mesh->set_name(name);
        world.add_collider(std::move(mesh));
    } else {
        throw std::invalid_argument("Unknown collider " + type);
    }
}

void load_colliders(const Json& document, World& world) {
    if (!document.contains("colliders")) return;
    for (const Json& collider : document["colliders"]) load_collider(collider, world);
}

// ---- loading to run ----

namespace fs = std::filesystem;

bool names_type(const Json& entry, const char* type) {
    const auto found = entry.find("type");
    return found != entry.end() && *found == type;
}

// The canonical path of what `path` names; nothing when there is nothing or a folder. A
// FIFO or device is named all the same: the reader refuses it with a reason, where a lookup
// that went on would report a missing file or find another one.
std::optional<std::string> named_file(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status) || fs::is_directory(status)) return std::nullopt;
    const fs::path canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

bool holds_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

std::optional<std::string> find_file(const std::string& reference,
                                     const std::string& scene_folder) {
    // A name with a NUL would be cut short by the file system and find another file.
    if (reference.empty() || holds_nul(reference) || holds_nul(scene_folder)) return std::nullopt;
    if (auto beside = named_file(fs::path(scene_folder) / reference)) return beside;
    return named_file(fs::path(reference));
}

// The preset a material reference names by its file name: "denim", "denim.json" and
// "data/configs/materials/denim.json" all name "denim".
std::string preset_name(std::string reference) {
    while (!reference.empty() && reference.back() == '/') reference.pop_back();
    const auto slash = reference.find_last_of('/');
    std::string name = slash == std::string::npos ? reference : reference.substr(slash + 1);
    const std::string suffix = ".json";
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    if (name.find('\\') != std::string::npos || holds_nul(name)) return {};
    return name;
}

// Relative references are read beside the scene file itself, links followed.
std::string scene_folder_of(const std::string& filepath) {
    std::error_code error;
    fs::path scene = fs::canonical(filepath, error);
    if (error) scene = fs::absolute(filepath, error);
    return scene.parent_path().string();
}

void check_scene_shape(const Json& document) {
    if (!document.is_object() || !names_type(document, "scene")) {
        throw InvalidSceneFile("its \"type\" must be \"scene\"");
    }
    const auto fabrics = document.find("fabrics");
    bool listed = fabrics != document.end() && fabrics->is_array();
    if (listed) {
        for (const Json& fabric : *fabrics) listed = listed && fabric.is_object();
    }
    if (!listed) throw InvalidSceneFile("\"fabrics\" must be a list of objects");
}

// The files a fabric's entries name: its material file (empty for a material written inline;
// the default preset when it names none) and, for a mesh, its OBJ file as written and as found.
struct FabricFiles {
    std::string material;
    std::optional<std::string> mesh_reference;
    std::optional<std::string> mesh_file;
};

// Rewrites the scene's file references to the files they name, and says per fabric which.
std::vector<FabricFiles> resolve_references(Json& document, const std::string& folder,
                                            const std::vector<std::string>& material_folders) {
    const auto resolve_entry = [&folder](Json& entry,
                                         const char* key) -> std::optional<std::string> {
        const auto found = entry.find(key);
        if (found == entry.end() || !found->is_string()) return std::nullopt;
        *found = SceneLoader::resolve_file(found->get<std::string>(), folder);
        return found->get<std::string>();
    };
    resolve_entry(document, "physics");
    std::vector<FabricFiles> files;
    for (Json& fabric : document["fabrics"]) {
        FabricFiles named;
        const auto entry = fabric.find("material");
        if (entry == fabric.end()) {
            named.material = SceneLoader::resolve_material(std::nullopt, folder, material_folders);
            fabric["material"] = named.material;
        } else if (entry->is_string()) {
            named.material =
                SceneLoader::resolve_material(entry->get<std::string>(), folder, material_folders);
            *entry = named.material;
        }
        if (names_type(fabric, "mesh")) {
            const auto path = fabric.find("path");
            if (path != fabric.end() && path->is_string()) {
                named.mesh_reference = path->get<std::string>();
            }
            named.mesh_file = resolve_entry(fabric, "path");
        }
        files.push_back(std::move(named));
    }
    const auto colliders = document.find("colliders");
    if (colliders != document.end() && colliders->is_array()) {
        for (Json& collider : *colliders) {
            if (collider.is_object() && names_type(collider, "mesh")) {
                resolve_entry(collider, "path");
            }
        }
    }
    return files;
}

// `name`, or "name_2", "name_3"... when the scene has a cloth of that name already.
std::string unique_name(std::string name, const std::vector<ResolvedFabric>& taken) {
    if (name.empty()) name = "cloth";
    const auto free = [&taken](const std::string& candidate) {
        for (const ResolvedFabric& fabric : taken) {
            if (fabric.name == candidate) return false;
        }
        return true;
    };
    if (free(name)) return name;
    int k = 2;
    while (!free(name + "_" + std::to_string(k))) ++k;
    return name + "_" + std::to_string(k);
}

const SceneValue* section_named(const ResolvedScene& scene, const std::string& key) {
    const SceneValue* found = nullptr;
    for (const auto& [name, value] : scene.sections) {
        if (name == key) found = &value;  // a repeated key: its last value, as JSON readers do
    }
    return found;
}

std::string budget_label(const Json& fabric, std::size_t index) {
    const auto name = fabric.find("name");
    if (name != fabric.end() && name->is_string()) return "'" + name->get<std::string>() + "'";
    return std::to_string(index);
}

// Counts every fabric's particles before anything is built, reading mesh fabrics' OBJ files
// for it (kept for the build). Entries the build would refuse count nothing here and are left
// for the build to report.
std::vector<ReadMesh> count_particles(const Json& fabrics, std::size_t max_particles) {
    std::vector<ReadMesh> meshes(fabrics.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < fabrics.size(); ++i) {
        const Json& fabric = fabrics[i];
        std::uint64_t count = 0;
        if (!fabric.contains("type") || names_type(fabric, "grid")) {
            int rows = 0;
            int cols = 0;
            try {
                rows = json_io::int_or(fabric, "rows", kDefaultRows);
                cols = json_io::int_or(fabric, "cols", kDefaultCols);
            } catch (const std::exception&) {
                rows = cols = 0;
            }
            if (rows > 0 && cols > 0) {
                count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
            }
        } else if (names_type(fabric, "mesh")) {
            const auto path = fabric.find("path");
            if (path != fabric.end() && path->is_string()) {
                ReadMesh& mesh = meshes[i];
                mesh.read = OBJLoader::load(path->get<std::string>(), mesh.positions, mesh.indices,
                                            mesh.uvs);
                count = mesh.positions.size();
            }
        }
        total += count;
        if (total > max_particles) {
            throw std::length_error("fabric " + budget_label(fabric, i) + " brings the scene to " +
                                    std::to_string(total) + " particles, more than max_particles=" +
                                    std::to_string(max_particles));
        }
    }
    return meshes;
}

// Gravity, and air on every cloth with faces when the wind blows (or when asked in still air).
void add_run_forces(ResolvedScene& scene, World& world, bool air_in_still_air) {
    scene.gravity = std::make_shared<GravityForce>(world.get_gravity());
    world.add_force(scene.gravity);
    const Vector3d& wind = world.get_wind();
    const bool windy = wind.x() != 0.0 || wind.y() != 0.0 || wind.z() != 0.0;
    if (!windy && !air_in_still_air) return;
    for (ResolvedFabric& fabric : scene.fabrics) {
        if (fabric.cloth->aerofaces.empty()) continue;
        fabric.air = std::make_shared<AerodynamicForce>(fabric.cloth->aerofaces, wind,
                                                        world.get_air_density());
        world.add_force(fabric.air);
    }
}

// ---- summarising ----

// The standard leading-number conversion, with the wording scene headers report.
float parse_version_text(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str()) throw std::invalid_argument("invalid stof argument");
    if (errno == ERANGE) throw std::out_of_range("stof argument out of range");
    return value;
}

float read_version(const Json& document) {
    if (!document.contains("version")) return kUnversionedScene;
    const Json& version = document["version"];
    if (version.is_number()) return static_cast<float>(version.get<double>());
    return parse_version_text(version.get<std::string>());
}

// File name without directories and without its last extension; "/" and "\" both separate.
std::string stem_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file == "." || file == "..") return file;
    const auto dot = file.find_last_of('.');
    // A leading dot names a hidden file rather than starting an extension.
    if (dot == std::string::npos || dot == 0) return file;
    return file.substr(0, dot);
}

std::string material_label(const Json& fabric) {
    if (!fabric.contains("material")) return "default_material";
    const Json& material = fabric["material"];
    return material.is_string() ? stem_of(material.get<std::string>()) : "custom_material";
}

FabricInfo summarise_fabric(const Json& fabric) {
    FabricInfo info;
    info.name = fabric.value("name", std::string("cloth"));
    info.type = fabric.value("type", std::string("grid"));
    if (info.type == "mesh") {
        info.source = stem_of(fabric.value("path", std::string("unknown")));
    } else if (info.type == "grid") {
        info.rows = json_io::int_or(fabric, "rows", 0);
        info.cols = json_io::int_or(fabric, "cols", 0);
        info.spacing = static_cast<float>(fabric.value("spacing", 0.0));
    }
    info.material = material_label(fabric);
    info.pin_mode = fabric.contains("pins") ? fabric["pins"].value("mode", std::string("none"))
                                            : std::string("none");
    return info;
}

// The first three numbers of `key` (or of the fallback) as "(x.xx, y.yy, z.zz)".
void write_vector(std::ostringstream& out, const Json& collider, const char* key,
                  const Json& fallback) {
    const Json& value = collider.contains(key) ? collider[key] : fallback;
    out << '(' << json_io::number_at(value, 0) << ", " << json_io::number_at(value, 1) << ", "
        << json_io::number_at(value, 2) << ')';
}

std::string collider_summary(const Json& collider, const std::string& type) {
    static const Json kOrigin = Json::array({0, 0, 0});
    static const Json kUp = Json::array({0, 1, 0});
    static const Json kCapsuleEnd = Json::array({0, 4, 0});
    std::ostringstream out;
    out << std::fixed << std::setprecision(kSummaryDecimals);
    if (type == "sphere") {
        out << "center: ";
        write_vector(out, collider, "center", kOrigin);
        out << "  radius: " << collider.value("radius", 0.0);
    } else if (type == "plane") {
        out << "origin: ";
        write_vector(out, collider, "origin", kOrigin);
        out << "  normal: ";
        write_vector(out, collider, "normal", kUp);
    } else if (type == "capsule") {
        out << "start: ";
        write_vector(out, collider, "start", kOrigin);
        out << "  end: ";
        write_vector(out, collider, "end", kCapsuleEnd);
        out << "  radius: " << collider.value("radius", 0.0);
    } else if (type == "mesh") {
        out << "path: " << collider.value("path", std::string());
    }
    return out.str();
}

ColliderInfo summarise_collider(const Json& collider) {
    ColliderInfo info;
    info.name = collider.value("name", std::string("unknown"));
    info.type = collider.value("type", std::string("unknown"));
    info.summary = collider_summary(collider, info.type);
    return info;
}

}  // namespace

void SceneLoader::load_scene(const std::string& filepath, Solver& solver, World& world,
                             std::size_t max_particles) {
    const Json document = open_scene(filepath);
    if (document.contains("fabrics")) check_grid_sizes(document["fabrics"], max_particles);
    load_physics_entry(document, solver, world);
    ParticleBudget budget(max_particles);
    for (const Json& fabric : document.at("fabrics")) load_fabric(fabric, solver, world, budget);
    load_colliders(document, world);
}

ResolvedScene SceneLoader::load_resolved(const std::string& filepath, Solver& solver, World& world,
                                         const RunOptions& options) {
    SceneDocument read = read_scene_document(filepath, options.max_bytes);
    Json& document = read.engine;
    check_scene_shape(document);
    const std::vector<FabricFiles> files =
        resolve_references(document, scene_folder_of(filepath), options.material_folders);
    const Json& fabrics = document["fabrics"];
    std::vector<ReadMesh> meshes = count_particles(fabrics, options.max_particles);

    ResolvedScene scene;
    scene.sections = std::move(read.sections);
    scene.sets_thickness = load_resolved_physics(document, solver, world);
    ParticleBudget budget(options.max_particles);
    for (std::size_t i = 0; i < fabrics.size(); ++i) {
        ResolvedFabric fabric;
        fabric.cloth = load_fabric(fabrics[i], solver, world, budget, &meshes[i]);
        meshes[i] = ReadMesh{};  // its particles are in the solver now
        fabric.material = files[i].material;
        fabric.mesh_file = files[i].mesh_file;
        fabric.name = unique_name(fabric.cloth->get_name(), scene.fabrics);
        if (fabric.mesh_file && fabric.cloth->particle_indices.empty()) {
            // The OBJ reader reads any text as a mesh of nothing, which no mesh fabric asks for.
            throw std::invalid_argument("fabric " + python_repr(fabric.name) + ": " +
                                        *files[i].mesh_reference +
                                        " holds no vertices: not an OBJ mesh");
        }
        if (fabric.cloth->type == ClothType::GRID && !fabric.cloth->particle_indices.empty()) {
            fabric.rows = fabric.cloth->rows;
            fabric.cols = fabric.cloth->cols;
        }
        scene.fabrics.push_back(std::move(fabric));
    }
    load_colliders(document, world);
    add_run_forces(scene, world, options.air_in_still_air);
    std::vector<SectionCloth> cloths;
    for (const ResolvedFabric& fabric : scene.fabrics) {
        cloths.push_back({fabric.name, fabric.cloth->particle_indices.size()});
    }
    scene.velmar = read_velmar_section(section_named(scene, "velmar"), cloths,
                                       {filepath, options.max_sequence_files});
    return scene;
}

SceneValue SceneLoader::read_document(const std::string& filepath, std::uint64_t max_bytes) {
    return read_scene_value(filepath, max_bytes);
}

SceneHeader SceneLoader::get_scene_header(const std::string& filepath) {
    const Json document = open_scene(filepath);
    SceneHeader header;
    header.version = read_version(document);
    header.name = document.value("name", std::string("Untitled Scene"));
    if (!document.contains("physics")) {
        header.physics_preset = "default";
    } else {
        const Json& physics = document["physics"];
        header.physics_preset = physics.is_string() ? physics.get<std::string>() : "custom";
    }
    for (const Json& fabric : document.at("fabrics")) {
        header.fabrics.push_back(summarise_fabric(fabric));
    }
    if (document.contains("colliders")) {
        for (const Json& collider : document["colliders"]) {
            header.colliders.push_back(summarise_collider(collider));
        }
    }
    return header;
}

std::string SceneLoader::resolve_file(const std::string& reference,
                                      const std::string& scene_folder) {
    return find_file(reference, scene_folder).value_or(reference);
}

std::string SceneLoader::resolve_material(const std::optional<std::string>& reference,
                                          const std::string& scene_folder,
                                          const std::vector<std::string>& material_folders) {
    const std::string given = reference.value_or(kDefaultMaterialPreset);
    if (auto found = find_file(given, scene_folder)) return *found;
    const std::string name = preset_name(given);
    if (name.empty()) return given;
    for (const std::string& folder : material_folders) {
        if (holds_nul(folder)) continue;
        const fs::path candidate = fs::path(folder) / (name + ".json");
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate.string();
    }
    return given;  // the build reports the missing file by this name
}

}  // namespace Brova
