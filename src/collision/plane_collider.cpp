#include "collision/plane_collider.h"

#include <stdexcept>

namespace Brova {

PlaneCollider::PlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction) : Collider(friction, origin), origin_(origin), normal_(normal) {}
void PlaneCollider::resolve(Solver&, double, double) { throw std::logic_error("not implemented yet"); }
void PlaneCollider::move(const Vector3d&, const Quaternion&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
