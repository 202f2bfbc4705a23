#pragma once

#include <string>

namespace Brova {

struct ClothMaterial;
class Solver;
class World;

// Material and physics presets: small JSON documents read into and written from the engine's
// own objects. Every failure is raised; nothing is logged.
class ConfigLoader {
public:
    // Fills `material` in place. A missing "compliance" object fails before anything changes.
    static void load_material(const std::string& filepath, ClothMaterial& material);
    // Sets substeps and iterations (defaults 10 and 2) and, where present, gravity, thickness,
    // wind and air density.
    static void load_physics(const std::string& filepath, Solver& solver, World& world);
    static void save_material(const std::string& filepath, const ClothMaterial& material,
                              const std::string& name);
    static void save_physics(const std::string& filepath, const Solver& solver, const World& world,
                             const std::string& name);
};

}  // namespace Brova
