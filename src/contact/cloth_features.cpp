/*
 * Turns a triangle list and rest positions into the lookup tables that the self-collision tests
 * read. build() filters the triangles, derives sorted unique edges, then per-particle rows,
 * neighbours and rest lengths, and takes its distance scale from the longest edge. Only with a
 * usable scale does it go on to reset the welds and collect near pairs, which need both the rows
 * and that scale. set_welds() relies on the particle count build() leaves in rest, so it has to
 * come afterwards.
 */
#include "contact/cloth_features.h"

#include <algorithm>
#include <cmath>

#include "contact/contact_grid.h"
#include "contact/mesh_groups.h"
#include "contact/swept_state.h"
#include "math/particle.h"

namespace Brova {

namespace {
// How close counts as touching, as a share of the longest rest edge.
constexpr double kTolerance = 1e-3;

}  // namespace

void ClothFeatures::clear() {
    triangles.clear();
    edges.clear();
    tri_start.clear();
    tri_list.clear();
    edge_start.clear();
    edge_list.clear();
    neighbours.clear();
    rest.clear();
    weld.clear();
}

// Each call starts from separate particles, so it replaces earlier welds instead of adding to
// them. Joins chain: pairs {2, 5} and {5, 9} give 2, 5 and 9 one common value.
void ClothFeatures::set_welds(const std::vector<std::array<std::int32_t, 2>>& pairs) {
    const std::size_t n = rest.size();
    UnionFind groups(n);
    for (const auto& pair : pairs) {
        const bool usable = std::all_of(pair.begin(), pair.end(), [&](std::int32_t i) {
            return i >= 0 && static_cast<std::size_t>(i) < n;
        });
        if (usable) groups.join(pair[0], pair[1]);
    }
    weld.resize(n);
    for (std::size_t i = 0; i < n; ++i) weld[i] = groups.find(static_cast<std::int32_t>(i));
}

void ClothFeatures::build(const std::vector<std::array<std::int32_t, 3>>& mesh,
                          const std::vector<Vector3d>& rest_positions) {
    // The arguments must not be this object's own triangles or rest: both are emptied here before
    // they are read.
    clear();
    const std::size_t n = rest_positions.size();
    rest = rest_positions;
    for (const auto& t : mesh) {
        const bool usable = std::all_of(t.begin(), t.end(), [&](std::int32_t i) {
            return i >= 0 && static_cast<std::size_t>(i) < n;
        });
        if (usable && t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) triangles.push_back(t);
    }
    for (const auto& t : triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::int32_t a = t[k], b = t[(k + 1) % 3];
            // Lower index first, so an edge shared by two triangles compares equal: {0, 1, 2} and
            // {2, 1, 3} give six entries, five after sort and unique.
            edges.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    incidence(n, triangles, tri_start, tri_list);
    incidence(n, edges, edge_start, edge_list);
    neighbours.assign(n, {});
    longest_edge = 0.0;
    edge_rest.clear();
    for (const auto& e : edges) {
        neighbours[e[0]].push_back(e[1]);
        neighbours[e[1]].push_back(e[0]);
        edge_rest.push_back((rest[e[0]] - rest[e[1]]).norm());
        longest_edge = std::max(longest_edge, edge_rest.back());
    }
    for (auto& list : neighbours) std::sort(list.begin(), list.end());
    // Every particle at one point (or a rest shape out of range): no scale to test at.
    if (!(longest_edge > 0.0) || !std::isfinite(longest_edge)) {
        clear();
        return;
    }
    tolerance = kTolerance * longest_edge;
    // Sizes weld for the new particles with none joined; stitch welds have to be set again after
    // every build.
    set_welds({});
    find_near_pairs();
}

void ClothFeatures::find_near_pairs() {
    near_first.clear();
    near_second.clear();
    near_rest.clear();
    const double near = swept::kNear * longest_edge;
    if (!(near > 0.0)) return;
    const std::size_t n = rest.size();
    std::vector<Particle> at_rest(n);
    for (std::size_t i = 0; i < n; ++i) at_rest[i].position = rest[i];
    ContactGrid grid;
    grid.build(at_rest.data(), n, near);
    std::vector<int> found;
    const std::vector<int> no_skip;
    for (std::size_t i = 0; i < n; ++i) {
        if (!on_triangle(static_cast<std::int32_t>(i))) continue;
        // Mesh neighbours too: their other edges and triangles can fold onto each other.
        grid.query_above_except(rest[i], near, static_cast<int>(i), no_skip, found);
        for (const int j : found) {
            if (!on_triangle(j)) continue;
            // The query returns only particles above i, so a pair is stored once, lower index
            // first, at the same position in all three lists.
            near_first.push_back(static_cast<std::int32_t>(i));
            near_second.push_back(j);
            near_rest.push_back((rest[j] - rest[i]).norm());
        }
    }
}

}  // namespace Brova
