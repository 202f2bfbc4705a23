#include "collision/triangle_bvh.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {

// Leaves hold at most this many triangles.
constexpr int kMaxLeafTriangles = 4;

Vector3d centroid(const std::vector<Vector3d>& v, const std::array<int, 3>& t) {
    return (v[t[0]] + v[t[1]] + v[t[2]]) / 3.0;
}

// A total order on coordinates: NaN sorts with +inf, so a broken vertex cannot break the
// ordering the selection relies on.
double sort_key(double x) {
    return std::isnan(x) ? std::numeric_limits<double>::infinity() : x;
}

int split_axis(const Vector3d& extent) {
    if (extent.y() > extent.x() && extent.y() > extent.z()) return 1;
    if (extent.z() > extent.x() && extent.z() > extent.y()) return 2;
    return 0;
}

// Squared distance from p to the box; 0 inside.
double box_distance2(const TriangleBVH::Node& node, const Vector3d& p) {
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        if (p[a] < node.box_min[a]) {
            const double d = node.box_min[a] - p[a];
            d2 += d * d;
        } else if (p[a] > node.box_max[a]) {
            const double d = p[a] - node.box_max[a];
            d2 += d * d;
        }
    }
    return d2;
}

// Nearest-triangle search: nearer child first, subtrees pruned by box distance.
class NearestSearch {
public:
    NearestSearch(const TriangleBVH& tree, const std::vector<Vector3d>& vertices, const Vector3d& p)
        : tree_(tree), vertices_(vertices), p_(p) {}

    int visit(int index) {
        const TriangleBVH::Node& node = tree_.nodes()[index];
        if (box_distance2(node, p_) > best_) return -1;
        if (node.is_leaf()) return visit_leaf(node);
        const double left_d2 = box_distance2(tree_.nodes()[node.left], p_);
        const double right_d2 = box_distance2(tree_.nodes()[node.right], p_);
        const bool left_first = left_d2 <= right_d2;
        const int near_child = left_first ? node.left : node.right;
        const int far_child = left_first ? node.right : node.left;
        const double far_d2 = left_first ? right_d2 : left_d2;
        const int first_answer = visit(near_child);
        if (far_d2 > best_) return first_answer;
        const int second_answer = visit(far_child);
        return second_answer != -1 ? second_answer : first_answer;
    }

private:
    int visit_leaf(const TriangleBVH::Node& node) {
        int found = -1;
        const auto& triangles = tree_.triangles();
        for (int k = node.first; k < node.first + node.count; ++k) {
            const auto& t = triangles[k];
            const Vector3d cp =
                closest_point_on_triangle(p_, vertices_[t[0]], vertices_[t[1]], vertices_[t[2]]);
            const double d2 = (p_ - cp).squaredNorm();
            if (d2 < best_) {
                best_ = d2;
                found = k;
            }
        }
        return found;
    }

    const TriangleBVH& tree_;
    const std::vector<Vector3d>& vertices_;
    const Vector3d& p_;
    double best_ = std::numeric_limits<double>::max();
};

}  // namespace

// Ericson, Real-Time Collision Detection, 5.1.5: Voronoi regions of the vertices, then the
// edges, then the face.
Vector3d closest_point_on_triangle(const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                   const Vector3d& c) {
    const Vector3d ab = b - a;
    const Vector3d ac = c - a;
    const Vector3d ap = p - a;
    const double d1 = ab.dot(ap);
    const double d2 = ac.dot(ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;

    const Vector3d bp = p - b;
    const double d3 = ab.dot(bp);
    const double d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3) return b;

    const Vector3d cp = p - c;
    const double d5 = ab.dot(cp);
    const double d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6) return c;

    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + ab * (d1 / (d1 - d3));

    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + ac * (d2 / (d2 - d6));

    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }

    const double k = 1.0 / (va + vb + vc);
    return a + ab * (vb * k) + ac * (vc * k);
}

void TriangleBVH::build(const std::vector<Vector3d>& vertices,
                        const std::vector<std::array<int, 3>>& triangles) {
    if (triangles.empty()) return;
    triangles_ = triangles;
    nodes_.clear();
    nodes_.reserve(2 * triangles_.size());
    root_ = build_node(vertices, 0, static_cast<int>(triangles_.size()));
}

int TriangleBVH::build_node(const std::vector<Vector3d>& vertices, int start, int end) {
    const int index = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    if (end - start > kMaxLeafTriangles) {
        Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::max());
        Vector3d hi = Vector3d::Constant(-std::numeric_limits<double>::max());
        for (int k = start; k < end; ++k) {
            const Vector3d c = centroid(vertices, triangles_[k]);
            lo = lo.cwiseMin(c);
            hi = hi.cwiseMax(c);
        }
        const int axis = split_axis(hi - lo);
        const int mid = start + (end - start) / 2;
        std::nth_element(triangles_.begin() + start, triangles_.begin() + mid,
                         triangles_.begin() + end,
                         [&](const std::array<int, 3>& s, const std::array<int, 3>& t) {
                             return sort_key(centroid(vertices, s)[axis]) <
                                    sort_key(centroid(vertices, t)[axis]);
                         });
        const int left = build_node(vertices, start, mid);
        const int right = build_node(vertices, mid, end);
        // nodes_ may have grown; take the reference only now.
        Node& node = nodes_[index];
        node.left = left;
        node.right = right;
        node.box_min = nodes_[left].box_min.cwiseMin(nodes_[right].box_min);
        node.box_max = nodes_[left].box_max.cwiseMax(nodes_[right].box_max);
    } else {
        Node& node = nodes_[index];
        node.first = start;
        node.count = end - start;
        for (int k = start; k < end; ++k) {
            for (int corner : triangles_[k]) {
                node.box_min = node.box_min.cwiseMin(vertices[corner]);
                node.box_max = node.box_max.cwiseMax(vertices[corner]);
            }
        }
    }
    return index;
}

void TriangleBVH::refit(const std::vector<Vector3d>& from, const std::vector<Vector3d>& to) {
    // Children always come after their parent (the tree is built depth first), so walking the
    // nodes backwards meets every child before its parent.
    for (std::size_t i = nodes_.size(); i-- > 0;) {
        Node& node = nodes_[i];
        if (node.is_leaf()) {
            Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::max());
            Vector3d hi = Vector3d::Constant(-std::numeric_limits<double>::max());
            for (int k = node.first; k < node.first + node.count; ++k) {
                for (int corner : triangles_[k]) {
                    lo = lo.cwiseMin(from[corner]).cwiseMin(to[corner]);
                    hi = hi.cwiseMax(from[corner]).cwiseMax(to[corner]);
                }
            }
            node.box_min = lo;
            node.box_max = hi;
        } else {
            node.box_min = nodes_[node.left].box_min.cwiseMin(nodes_[node.right].box_min);
            node.box_max = nodes_[node.left].box_max.cwiseMax(nodes_[node.right].box_max);
        }
    }
}

int TriangleBVH::nearest(const std::vector<Vector3d>& vertices, const Vector3d& p) const {
    if (root_ == -1 || nodes_.empty()) return -1;
    return NearestSearch(*this, vertices, p).visit(root_);
}

}  // namespace Brova
