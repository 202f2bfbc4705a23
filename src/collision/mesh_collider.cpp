#include "collision/mesh_collider.h"

#include <stdexcept>

namespace Brova {

MeshCollider::MeshCollider(const std::string&, double friction) : Collider(friction) { throw std::logic_error("not implemented yet"); }
MeshCollider::MeshCollider(const std::vector<Vector3d>&, const std::vector<std::array<int, 3>>&, double friction) : Collider(friction) { throw std::logic_error("not implemented yet"); }
void MeshCollider::resolve(Solver&, double, double) { throw std::logic_error("not implemented yet"); }
void MeshCollider::move(const Vector3d&, const Quaternion&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
