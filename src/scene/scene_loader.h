#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/records.h"
#include "scene/scene_value.h"
#include "scene/velmar_section.h"

namespace Brova {

class AerodynamicForce;
class Cloth;
class GravityForce;
class Solver;
class World;

// A file that cannot be a scene: too large, not JSON, nested too deeply, NaN or infinities in
// an entry the engine reads, no "type" of "scene", or "fabrics" that are not a list of objects.
// The message says why, without the path.
class InvalidSceneFile : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A fabric of a scene loaded by load_resolved.
struct ResolvedFabric {
    std::shared_ptr<Cloth> cloth;
    // The name the front end knows the cloth by: its own ("cloth" when it has none), made
    // unique among the scene's cloths with a suffix ("sheet_2").
    std::string name;
    // A grid's size as built; 0 x 0 for a mesh, and for a fabric that built no particles.
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    // The material file read (the default preset when the fabric names none), as found;
    // empty for a material written inline.
    std::string material;
    // The OBJ file a mesh fabric was built from, as found; none for a grid.
    std::optional<std::string> mesh_file;
    // Its air force, added to the world; null when it has none.
    std::shared_ptr<AerodynamicForce> air;
};

// What load_resolved built, and what of the file it did not read.
struct ResolvedScene {
    std::vector<ResolvedFabric> fabrics;  // in file order
    std::shared_ptr<GravityForce> gravity;
    // Whether the scene's physics, or the physics preset it names, gives a collision thickness.
    bool sets_thickness = false;
    // Every top-level entry the engine does not read (a front end's own section), in file order.
    std::vector<std::pair<std::string, SceneValue>> sections;
    // What the engine read of the "velmar" section: its groups and bodies.
    VelmarSection velmar;
};

// Reads scene files: whole set-ups of physics settings, fabrics and colliders.
class SceneLoader {
public:
    // A few kilobytes of scene can ask for any number of particles; more than this is refused
    // unless the caller raises the limit.
    static constexpr std::size_t kDefaultMaxParticles = 10'000'000;
    // Scene files are text a person or a tool wrote; larger ones are refused before reading.
    static constexpr std::uint64_t kDefaultMaxSceneBytes = std::uint64_t{64} << 20;

    // How load_resolved reads a scene beyond what load_scene does.
    struct RunOptions {
        // Searched by file name for a material found neither beside the scene nor from the
        // working folder (a front end's shipped presets).
        std::vector<std::string> material_folders;
        // Every cloth gets an air force, also when there is no wind (drag as it moves).
        bool air_in_still_air = false;
        std::size_t max_particles = kDefaultMaxParticles;
        std::uint64_t max_bytes = kDefaultMaxSceneBytes;
        // A body's OBJ pattern may match at most this many files.
        std::size_t max_sequence_files = 100'000;
    };

    // Adds the scene to what the solver and world already hold; its physics settings replace
    // theirs. Nothing is rolled back when an entry fails part-way. Throws std::runtime_error,
    // naming the fabric, when the scene's fabrics together would have more than
    // `max_particles` particles (grids are counted before anything is built, meshes once read).
    static void load_scene(const std::string& filepath, Solver& solver, World& world,
                           std::size_t max_particles = kDefaultMaxParticles);
    // Loads a scene to run it, reading the file once. Beyond load_scene: files the scene names
    // are found as resolve_file and resolve_material find them; the scene must be an object of
    // "type" "scene" with a list of fabric objects (InvalidSceneFile otherwise); every fabric
    // is counted against `max_particles` before anything is built (std::length_error naming
    // the first fabric past it); gravity and, when there is wind or `air_in_still_air`, an air
    // force per cloth are added to the world; a mesh fabric whose file holds no vertices (any
    // text reads as an OBJ of nothing) is refused with std::invalid_argument naming it, and the
    // "velmar" section is read as read_velmar_section reads it. Entries the build refuses fail
    // as in load_scene.
    static ResolvedScene load_resolved(const std::string& filepath, Solver& solver, World& world,
                                       const RunOptions& options);
    // The whole scene file as values, for tools that write scenes from a scene (sweeps): at
    // most max_bytes, refused as load_resolved refuses a file that is no document (runtime_error
    // "Could not open file: <path>", InvalidSceneFile).
    static SceneValue read_document(const std::string& filepath, std::uint64_t max_bytes);
    // Summarises a scene file without building anything.
    static SceneHeader get_scene_header(const std::string& filepath);

    // The file a scene's `reference` names: beside the scene (in `scene_folder`), then from the
    // working folder, the first that exists and is no folder, as its canonical path;
    // `reference` unchanged when there is none.
    static std::string resolve_file(const std::string& reference, const std::string& scene_folder);
    // A material reference as resolve_file finds it, then by file name (with or without
    // ".json") in `material_folders`; no reference names the default material preset.
    static std::string resolve_material(const std::optional<std::string>& reference,
                                        const std::string& scene_folder,
                                        const std::vector<std::string>& material_folders);
};

}  // namespace Brova
