/*
 * Finds the vertex-triangle and edge-edge pairs that collide while particles move in straight
 * lines from their substep start to their current position. Each thread walks its own candidate
 * pairs and a share of the near pairs, expands every particle pair into the features around it,
 * and drops what cheap checks rule out before the exact continuous test runs. Threads only read
 * the particles and shared state and write to their own hit list, so positions must stay still
 * during a round. The lists must be sized for the team before the threads start.
 */
#include "contact/swept_tests.h"

#include "math/ccd.h"
#include "parallel/borrowed.h"
#include "parallel/thread_pool.h"

namespace Brova {

namespace {
// Whether the boxes swept by features [0, split) and [split, 4) of a pair, grown by `pad`,
// overlap: features that never share a box cannot touch.
bool swept_boxes_meet(const Vector3d a[4], const Vector3d b[4], int split, double pad) {
    // Motion is straight, so a box around a vertex's start and end holds its whole path.
    Vector3d lo1 = a[0].cwiseMin(b[0]), hi1 = a[0].cwiseMax(b[0]);
    for (int k = 1; k < split; ++k) {
        lo1 = lo1.cwiseMin(a[k]).cwiseMin(b[k]);
        hi1 = hi1.cwiseMax(a[k]).cwiseMax(b[k]);
    }
    Vector3d lo2 = a[split].cwiseMin(b[split]), hi2 = a[split].cwiseMax(b[split]);
    for (int k = split + 1; k < 4; ++k) {
        lo2 = lo2.cwiseMin(a[k]).cwiseMin(b[k]);
        hi2 = hi2.cwiseMax(a[k]).cwiseMax(b[k]);
    }
    // The pad keeps near misses within the tolerance: on one axis, lo1 = 1.05 against hi2 = 1.0
    // still passes with a pad of 0.1.
    return (lo1.array() <= hi2.array() + pad).all() && (lo2.array() <= hi1.array() + pad).all();
}
}  // namespace

void SweptTests::begin_frame(int threads) {
    // The lists only grow, so a smaller team leaves the higher ranks' old hits in place.
    if (hits_.size() < static_cast<std::size_t>(threads)) {
        hits_.resize(static_cast<std::size_t>(threads));
    }
}

bool SweptTests::collides(const Particle* p, const SweptState& state, double tolerance,
                          const std::int32_t ids[4], int split, std::int32_t round) {
    Vector3d a[4], b[4];
    // Round 0 counts every pair as changed; later, one particle marked with this round's number is
    // enough.
    bool moving = false, changed = round == 0;
    for (int k = 0; k < 4; ++k) {
        // One exempt particle rules out the whole pair.
        if (state.exempt[ids[k]] != 0) return false;
        a[k] = state.start[ids[k]];
        b[k] = p[ids[k]].position;
        moving = moving || a[k] != b[k];
        changed = changed || state.changed[ids[k]] == round;
    }
    // Later rounds only test again what the last one changed.
    if (!changed || !moving || !swept_boxes_meet(a, b, split, tolerance)) return false;
    return split == 1 ? ccd::vertex_triangle(a, b, tolerance) : ccd::edge_edge(a, b, tolerance);
}

void SweptTests::test_pair(const Particle* p, const ClothFeatures& features,
                           const SweptState& state, std::int32_t i, std::int32_t j, double reach,
                           std::int32_t round, std::vector<std::int32_t>& hits) const {
    if (state.exempt[i] != 0 || state.exempt[j] != 0 || features.welded(i, j)) return;
    const Vector3d* start = state.start;
    // They moved straight, so no nearer than where they began less both moves.
    const double apart = (start[i] - start[j]).norm() - (p[i].position - start[i]).norm() -
                         (p[j].position - start[j]).norm();
    // With a start distance of 10 and moves of 2 and 3, the particles stay at least 5 apart, so a
    // reach of 4 skips them.
    if (apart > reach) return;
    const double tolerance = features.tolerance;
    // Vertex against the other's triangles, both ways.
    for (int side = 0; side < 2; ++side) {
        const std::int32_t v = side == 0 ? i : j, other = side == 0 ? j : i;
        for (std::int32_t s = features.tri_start[other]; s < features.tri_start[other + 1]; ++s) {
            const auto& tri = features.triangles[features.tri_list[s]];
            // A triangle sharing a welded corner with v meets it there anyway, which is no
            // collision.
            if (features.welded(tri[0], v) || features.welded(tri[1], v) ||
                features.welded(tri[2], v)) {
                continue;
            }
            const std::int32_t ids[4] = {v, tri[0], tri[1], tri[2]};
            if (collides(p, state, tolerance, ids, 1, round)) {
                hits.insert(hits.end(), {1, v, tri[0], tri[1], tri[2]});
            }
        }
    }
    // Their edges against each other.
    for (std::int32_t s = features.edge_start[i]; s < features.edge_start[i + 1]; ++s) {
        const auto& ee = features.edges[features.edge_list[s]];
        for (std::int32_t r = features.edge_start[j]; r < features.edge_start[j + 1]; ++r) {
            const auto& ff = features.edges[features.edge_list[r]];
            if (features.welded(ee[0], ff[0]) || features.welded(ee[0], ff[1]) ||
                features.welded(ee[1], ff[0]) || features.welded(ee[1], ff[1])) {
                continue;
            }
            const std::int32_t ids[4] = {ee[0], ee[1], ff[0], ff[1]};
            if (collides(p, state, tolerance, ids, 2, round)) {
                // Neighbouring particle pairs can lead to the same two edges, so a hit may be
                // listed more than once.
                hits.insert(hits.end(), {2, ee[0], ee[1], ff[0], ff[1]});
            }
        }
    }
}

void SweptTests::test(const Particle* p, const ClothFeatures& features, const SweptState& state,
                      const SweptCandidates& candidates, double reach, std::int32_t round, int rank,
                      int ranks) {
    Borrowed<std::int32_t> loan(hits_[rank]);
    std::vector<std::int32_t>& hits = *loan;
    // Cleared before the early return, so a round with nothing to test leaves no hits from the
    // previous one.
    hits.clear();
    if (reach < 0.0) return;
    // A rank beyond those the candidates were built for has no list, but still takes its share of
    // near pairs.
    if (candidates.ranks() > rank) {
        const std::vector<std::int32_t>& first = candidates.first(rank);
        const std::vector<std::int32_t>& second = candidates.second(rank);
        for (std::size_t k = 0; k < first.size(); ++k) {
            test_pair(p, features, state, first[k], second[k], reach, round, hits);
        }
    }
    // Near pairs, while the cloth between them is crushed or folded.
    const auto [begin, end] =
        share_of(static_cast<long long>(features.near_first.size()), rank, ranks);
    for (long long k = begin; k < end; ++k) {
        const std::int32_t i = features.near_first[k], j = features.near_second[k];
        const double folded = swept::kFolded * features.near_rest[k];
        const double d2 = folded * folded;
        // Both ends of the motion count, so a pair that starts folded and opens is still tested. A
        // rest distance of 2.0 gives folded = 1.8 and d2 = 3.24; a distance of 1.7 squares to
        // 2.89, and the pair is tested.
        if (state.crushed[i] == 0 && state.crushed[j] == 0 &&
            (p[i].position - p[j].position).squaredNorm() >= d2 &&
            (state.start[i] - state.start[j]).squaredNorm() >= d2) {
            continue;
        }
        test_pair(p, features, state, i, j, 2.0 * reach, round, hits);
    }
}

}  // namespace Brova
