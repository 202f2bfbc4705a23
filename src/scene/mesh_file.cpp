#include "scene/mesh_file.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "io/obj_loader.h"

namespace Brova {

std::shared_ptr<MeshCollider> read_mesh_collider(const std::string& path, double friction) {
    std::vector<Vector3d> vertices;
    std::vector<int> indices;
    if (!OBJLoader::load(path, vertices, indices)) {
        throw std::runtime_error("Could not load mesh: " + path);
    }
    std::vector<std::array<int, 3>> triangles;
    triangles.reserve(indices.size() / 3);
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
        triangles.push_back({indices[i], indices[i + 1], indices[i + 2]});
    }
    auto collider = std::make_shared<MeshCollider>(vertices, triangles, friction);
    collider->set_mesh_path(path);
    return collider;
}

}  // namespace Brova
