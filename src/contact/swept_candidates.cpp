/*
 * Rebuilds the candidate pairs in one parallel pass: the leader builds a grid over all particles,
 * then each thread queries it for its own share and fills the pair lists of its rank, so no two
 * threads append to the same list.
 */
#include "contact/swept_candidates.h"

#include "parallel/borrowed.h"

namespace Brova {

void SweptCandidates::begin_frame(int threads) {
    const auto count = static_cast<std::size_t>(threads);
    // Lists grow but never shrink, so after a smaller team the higher ranks still hold old pairs;
    // readers must stop at ranks().
    if (first_.size() < count) {
        first_.resize(count);
        second_.resize(count);
        scratch_.resize(count);
    }
}

void SweptCandidates::search(const std::vector<Particle>& particles, const ClothFeatures& features,
                             SweptState& state, double radius, double longest, ThreadTeam& team,
                             Executor& executor) {
    executor.on_leader(team, [&] { grid_.build(particles.data(), particles.size(), radius); });
    const int rank = team.rank();
    const double exclusion = swept::kNear * features.longest_edge;
    executor.on_each(team, [&] {
        Borrowed<std::int32_t> first_loan(first_[rank]);
        Borrowed<std::int32_t> second_loan(second_[rank]);
        Borrowed<int> found_loan(scratch_[rank]);
        std::vector<std::int32_t>& first = *first_loan;
        std::vector<std::int32_t>& second = *second_loan;
        std::vector<int>& found = *found_loan;
        first.clear();
        second.clear();
        const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
        for (long long i = begin; i < end; ++i) {
            // Recorded before the triangle test, so particles that yield no pairs still get a
            // reference point for the margin.
            state.found_at[i] = particles[i].position;
            if (!features.on_triangle(static_cast<std::int32_t>(i))) continue;
            // Passing i as the lowest excluded index leaves pair (3, 7) to be found from 3, not
            // again from 7.
            grid_.query_above_except(particles[i].position, radius, static_cast<int>(i),
                                     features.neighbours[i], found);
            for (const int j : found) {
                // Measured in the rest shape, so cloth folded onto a distant part of itself stays
                // a candidate.
                if ((features.rest[j] - features.rest[i]).squaredNorm() < exclusion * exclusion) {
                    continue;
                }
                if (!features.on_triangle(j)) continue;
                first.push_back(static_cast<std::int32_t>(i));
                second.push_back(j);
            }
        }
        // Before the team meets: every thread reads it right after.
        if (rank == 0) {
            ranks_ = team.size();
            searched_longest_ = longest;
        }
    });
}

}  // namespace Brova
