#include "collision/capsule_collider.h"

#include <stdexcept>

namespace Brova {

CapsuleCollider::CapsuleCollider(double radius, const Vector3d& start, const Vector3d& end, double friction) : Collider(friction, (start + end) / 2.0), radius_(radius), start_(start), end_(end) {}
void CapsuleCollider::resolve(Solver&, double, double) { throw std::logic_error("not implemented yet"); }
void CapsuleCollider::move(const Vector3d&, const Quaternion&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
