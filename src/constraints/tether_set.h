#pragma once

// Long-range attachments (Kim, Chentanez, Mueller 2012): every particle connected to an anchor
// (a pinned or immovable particle) may not move farther from it than its rest distance along
// the cloth (the straight distance where that path is nearly straight), stretched by a share
// of the fabric's strain limit. Unilateral, so the cloth still folds and
// swings freely; it only stops the stretch that a few Gauss-Seidel iterations cannot remove
// from a long chain hanging off a pin.

#include <cstdint>
#include <vector>

#include "constraints/fabric_edge.h"
#include "math/particle.h"
#include "parallel/thread_pool.h"

namespace Brova {

class TetherSet {
public:
    // Anchors up to this many get a tether each on every particle they reach; with more, each
    // particle is tethered to its nearest anchor only (a pinned edge is then one anchor per
    // particle of it, and the nearest one is what bounds the stretch).
    static constexpr std::size_t kMaxAnchorsForAll = 8;

    // Rest distances along the cloth (Dijkstra over the edges) from the sorted, unique anchors;
    // rest_positions give the straight distance that replaces a path along edges that is nearly
    // straight (edges zig-zag: a grid's path at 22.5 degrees is 8 % longer than the line).
    void build(const std::vector<std::int32_t>& anchors, const std::vector<FabricEdge>& edges,
               const std::vector<Vector3d>& rest_positions);
    void clear();
    bool empty() const { return lengths_.empty(); }
    std::size_t size() const { return lengths_.size(); }
    const std::vector<std::int32_t>& anchors() const { return anchors_; }

    // Pulls every particle of part `part` of `parts` back within reach of its anchors. A
    // particle only moves itself, so any split gives the same result.
    void project(Particle* particles, int part, int parts) const;

private:
    // Rest distances from the given sources, infinity where the cloth does not connect.
    void distances_from(const std::vector<std::int32_t>& sources, std::vector<double>& dist,
                        std::vector<std::int32_t>* nearest) const;

    std::vector<std::int32_t> anchors_;
    // The rest graph in compressed rows: neighbours of i are [row_start_[i], row_start_[i+1]).
    std::vector<std::int32_t> row_start_;
    std::vector<std::int32_t> neighbours_;
    std::vector<double> edge_lengths_;
    std::vector<double> slack_;  // per particle: the smallest strain limit of its edges
    // Tethers of particle i: [tether_start_[i], tether_start_[i + 1]) of anchor_of_ and lengths_.
    std::vector<std::int32_t> tether_start_;
    std::vector<std::int32_t> anchor_of_;
    std::vector<double> lengths_;  // largest allowed distance to the anchor
};

}  // namespace Brova
