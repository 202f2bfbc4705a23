#pragma once

#include <array>
#include <string>
#include <vector>

#include "collision/collider.h"
#include "collision/triangle_bvh.h"

namespace Brova {

// A triangle mesh; the nearest triangle is found through a bounding-volume hierarchy.
//
// The mesh moves rigidly (move) and may also deform: set_vertices gives its vertices where
// the coming update ends, and that update sweeps each vertex in a straight line from where the
// last update left it (velocity = displacement / frame length), the tree refitted, never
// rebuilt, for every substep. A mesh once deformed keeps that sweep for every later update
// (an update without new vertices is still); one never deformed stays on the rigid path,
// unchanged.
class MeshCollider final : public Collider {
public:
    // Throws std::out_of_range when a triangle names a vertex outside `vertices`.
    MeshCollider(const std::vector<Vector3d>& vertices,
                 const std::vector<std::array<int, 3>>& triangles, double friction);

    Shape shape() const override { return Shape::kMesh; }

    void resolve(ParticleSpan particles, double dt, double thickness) override;
    void resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                       double thickness) override;
    void move(const Vector3d& new_position, const Quaternion& new_rotation) override;

    // The vertices, in the collider's frame like the constructor's, at the end of the coming
    // update; with `sweep` false they are there at once, without velocity (a body placed at
    // a run's start or where a restored state left it). Throws std::invalid_argument for
    // another vertex count or a non-finite coordinate; nothing changes then.
    void set_vertices(const std::vector<Vector3d>& vertices, bool sweep = true);
    // Whether set_vertices was ever called (the mesh sweeps its vertices from then on).
    bool deformable() const { return deformable_; }

    // Where vertex i, or the point with `barycentric` weights on the triangle of vertices
    // `corners` raised `offset` along its unit normal, stands in this substep (at the current
    // geometry between updates). Indices must name vertices.
    Vector3d substep_vertex(int i) const;
    Vector3d substep_surface_point(const std::array<int, 3>& corners, const Vector3d& barycentric,
                                   double offset) const;
    // The nearest point of the current surface to p: the corners of its triangle and its
    // barycentric weights; false without triangles.
    bool nearest_surface_point(const Vector3d& p, std::array<int, 3>& corners,
                               Vector3d& barycentric) const;

    // The file the mesh was read from ("" for one built from arrays).
    const std::string& get_mesh_path() const { return mesh_path_; }
    void set_mesh_path(const std::string& path) { mesh_path_ = path; }
    const std::vector<Vector3d>& get_local_vertices() const { return local_vertices_; }
    const std::vector<Vector3d>& get_world_vertices() const { return world_vertices_; }
    const std::vector<std::array<int, 3>>& get_triangles() const { return triangles_; }

protected:
    void frame_begun(double frame_length) override;
    void substep_begun(double remaining, double start) override;
    void frame_ended() override;

private:
    // The vertices contact is tested against now: this substep's while a deforming update
    // sweeps them, the current ones otherwise.
    const std::vector<Vector3d>& contact_vertices() const {
        return swept_ ? substep_end_ : world_vertices_;
    }
    // The surface velocity at weights w of the triangle with these corners (deforming only).
    Vector3d surface_velocity(const std::array<int, 3>& t, const Vector3d& w) const;
    // Discrete contact of one particle at p (contact geometry): false when it is farther than
    // thickness from the surface.
    bool touch(const Vector3d& p, const std::vector<Vector3d>& vertices, double thickness,
               Vector3d& pushed, Vector3d& normal, int& nearest) const;
    void push_deformed(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                       const std::array<int, 3>& t, const Vector3d& w, double dt) const;

    std::string mesh_path_;
    std::vector<Vector3d> local_vertices_;
    std::vector<Vector3d> world_vertices_;
    std::vector<std::array<int, 3>> triangles_;
    TriangleBVH bvh_;

    bool deformable_ = false;
    // Where the vertices stood when the last update ended (deformable meshes only).
    std::vector<Vector3d> previous_world_;
    // Transient state of a deforming update: per vertex its velocity, and the substep's
    // vertices at its start and end.
    bool deforming_ = false;
    bool vertices_moving_ = false;
    bool swept_ = false;
    std::vector<Vector3d> velocities_;
    std::vector<Vector3d> substep_start_;
    std::vector<Vector3d> substep_end_;
};

}  // namespace Brova
