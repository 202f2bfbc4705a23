#include "collision/triangle_bvh.h"

#include <stdexcept>

namespace Brova {

Vector3d closest_point_on_triangle(const Vector3d&, const Vector3d&, const Vector3d&, const Vector3d&) { throw std::logic_error("not implemented yet"); }
void TriangleBVH::build(const std::vector<Vector3d>&, const std::vector<std::array<int, 3>>&) { throw std::logic_error("not implemented yet"); }
int TriangleBVH::nearest(const std::vector<Vector3d>&, const Vector3d&) const { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
