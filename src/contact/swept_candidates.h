#pragma once

#include <cstdint>
#include <vector>

#include "contact/candidate_search.h"
#include "contact/cloth_features.h"
#include "contact/contact_grid.h"
#include "contact/swept_state.h"
#include "parallel/step_plan.h"

namespace Brova {

// The candidate pairs of continuous self-collision: particles on triangles closer than a search
// radius where they were found, mesh neighbours and near pairs left out (pieces of one
// neighbourhood cannot fold through each other under the bending of any fabric). They hold
// while no particle moves farther than the margin from there (SweptState::found_at). Found in
// parallel, each thread for a contiguous range of particles: pair k of thread t is
// (first(t)[k], second(t)[k]).
class SweptCandidates {
public:
    // Outside any region, before a frame on `threads` threads.
    void begin_frame(int threads);
    void invalidate() { ranks_ = 0; }
    // Threads that found the current candidates; 0: none.
    int ranks() const { return ranks_; }
    // The longest edge the last search allowed for.
    double searched_longest() const { return searched_longest_; }
    // Every thread of the region: the pairs within `radius`, for edges no longer than
    // `longest`; records where each particle was found.
    void search(const std::vector<Particle>& particles, const ClothFeatures& features,
                SweptState& state, double radius, double longest, ThreadTeam& team,
                Executor& executor);
    const std::vector<std::int32_t>& first(int rank) const { return first_[rank]; }
    const std::vector<std::int32_t>& second(int rank) const { return second_[rank]; }

private:
    ContactGrid grid_;
    std::vector<std::vector<std::int32_t>> first_, second_;  // per thread
    std::vector<std::vector<int>> scratch_;                  // per thread: a query's answer
    int ranks_ = 0;
    double searched_longest_ = 0.0;
};

}  // namespace Brova
