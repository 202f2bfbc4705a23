#pragma once

#include <cstdint>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Shares the parts of continuous self-collision agree on.
namespace swept {
// Candidates hold while no particle has moved farther than this share of the longest rest edge
// from where they were found.
constexpr double kMargin = 0.25;
// Particles closer than this many longest rest edges at rest are near: the search leaves them
// out, and they are tested only while the cloth between them is crushed or folded (the two
// closer than kFolded of their rest distance, or an edge of either shorter than kFolded of
// its rest length).
constexpr double kNear = 1.5;
constexpr double kFolded = 0.9;
// changed of a particle the pass has not moved in this substep.
constexpr std::int32_t kNotChanged = -1;
// A hit: the kind of pair (1 vertex-triangle, 2 edge-edge) and its four particles.
constexpr std::size_t kHitInts = 5;
}  // namespace swept

// What the parts of continuous self-collision share about each particle within a substep.
struct SweptState {
    const Vector3d* start = nullptr;    // where each particle began the substep
    std::vector<Vector3d> found_at;     // where the candidates were found
    std::vector<std::uint8_t> exempt;   // being untangled this frame: never tested
    std::vector<std::uint8_t> crushed;  // an edge of it crushed in this substep
    // The round of this substep's tests after which the pass last moved it (kNotChanged: not
    // moved); a round tests again only the pairs of particles the round before moved.
    std::vector<std::int32_t> changed;
    std::vector<std::uint8_t> put_back;  // put back where the substep began

    // Before a frame of n particles; whether the count changed (the candidates are stale).
    bool begin_frame(std::size_t n) {
        const bool resized = found_at.size() != n;
        if (resized) found_at.resize(n);
        exempt.assign(n, 0);
        crushed.assign(n, 0);
        changed.assign(n, swept::kNotChanged);
        put_back.assign(n, 0);
        return resized;
    }
};

}  // namespace Brova
