#pragma once

// The cloth builders of the fabric model: the same particles, triangles and faces as the
// engine's own builders, but real masses (areal density x area, no base mass) and
// per-constraint compliances from the material's measured stiffness and the rest geometry, so
// that one material behaves alike on any mesh size and layout. Called by ClothMesh when the
// solver runs the fabric model, after the arguments were checked.

#include <array>
#include <string>
#include <vector>

#include "math/math_types.h"

namespace Brova {

class Cloth;
class Solver;

void build_fabric_grid(int rows, int cols, double spacing, Cloth& cloth, Solver& solver,
                       const Vector3d& translation, const Quaternion& rotation);
// `uvs`: one (u, v) per index, or none (the warp is then the local y axis).
void build_fabric_mesh(const std::vector<Vector3d>& positions, const std::vector<int>& indices,
                       const std::vector<std::array<double, 2>>& uvs, Cloth& cloth, Solver& solver,
                       const std::string& mesh_path, const Vector3d& translation,
                       const Quaternion& rotation);

}  // namespace Brova
