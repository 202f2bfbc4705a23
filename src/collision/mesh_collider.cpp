#include "collision/mesh_collider.h"

#include <stdexcept>
#include <string>

namespace Brova {

namespace {

// Closer to the surface than this there is no usable direction; the face normal is used.
constexpr double kMinSurfaceDistance = 1e-6;

void check_triangle_indices(const std::vector<std::array<int, 3>>& triangles,
                            std::size_t vertex_count) {
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (int corner : triangles[t]) {
            if (corner < 0 || static_cast<std::size_t>(corner) >= vertex_count) {
                throw std::out_of_range("triangle " + std::to_string(t) + " names vertex " +
                                        std::to_string(corner) + ", out of range for " +
                                        std::to_string(vertex_count) + " vertices");
            }
        }
    }
}

}  // namespace

MeshCollider::MeshCollider(const std::vector<Vector3d>& vertices,
                           const std::vector<std::array<int, 3>>& triangles, double friction)
    : Collider(friction),
      local_vertices_(vertices),
      world_vertices_(vertices),
      triangles_(triangles) {
    check_triangle_indices(triangles_, local_vertices_.size());
    bvh_.build(world_vertices_, triangles_);
}

void MeshCollider::resolve(ParticleSpan particles, double dt, double thickness) {
    const auto& tree_triangles = bvh_.triangles();
    resolve_particles(particles, dt, [&](const Vector3d& p, Vector3d& pushed, Vector3d& n) {
        const int nearest = bvh_.nearest(world_vertices_, p);
        if (nearest < 0) return false;
        const auto& t = tree_triangles[nearest];
        const Vector3d& a = world_vertices_[t[0]];
        const Vector3d& b = world_vertices_[t[1]];
        const Vector3d& c = world_vertices_[t[2]];
        const Vector3d cp = closest_point_on_triangle(p, a, b, c);
        const double dist = (p - cp).norm();
        // Unsigned distance: a particle that passed through is pushed out
        // where it now is.
        if (!(dist <= thickness)) return false;
        if (dist > kMinSurfaceDistance) {
            n = (p - cp) / dist;
        } else {
            n = (b - a).cross(c - a);
            const double length = n.norm();
            if (length > 0.0) n /= length;
        }
        pushed = cp + n * thickness;
        return true;
    });
}

void MeshCollider::move(const Vector3d& new_position, const Quaternion& new_rotation) {
    Collider::move(new_position, new_rotation);
    // The rotation is the absolute orientation of the local vertices.
    for (std::size_t i = 0; i < local_vertices_.size(); ++i) {
        world_vertices_[i] = new_position + rotate(new_rotation, local_vertices_[i]);
    }
    bvh_.build(world_vertices_, triangles_);
}

}  // namespace Brova
