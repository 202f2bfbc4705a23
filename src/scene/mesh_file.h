#pragma once

#include <memory>
#include <string>

#include "collision/mesh_collider.h"

namespace Brova {

// A mesh collider from a Wavefront OBJ file: one triangle per complete group of three corners
// (a trailing partial group is dropped), the file's path kept on the collider. Throws
// std::runtime_error("Could not load mesh: " + path) when the file cannot be read and
// std::out_of_range when a triangle names a vertex the file does not have.
std::shared_ptr<MeshCollider> read_mesh_collider(const std::string& path, double friction);

}  // namespace Brova
