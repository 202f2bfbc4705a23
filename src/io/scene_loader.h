#pragma once

#include <string>

#include "io/records.h"

namespace Brova {

class Solver;
class World;

// Reads scene files: whole set-ups of physics settings, fabrics and colliders.
class SceneLoader {
public:
    // Adds the scene to what the solver and world already hold; its physics settings replace
    // theirs. Nothing is rolled back when an entry fails part-way.
    static void load_scene(const std::string& filepath, Solver& solver, World& world);
    // Summarises a scene file without building anything.
    static SceneHeader get_scene_header(const std::string& filepath);
};

}  // namespace Brova
