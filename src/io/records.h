#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brova {

// Read-only summaries returned by the scene and state readers. Fields a reader does not set
// stay 0, 0.0 or empty.

// One fabric entry of a scene file.
struct FabricInfo {
    std::string name;
    std::string type;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    float spacing = 0.0f;
    std::string source;
    std::string material;
    std::string pin_mode;
};

// One collider entry of a scene file, with its shape values as readable text.
struct ColliderInfo {
    std::string name;
    std::string type;
    std::string summary;
};

struct SceneHeader {
    float version = 0.0f;
    std::string name;
    std::string physics_preset;
    std::vector<FabricInfo> fabrics;
    std::vector<ColliderInfo> colliders;
};

// The header of a state file.
struct StateInfo {
    std::uint8_t version = 0;
    std::uint32_t frame = 0;
    double timestamp = 0.0;
    std::int32_t particle_count = 0;
};

}  // namespace Brova
