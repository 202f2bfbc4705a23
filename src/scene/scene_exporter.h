#pragma once

#include <string>

namespace Brova {

class Solver;
class World;

// Writes the current solver settings, the world's environment, cloths (by how they were built)
// and colliders as a scene file. Particle positions belong in state files, not here.
class SceneExporter {
public:
    static void save_scene(const std::string& filepath, const std::string& name,
                           const Solver& solver, const World& world);
};

}  // namespace Brova
