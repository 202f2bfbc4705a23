#pragma once

#include <cstdint>
#include <vector>

#include "contact/cloth_features.h"
#include "contact/swept_candidates.h"
#include "contact/swept_state.h"
#include "math/particle.h"

namespace Brova {

// The collision tests of continuous self-collision: over the substep every particle moves on a
// straight line from where it began, and a vertex that would pass through a triangle, or an
// edge through an edge, on the way collides (continuous tests of the pair's motion,
// math/ccd.h). Each candidate pair stands for its vertices' triangles and edges; near pairs
// are tested only while the cloth between them is crushed or folded. Later rounds of a substep
// test again only what the round before moved.
class SweptTests {
public:
    // Outside any region, before a frame on `threads` threads.
    void begin_frame(int threads);
    // Thread `rank` of `ranks`: tests its candidate pairs and its share of the near ones, and
    // keeps the colliding pairs (hits(rank): kHitInts each: kind, four particles). `reach`: the
    // longest edge in this substep and the tolerance (negative: nothing to test).
    void test(const Particle* p, const ClothFeatures& features, const SweptState& state,
              const SweptCandidates& candidates, double reach, std::int32_t round, int rank,
              int ranks);
    const std::vector<std::int32_t>& hits(int rank) const { return hits_[rank]; }

private:
    // The triangles and edges of particles i and j against each other.
    void test_pair(const Particle* p, const ClothFeatures& features, const SweptState& state,
                   std::int32_t i, std::int32_t j, double reach, std::int32_t round,
                   std::vector<std::int32_t>& hits) const;
    // Whether the pair of particles ids collides in this substep: a vertex and a triangle
    // (split 1) or two edges (split 2).
    static bool collides(const Particle* p, const SweptState& state, double tolerance,
                         const std::int32_t ids[4], int split, std::int32_t round);

    std::vector<std::vector<std::int32_t>> hits_;  // per thread
};

}  // namespace Brova
