#pragma once

#include <array>
#include <string>
#include <vector>

#include "math/math_types.h"

namespace Brova {

class Cloth;
class Solver;

// Signed angle between triangles (p1, p2, p3) and (p1, p2, p4) across the edge p1-p2, in
// [-pi, pi]: 0 for a flat pair, positive when p4 lies on the side the first normal points
// away from (the bending constraint's sign convention); 0 when the edge or a triangle is
// degenerate.
double measure_rest_angle(const Vector3d& p1, const Vector3d& p2, const Vector3d& p3,
                          const Vector3d& p4);

// Builds cloths into a solver: particles, masses, constraints, triangles and aero faces.
// Holds no state.
class ClothMesh {
public:
    // A rectangular sheet in the local xy plane, rows along y and columns along x.
    void init_grid(int rows, int cols, double spacing, Cloth& out_cloth, Solver& solver,
                   const Vector3d& translation = Vector3d::Zero(),
                   const Quaternion& rotation = identity_rotation());
    // A fabric from a triangle mesh; throws std::out_of_range for indices outside positions.
    // `uvs`, one (u, v) per entry of indices (or none), set the fabric model's warp (along v)
    // and weft (along u); without them the warp is the local y axis. Throws
    // std::invalid_argument for another count or a coordinate that is not finite.
    void build_from_mesh(const std::vector<Vector3d>& positions, const std::vector<int>& indices,
                         Cloth& out_cloth, Solver& solver, const std::string& mesh_path,
                         const Vector3d& translation = Vector3d::Zero(),
                         const Quaternion& rotation = identity_rotation(),
                         const std::vector<std::array<double, 2>>& uvs = {});
};

}  // namespace Brova
