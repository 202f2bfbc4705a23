#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "constraints/constraint.h"

namespace Brova {

// Conflict graph of the main constraint list, colored by a randomized parallel
// independent-set method (Luby/Jones-Plassmann style) with MT19937 priorities.
class ConstraintGraph {
public:
    void build(const std::vector<std::unique_ptr<Constraint>>& constraints, std::uint32_t seed);
    std::vector<std::vector<int>> color() const;
    // First-fit greedy coloring in constraint order: each constraint takes the lowest color
    // none of its neighbours holds. Needs far fewer colors than color() on cloth meshes, so a
    // substep waits at fewer group boundaries; deterministic, but not color()'s groups.
    std::vector<std::vector<int>> color_greedy() const;

    int node_count() const { return node_count_; }
    int edge_count() const { return edge_count_; }
    const std::vector<double>& weights() const { return weights_; }
    const std::vector<std::vector<int>>& neighbors() const { return neighbors_; }

private:
    int node_count_ = 0;
    int edge_count_ = 0;
    std::vector<std::vector<int>> neighbors_;
    std::vector<double> weights_;
};

}  // namespace Brova
