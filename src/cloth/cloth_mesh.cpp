#include "cloth/cloth_mesh.h"

#include <stdexcept>

namespace Brova {

void ClothMesh::init_grid(int, int, double, Cloth&, Solver&, const Vector3d&, const Quaternion&) { throw std::logic_error("not implemented yet"); }
void ClothMesh::build_from_mesh(const std::vector<Vector3d>&, const std::vector<int>&, Cloth&, Solver&, const std::string&, const Vector3d&, const Quaternion&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
