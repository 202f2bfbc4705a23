#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// An animated polygon mesh read whole from an Alembic (Ogawa) cache: its triangles (polygons
// split into fans), and per sample its time and vertex positions in world space (the
// transforms above the mesh applied).
class AlembicMeshReader {
public:
    // Reads the polygon mesh at `object_path` ("/body_xform/body_mesh"), or the first one met
    // depth first when it is empty. Throws std::runtime_error, naming the file, for a file
    // that is missing, not an Alembic cache or incomplete (truncated), a cache without that
    // polygon mesh, a mesh without samples or vertices, a non-finite position, and a mesh
    // whose topology changes between samples. The file is read in a child process first, so
    // one that would crash the Alembic library is refused the same way.
    explicit AlembicMeshReader(const std::string& path, const std::string& object_path = "");

    const std::string& path() const { return path_; }
    // Where the mesh is in the cache's hierarchy.
    const std::string& object_path() const { return object_path_; }
    const std::vector<std::array<int, 3>>& triangles() const { return triangles_; }
    std::size_t vertex_count() const { return vertex_count_; }
    std::size_t sample_count() const { return times_.size(); }
    // Ascending times of the samples, in seconds.
    const std::vector<double>& sample_times() const { return times_; }
    // Throws std::out_of_range for an index past the last sample.
    const std::vector<Vector3d>& sample(std::size_t index) const;
    // The positions at `time`: linear between the two samples around it, the first or last
    // sample before and after them.
    std::vector<Vector3d> positions_at(double time) const;

    // Texture coordinates of the first sample when the mesh has them in a form that fits its
    // faces (per polygon corner or per vertex): the values, and per corner of triangles() the
    // number of its value. Both empty otherwise.
    const std::vector<std::array<float, 2>>& uv_values() const { return uv_values_; }
    const std::vector<std::uint32_t>& uv_indices() const { return uv_indices_; }
    // Per-vertex normals and velocities of a sample, in world space, when every sample has
    // them; has_*() says whether they do. Throws std::out_of_range otherwise.
    bool has_normals() const { return !normals_.empty(); }
    bool has_velocities() const { return !velocities_.empty(); }
    const std::vector<Vector3d>& normals(std::size_t index) const;
    const std::vector<Vector3d>& velocities(std::size_t index) const;

private:
    struct Unchecked {};
    AlembicMeshReader(Unchecked, const std::string& path) : path_(path) {}
    void load(const std::string& object_path);

    std::string path_;
    std::string object_path_;
    std::vector<std::array<int, 3>> triangles_;
    std::size_t vertex_count_ = 0;
    std::vector<double> times_;
    std::vector<std::vector<Vector3d>> samples_;
    std::vector<std::array<float, 2>> uv_values_;
    std::vector<std::uint32_t> uv_indices_;
    std::vector<std::vector<Vector3d>> normals_;
    std::vector<std::vector<Vector3d>> velocities_;
};

}  // namespace Brova
