#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/cloth_features.h"
#include "contact/swept_state.h"
#include "contact/swept_tests.h"
#include "math/particle.h"

namespace Brova {

// How continuous self-collision answers the pairs a round of tests found colliding. The first
// rounds push each colliding pair apart along the direction between its features at the
// substep's start, an inelastic response that keeps the motion along the cloth, so cloth in
// constant near contact slides; later rounds, and pairs a push cannot help, put the pair back
// where the substep began. The start of a substep is free of crossings, so the rounds end, at
// the latest with every moving pair put back, and so is the end of every substep.
class SweptResponse {
public:
    // The leader, before a substep's first round.
    void begin_substep() { reverted_.clear(); }
    // The leader, after a round's tests on `ranks` threads: answers every hit of the round, in
    // one order whatever the team; whether it moved anything.
    bool respond(std::vector<Particle>& particles, const ClothFeatures& features, SweptState& state,
                 const SweptTests& tests, std::int32_t round, int ranks);
    // The particles put back in the last substep (read after the team met).
    const std::vector<std::int32_t>& reverted() const { return reverted_; }
    // Particles put back since construction (diagnostics, benchmarks).
    long long reverts() const { return reverts_; }

private:
    // Moves a colliding pair's particles (by their inverse masses) apart along the direction
    // between its features at the substep's start, to a small gap; false when there is no
    // direction to go by, the pair is apart along it already, or nothing can move.
    static bool push_apart(std::vector<Particle>& particles, const ClothFeatures& features,
                           const SweptState& state, const std::int32_t* hit);

    std::vector<std::array<std::int32_t, swept::kHitInts>> found_hits_;  // the round's, ordered
    std::vector<std::int32_t> reverted_;
    long long reverts_ = 0;
};

}  // namespace Brova
