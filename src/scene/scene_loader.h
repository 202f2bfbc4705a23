#pragma once

#include <cstddef>
#include <string>

#include "io/records.h"

namespace Brova {

class Solver;
class World;

// Reads scene files: whole set-ups of physics settings, fabrics and colliders.
class SceneLoader {
public:
    // A few kilobytes of scene can ask for any number of particles; more than this is refused
    // unless the caller raises the limit.
    static constexpr std::size_t kDefaultMaxParticles = 10'000'000;

    // Adds the scene to what the solver and world already hold; its physics settings replace
    // theirs. Nothing is rolled back when an entry fails part-way. Throws std::runtime_error,
    // naming the fabric, when the scene's fabrics together would have more than
    // `max_particles` particles (grids are counted before anything is built, meshes once read).
    static void load_scene(const std::string& filepath, Solver& solver, World& world,
                           std::size_t max_particles = kDefaultMaxParticles);
    // Summarises a scene file without building anything.
    static SceneHeader get_scene_header(const std::string& filepath);
};

}  // namespace Brova
