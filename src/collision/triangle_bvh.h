#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Closest point on triangle abc to p (Ericson, Real-Time Collision Detection, 5.1.5).
Vector3d closest_point_on_triangle(const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                   const Vector3d& c);

// Median-split bounding-volume hierarchy over triangles, leaves of at most four.
class TriangleBVH {
public:
    struct Node {
        Vector3d box_min = Vector3d::Constant(std::numeric_limits<double>::max());
        Vector3d box_max = Vector3d::Constant(-std::numeric_limits<double>::max());
        std::int32_t left = -1;
        std::int32_t right = -1;
        std::int32_t first = -1;
        std::int32_t count = 1;
        bool is_leaf() const { return left == -1 && right == -1; }
    };

    // Replaces the tree; an empty triangle list leaves it as it is. Triangle indices must name
    // entries of `vertices` (the mesh collider checks them).
    void build(const std::vector<Vector3d>& vertices,
               const std::vector<std::array<int, 3>>& triangles);
    // Position in triangles() of the nearest triangle to p, or -1 when there is none.
    int nearest(const std::vector<Vector3d>& vertices, const Vector3d& p) const;

    const std::vector<std::array<int, 3>>& triangles() const { return triangles_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    int root() const { return root_; }

private:
    int build_node(const std::vector<Vector3d>& vertices, int start, int end);

    std::vector<Node> nodes_;
    std::vector<std::array<int, 3>> triangles_;
    int root_ = -1;
};

}  // namespace Brova
