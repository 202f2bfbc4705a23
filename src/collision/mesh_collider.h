#pragma once

#include <array>
#include <string>
#include <vector>

#include "collision/collider.h"
#include "collision/triangle_bvh.h"

namespace Brova {

// A rigid triangle mesh; the nearest triangle is found through a bounding-volume hierarchy.
class MeshCollider final : public Collider {
public:
    // Throws std::out_of_range when a triangle names a vertex outside `vertices`.
    MeshCollider(const std::vector<Vector3d>& vertices,
                 const std::vector<std::array<int, 3>>& triangles, double friction);

    Shape shape() const override { return Shape::kMesh; }

    void resolve(ParticleSpan particles, double dt, double thickness) override;
    void move(const Vector3d& new_position, const Quaternion& new_rotation) override;

    // The file the mesh was read from ("" for one built from arrays).
    const std::string& get_mesh_path() const { return mesh_path_; }
    void set_mesh_path(const std::string& path) { mesh_path_ = path; }
    const std::vector<Vector3d>& get_local_vertices() const { return local_vertices_; }
    const std::vector<Vector3d>& get_world_vertices() const { return world_vertices_; }
    const std::vector<std::array<int, 3>>& get_triangles() const { return triangles_; }

private:
    std::string mesh_path_;
    std::vector<Vector3d> local_vertices_;
    std::vector<Vector3d> world_vertices_;
    std::vector<std::array<int, 3>> triangles_;
    TriangleBVH bvh_;
};

}  // namespace Brova
