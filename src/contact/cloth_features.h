#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// The cloths' triangles and edges as continuous self-collision tests them, built once from the
// rest shape: per particle its triangles and edges (compressed rows), its mesh neighbours, each
// edge's rest length, and the near pairs (particles on triangles closer than kNear longest rest
// edges at rest, mesh neighbours included), and the particles welded together by stitches.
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
    // Per particle: the lowest particle that stitches hold at one point with it (itself when
    // none). Welded particles are one vertex to the tests: features that meet at a seam touch
    // there as features sharing a vertex do, so they never count as colliding.
    std::vector<std::int32_t> weld;

    // From triangles of global particle indices (those naming a particle twice or out of
    // range are left out) and the rest positions; empty when the rest shape gives no scale.
    void build(const std::vector<std::array<std::int32_t, 3>>& mesh,
               const std::vector<Vector3d>& rest_positions);
    // Welds the two particles of every pair (stitches of rest length 0); pairs naming a
    // particle out of range are left out.
    void set_welds(const std::vector<std::array<std::int32_t, 2>>& pairs);
    bool welded(std::int32_t i, std::int32_t j) const { return weld[i] == weld[j]; }
    void clear();
    bool empty() const { return triangles.empty(); }
    bool on_triangle(std::int32_t i) const { return tri_start[i] != tri_start[i + 1]; }

private:
    void find_near_pairs();
};

}  // namespace Brova
