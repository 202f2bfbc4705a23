#include "constraints/constraint_graph.h"

#include <algorithm>
#include <random>

#include "parallel/grain.h"
#include "parallel/thread_pool.h"

namespace Brova {

namespace {

// A uniform double in [0, 1) from two consecutive 32-bit draws: the 21 high bits of the
// first and all 32 bits of the second, scaled by 2^-53.
double unit_double(std::uint32_t r1, std::uint32_t r2) {
    constexpr double kTwoPow21 = 2097152.0;
    constexpr double kTwoPowMinus53 = 1.0 / 9007199254740992.0;
    return (static_cast<double>(r2) * kTwoPow21 + static_cast<double>(r1 >> 11)) * kTwoPowMinus53;
}

}  // namespace

void ConstraintGraph::build(const std::vector<std::unique_ptr<Constraint>>& constraints,
                            std::uint32_t seed) {
    node_count_ = static_cast<int>(constraints.size());
    edge_count_ = 0;
    neighbors_.assign(constraints.size(), {});

    // Constraints of each particle. Particle ids are dense solver indices, so a plain array
    // indexed by particle serves as the particle-to-constraints map.
    std::vector<std::vector<int>> of_particle;
    for (int k = 0; k < node_count_; ++k) {
        for (const int p : constraints[k]->particle_ids()) {
            if (p < 0) continue;
            if (static_cast<std::size_t>(p) >= of_particle.size()) of_particle.resize(p + 1);
            of_particle[p].push_back(k);
        }
    }
    for (const std::vector<int>& list : of_particle) {
        for (std::size_t a = 0; a < list.size(); ++a) {
            for (std::size_t b = a + 1; b < list.size(); ++b) {
                const int u = list[a];
                const int v = list[b];
                std::vector<int>& nu = neighbors_[u];
                if (std::find(nu.begin(), nu.end(), v) != nu.end()) continue;
                nu.push_back(v);
                neighbors_[v].push_back(u);
                ++edge_count_;
            }
        }
    }

    std::mt19937 rng(seed);
    weights_.resize(constraints.size());
    for (int k = 0; k < node_count_; ++k) {
        const std::uint32_t r1 = static_cast<std::uint32_t>(rng());
        const std::uint32_t r2 = static_cast<std::uint32_t>(rng());
        weights_[k] = unit_double(r1, r2);
    }
}

// Jones-Plassmann style passes: each pass takes every uncolored node that no uncolored
// neighbour outranks, which is an independent set of the uncolored subgraph.
std::vector<std::vector<int>> ConstraintGraph::color() const {
    const int n = node_count_;
    std::vector<char> colored(static_cast<std::size_t>(n), 0);
    std::vector<std::vector<int>> groups;
    int colored_count = 0;

    // Each pass tests the uncoloured nodes in parallel against the colouring at its start,
    // then takes the winners in node order; a node wins or loses whatever thread tests it.
    ThreadPool& pool = ThreadPool::shared();
    const int threads = n >= kMinParallelItems ? pool.max_threads() : 1;
    std::vector<std::vector<int>> winners(static_cast<std::size_t>(threads));
    while (colored_count < n) {
        pool.run(threads, [&](ThreadTeam& team) {
            std::vector<int>& mine = winners[static_cast<std::size_t>(team.rank())];
            mine.clear();
            team.for_share(n, [&](long long k) {
                if (colored[k]) return;
                const double wk = weights_[k];
                for (const int j : neighbors_[k]) {
                    if (!colored[j] && weights_[j] > wk) return;
                }
                mine.push_back(static_cast<int>(k));
            });
        });
        std::vector<int> group;
        for (std::vector<int>& mine : winners) {
            for (const int k : mine) {
                colored[k] = 1;
                group.push_back(k);
                ++colored_count;
            }
            mine.clear();
        }
        if (!group.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<std::vector<int>> ConstraintGraph::color_greedy() const {
    std::vector<int> color_of(static_cast<std::size_t>(node_count_), -1);
    std::vector<std::vector<int>> groups;
    // taken[c] == k + 1 marks color c as held by a neighbour of node k: no clearing per node.
    std::vector<int> taken;
    for (int k = 0; k < node_count_; ++k) {
        for (const int j : neighbors_[k]) {
            const int c = color_of[j];
            if (c >= 0) taken[c] = k + 1;
        }
        int c = 0;
        while (c < static_cast<int>(groups.size()) && taken[c] == k + 1) ++c;
        if (c == static_cast<int>(groups.size())) {
            groups.emplace_back();
            taken.push_back(0);
        }
        color_of[k] = c;
        groups[c].push_back(k);
    }
    return groups;
}

}  // namespace Brova
