#include "constraints/tether_set.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace Brova {

namespace {

constexpr double kUnreached = std::numeric_limits<double>::infinity();
// A path along edges at most this much longer than the straight line between its ends runs
// straight across flat cloth (edges only zig-zag around the line); a longer one goes around a
// hole or over a curve, and the path's own length is the rest distance.
constexpr double kStraightPath = 1.1;
// Tethers allow this share of the fabric's strain limit. Where the tethers of two anchors meet
// (a sheet held by two corners) each lets the cloth stretch radially from its own anchor, and
// the stretches add up across the middle: a third of the limit keeps every edge within it.
constexpr double kTetherSlackShare = 0.3;
// A particle this close to its anchor has no direction to be pulled along.
constexpr double kMinTetherDistance = 1e-9;

}  // namespace

void TetherSet::clear() {
    anchors_.clear();
    tether_start_.clear();
    anchor_of_.clear();
    lengths_.clear();
}

void TetherSet::distances_from(const std::vector<std::int32_t>& sources, std::vector<double>& dist,
                               std::vector<std::int32_t>* nearest) const {
    const std::size_t n = slack_.size();
    dist.assign(n, kUnreached);
    if (nearest) nearest->assign(n, -1);
    using Item = std::pair<double, std::int32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (const std::int32_t s : sources) {
        dist[s] = 0.0;
        if (nearest) (*nearest)[s] = s;
        queue.push({0.0, s});
    }
    while (!queue.empty()) {
        const auto [d, i] = queue.top();
        queue.pop();
        if (d > dist[i]) continue;
        for (std::int32_t k = row_start_[i]; k < row_start_[i + 1]; ++k) {
            const std::int32_t j = neighbours_[k];
            const double candidate = d + edge_lengths_[k];
            if (candidate < dist[j]) {
                dist[j] = candidate;
                if (nearest) (*nearest)[j] = (*nearest)[i];
                queue.push({candidate, j});
            }
        }
    }
}

void TetherSet::build(const std::vector<std::int32_t>& anchors,
                      const std::vector<FabricEdge>& edges,
                      const std::vector<Vector3d>& rest_positions) {
    clear();
    anchors_ = anchors;
    const std::size_t n = rest_positions.size();
    // The paths run over every edge of a fabric (its shear diagonals too, which straighten
    // them); a particle's slack is the strain limit of its stretch edges.
    slack_.assign(n, kUnreached);
    std::vector<char> fabric(n, 0);
    for (const FabricEdge& e : edges) {
        if (!e.fabric) continue;
        fabric[e.a] = fabric[e.b] = 1;
        if (!std::isfinite(e.max_strain)) continue;
        slack_[e.a] = std::min(slack_[e.a], e.max_strain);
        slack_[e.b] = std::min(slack_[e.b], e.max_strain);
    }
    std::vector<std::int32_t> degree(n + 1, 0);
    for (const FabricEdge& e : edges) {
        if (!e.fabric) continue;
        ++degree[e.a + 1];
        ++degree[e.b + 1];
    }
    row_start_.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) row_start_[i + 1] = row_start_[i] + degree[i + 1];
    neighbours_.assign(row_start_[n], 0);
    edge_lengths_.assign(row_start_[n], 0.0);
    std::vector<std::int32_t> fill(row_start_.begin(), row_start_.end() - 1);
    for (const FabricEdge& e : edges) {
        if (!e.fabric) continue;
        neighbours_[fill[e.a]] = e.b;
        edge_lengths_[fill[e.a]++] = e.rest_length;
        neighbours_[fill[e.b]] = e.a;
        edge_lengths_[fill[e.b]++] = e.rest_length;
    }

    // Per particle, the (anchor, distance) pairs it keeps, gathered source by source.
    std::vector<std::vector<std::pair<std::int32_t, double>>> kept(n);
    std::vector<double> dist;
    // Anchors are never tethered themselves: other threads read their positions meanwhile.
    std::vector<char> is_anchor(n, 0);
    for (const std::int32_t a : anchors_) is_anchor[a] = 1;
    if (anchors_.size() <= kMaxAnchorsForAll) {
        for (const std::int32_t a : anchors_) {
            distances_from({a}, dist, nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                if (!is_anchor[i] && dist[i] < kUnreached) {
                    kept[i].push_back({a, dist[i]});
                }
            }
        }
    } else {
        std::vector<std::int32_t> nearest;
        distances_from(anchors_, dist, &nearest);
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_anchor[i] && dist[i] < kUnreached) kept[i].push_back({nearest[i], dist[i]});
        }
    }
    tether_start_.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t count = 0;
        for (const auto& [anchor, d] : kept[i]) {
            // A particle with no stretch edge of its own has no limit to keep.
            if (!std::isfinite(slack_[i])) continue;
            const double straight = (rest_positions[i] - rest_positions[anchor]).norm();
            const double rest = d <= kStraightPath * straight ? straight : d;
            anchor_of_.push_back(anchor);
            lengths_.push_back(rest * (1.0 + kTetherSlackShare * slack_[i]));
            ++count;
        }
        tether_start_[i + 1] = tether_start_[i] + count;
    }
}

void TetherSet::project(Particle* particles, int part, int parts) const {
    if (lengths_.empty()) return;
    const long long n = static_cast<long long>(tether_start_.size()) - 1;
    const auto [begin, end] = share_of(n, part, parts);
    for (long long i = begin; i < end; ++i) {
        Particle& p = particles[i];
        if (p.inverse_mass == 0.0) continue;
        for (std::int32_t k = tether_start_[i]; k < tether_start_[i + 1]; ++k) {
            const Vector3d& anchor = particles[anchor_of_[k]].position;
            const Vector3d d = p.position - anchor;
            const double len_sq = d.squaredNorm();
            const double limit = lengths_[k];
            if (len_sq <= limit * limit) continue;
            const double len = std::sqrt(len_sq);
            if (len < kMinTetherDistance) continue;
            const Vector3d dir = d / len;
            p.position = anchor + limit * dir;
            // Taut, the tether also takes the particle's outward speed (an inelastic jerk).
            const double outward = dir.dot(p.position - p.old_position);
            if (outward > 0.0) p.old_position += outward * dir;
        }
    }
}

}  // namespace Brova
