#pragma once

// The world's cloth triangles as both self-contact phases hand them to their contact: gathered
// into one list, and a signature that changes when a cloth or its triangles are added, so a
// phase rebuilds its mesh only then.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloth/cloth.h"
#include "engine/world.h"

namespace Brova {

inline void gather_cloth_triangles(const World& world,
                                   std::vector<std::array<std::int32_t, 3>>& out) {
    out.clear();
    for (const auto& cloth : world.get_cloths()) {
        for (const Triangle& t : cloth->triangles) out.push_back({t.a, t.b, t.c});
    }
}

inline std::size_t cloth_mesh_signature(const World& world, std::size_t particles) {
    std::size_t signature = particles * 1000003u + world.get_cloths().size();
    for (const auto& cloth : world.get_cloths()) {
        signature = signature * 31u + cloth->triangles.size();
    }
    return signature;
}

}  // namespace Brova
