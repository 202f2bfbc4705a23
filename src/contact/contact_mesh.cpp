/*
 * Reduces a triangle list and rest positions to usable triangles, sorted unique edges,
 * per-particle rows and the mean and shortest edge length. build() starts from empty and measures
 * the edges before it makes the rows. If the mean length is not positive and finite it clears
 * everything again, so empty() tells a caller whether there is a mesh to work on.
 */
#include "contact/contact_mesh.h"

#include <algorithm>
#include <cmath>

#include "contact/mesh_groups.h"

namespace Brova {

void ContactMesh::clear() {
    triangles_.clear();
    edges_.clear();
    tri_start_.clear();
    tri_list_.clear();
    edge_start_.clear();
    edge_list_.clear();
    edge_rest_.clear();
    particles_ = 0;
    mean_edge_ = shortest_edge_ = 0.0;
}

void ContactMesh::build(const std::vector<std::array<std::int32_t, 3>>& triangles,
                        const std::vector<Vector3d>& rest_positions) {
    clear();
    const std::size_t n = rest_positions.size();
    for (const auto& t : triangles) {
        const bool usable = std::all_of(t.begin(), t.end(), [n](std::int32_t i) {
            return i >= 0 && static_cast<std::size_t>(i) < n;
        });
        if (usable && t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) triangles_.push_back(t);
    }
    for (const auto& t : triangles_) {
        for (int k = 0; k < 3; ++k) {
            const std::int32_t a = t[k], b = t[(k + 1) % 3];
            edges_.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    std::sort(edges_.begin(), edges_.end());
    edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
    double sum = 0.0, shortest = 0.0;
    for (const auto& e : edges_) {
        const double length = (rest_positions[e[0]] - rest_positions[e[1]]).norm();
        edge_rest_.push_back(length);
        sum += length;
        // Zero lengths count in the mean but not here: 0, 0.1 and 0.5 give a mean of 0.2 and a
        // shortest of 0.1.
        if (length > 0.0 && (shortest == 0.0 || length < shortest)) shortest = length;
    }
    // Without edges this avoids 0/0. A single NaN or infinite length carries through the sum, so
    // it discards the whole mesh below.
    const double mean = edges_.empty() ? 0.0 : sum / static_cast<double>(edges_.size());
    // Every particle at one point (or a rest shape out of range): no scale to work at.
    if (!(mean > 0.0) || !std::isfinite(mean)) {
        clear();
        return;
    }
    particles_ = n;
    mean_edge_ = mean;
    shortest_edge_ = shortest;
    incidence(n, triangles_, tri_start_, tri_list_);
    incidence(n, edges_, edge_start_, edge_list_);
}

}  // namespace Brova
