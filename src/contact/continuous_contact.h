#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/candidate_search.h"
#include "contact/cloth_features.h"
#include "contact/swept_candidates.h"
#include "contact/swept_response.h"
#include "contact/swept_state.h"
#include "contact/swept_tests.h"
#include "contact/untangler.h"
#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

// Cloth that never passes through itself. Over each substep every particle moves on a straight
// line from where the substep began; the pairs that would pass through each other on the way
// are answered in rounds until none collides. Its parts:
//
//   ClothFeatures    the triangles, edges and near pairs, from the rest shape;
//   SweptCandidates  the pairs close enough to meet while no particle drifts beyond a margin,
//                    searched again when one does;
//   SweptTests       the continuous tests of a round (math/ccd.h);
//   SweptResponse    the answer to a round's hits: pushes apart, then putting back;
//   Untangler        cloth found crossed at a frame's start, untangled frame by frame.
//
// Candidates are particles closer than a search radius (the longest rest edge and twice a
// margin); mesh neighbours and particles closer than the radius at rest are left out, which
// leaves a flat or gently curved cloth without candidates.
class ContinuousContact {
public:
    // The cloths' triangles (global particle indices) and rest positions; outside any region.
    // `welds`: pairs of particles stitches hold at one point (see ClothFeatures::weld).
    void set_mesh(const std::vector<std::array<std::int32_t, 3>>& triangles,
                  const std::vector<Vector3d>& rest_positions,
                  const std::vector<std::array<std::int32_t, 2>>& welds = {});
    bool has_mesh() const { return !features_.empty(); }
    const std::vector<std::array<std::int32_t, 3>>& triangles() const {
        return features_.triangles;
    }
    void clear();

    // Outside any region, before a frame's substeps: looks for crossings when due, untangles
    // what it finds and returns the count found (-1: not looked for this frame).
    long long begin_frame(std::vector<Particle>& particles, double thickness, int threads);
    // Every thread of the region, last in the substep; `starts`: where each particle stood when
    // the substep began.
    void solve(const ContactScene& scene, const Vector3d* starts, ThreadTeam& team,
               Executor& executor);

    Untangler::Schedule untangling_schedule() const { return untangler_.schedule(); }
    void set_untangling_schedule(const Untangler::Schedule& s) { untangler_.set_schedule(s); }
    void set_untangling(bool on) { untangler_.set_enabled(on); }
    bool untangling() const { return untangler_.enabled(); }
    // The particles the last untangling moved.
    const std::vector<std::int32_t>& untangled() const { return untangler_.untangled(); }
    // The particles put back in the last substep (read after the team met).
    const std::vector<std::int32_t>& reverted() const { return response_.reverted(); }
    // Crossings found at the last look (diagnostics).
    long long crossings() const { return untangler_.crossings(); }
    // Particles put back since construction (diagnostics, benchmarks).
    long long reverts() const { return response_.reverts(); }

private:
    // Every thread, its share of the particles: how far they moved in this substep and from
    // where the candidates were found, the longest edge, and which are crushed.
    void measure(const std::vector<Particle>& particles, const ThreadTeam& team);

    ClothFeatures features_;
    SweptState state_;
    SweptCandidates candidates_;
    SweptTests tests_;
    SweptResponse response_;
    Untangler untangler_;
    // Per thread: farthest move this substep, from the start and from the candidates'
    // positions, and the longest edge.
    std::vector<double> reach_;
    std::vector<char> any_;  // whether the round's response moved anything
};

}  // namespace Brova
