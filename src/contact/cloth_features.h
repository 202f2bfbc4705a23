#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// The cloths' triangles and edges as continuous self-collision tests them, built once from the
// rest shape: per particle its triangles and edges (compressed rows), its mesh neighbours, each
// edge's rest length, and the near pairs (particles on triangles closer than kNear longest rest
// edges at rest, mesh neighbours included).
struct ClothFeatures {
    std::vector<std::array<std::int32_t, 3>> triangles;
    std::vector<std::array<std::int32_t, 2>> edges;  // ascending, each once
    // Particle i's triangles are [tri_start[i], tri_start[i + 1]) of tri_list; its edges
    // likewise.
    std::vector<std::int32_t> tri_start, tri_list, edge_start, edge_list;
    std::vector<std::vector<int>> neighbours;  // mesh neighbours, ascending
    std::vector<Vector3d> rest;
    std::vector<double> edge_rest;
    double longest_edge = 0.0;
    double tolerance = 0.0;  // how close counts as touching
    std::vector<std::int32_t> near_first, near_second;
    std::vector<double> near_rest;

    // From triangles of global particle indices (those naming a particle twice or out of
    // range are left out) and the rest positions; empty when the rest shape gives no scale.
    void build(const std::vector<std::array<std::int32_t, 3>>& mesh,
               const std::vector<Vector3d>& rest_positions);
    void clear();
    bool empty() const { return triangles.empty(); }
    bool on_triangle(std::int32_t i) const { return tri_start[i] != tri_start[i + 1]; }

private:
    void find_near_pairs();
};

}  // namespace Brova
