#include "collision/sphere_collider.h"

#include <stdexcept>

namespace Brova {

SphereCollider::SphereCollider(const Vector3d& center, double radius, double friction) : Collider(friction, center), center_(center), radius_(radius) {}
void SphereCollider::resolve(Solver&, double, double) { throw std::logic_error("not implemented yet"); }
void SphereCollider::move(const Vector3d&, const Quaternion&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
