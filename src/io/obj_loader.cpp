#include "io/obj_loader.h"

#include <tiny_obj_loader.h>

#include <iostream>

namespace Brova {

bool OBJLoader::load(const std::string& path, std::vector<Vector3d>& positions,
                     std::vector<int>& indices) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warning;
    std::string error;
    // Triangulate polygons; no base directory, so a material library is looked up as written.
    const bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warning, &error, path.c_str(),
                                     nullptr, /*triangulate=*/true,
                                     /*default_vcols_fallback=*/true);
    if (!warning.empty()) std::cout << "OBJ Warning: " << warning << std::endl;
    if (!error.empty()) std::cerr << "OBJ Error: " << error << std::endl;
    if (!ok) return false;

    const std::vector<tinyobj::real_t>& v = attrib.vertices;
    const std::size_t vertex_count = v.size() / 3;
    positions.reserve(positions.size() + vertex_count);
    for (std::size_t i = 0; i < vertex_count; ++i) {
        positions.emplace_back(static_cast<double>(v[3 * i]), static_cast<double>(v[3 * i + 1]),
                               static_cast<double>(v[3 * i + 2]));
    }
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            indices.push_back(corner.vertex_index);
        }
    }
    return true;
}

}  // namespace Brova
