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
    // Keeps the tree's shape and recomputes its boxes so that each holds its triangles at both
    // `from` and `to` (the same array for a still mesh): a deforming mesh keeps the tree it
    // was built with, whose boxes then bound the triangles throughout a linear sweep between
    // the two. Both arrays must have the vertices the tree was built on.
    void refit(const std::vector<Vector3d>& from, const std::vector<Vector3d>& to);
    // Calls visit(k) for every position k in triangles() whose leaf box meets the box
    // [lo, hi].
    template <class Visit>
    void overlapping(const Vector3d& lo, const Vector3d& hi, Visit&& visit) const {
        if (root_ == -1 || nodes_.empty()) return;
        // Median splits keep the depth near log2(triangles / 4); the stack holds one pending
        // sibling per level.
        int stack[128];
        int size = 0;
        stack[size++] = root_;
        while (size > 0) {
            const Node& node = nodes_[stack[--size]];
            if ((node.box_min.array() > hi.array()).any() ||
                (node.box_max.array() < lo.array()).any()) {
                continue;
            }
            if (node.is_leaf()) {
                for (int k = node.first; k < node.first + node.count; ++k) visit(k);
            } else if (size + 2 <= 128) {
                stack[size++] = node.right;
                stack[size++] = node.left;
            }
        }
    }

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
