#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// The cloths' surface as the bounded contact sees it: triangles, their unique edges, and per
// particle the triangles and edges it belongs to (compressed rows), with the rest lengths that
// set the contact's scale. Built once per change of the cloths; read-only in the substeps.
class ContactMesh {
public:
    // Triangles naming particles outside [0, rest_positions.size()) or a particle twice are
    // left out. empty() afterwards when nothing usable is left (no triangle, no length).
    void build(const std::vector<std::array<std::int32_t, 3>>& triangles,
               const std::vector<Vector3d>& rest_positions);
    void clear();
    bool empty() const { return triangles_.empty(); }

    const std::vector<std::array<std::int32_t, 3>>& triangles() const { return triangles_; }
    const std::vector<std::array<std::int32_t, 2>>& edges() const { return edges_; }
    std::size_t particle_count() const { return particles_; }
    // Particle i's edges: edge_list()[edge_start()[i] .. edge_start()[i + 1]).
    const std::vector<std::int32_t>& edge_start() const { return edge_start_; }
    const std::vector<std::int32_t>& edge_list() const { return edge_list_; }
    const std::vector<std::int32_t>& triangle_start() const { return tri_start_; }
    const std::vector<std::int32_t>& triangle_list() const { return tri_list_; }
    const std::vector<double>& edge_rest() const { return edge_rest_; }
    double mean_edge() const { return mean_edge_; }
    double shortest_edge() const { return shortest_edge_; }

private:
    std::vector<std::array<std::int32_t, 3>> triangles_;
    std::vector<std::array<std::int32_t, 2>> edges_;
    std::vector<std::int32_t> tri_start_, tri_list_, edge_start_, edge_list_;
    std::vector<double> edge_rest_;
    std::size_t particles_ = 0;
    double mean_edge_ = 0.0;
    double shortest_edge_ = 0.0;
};

}  // namespace Brova
