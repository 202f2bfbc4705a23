#include "contact/continuous_contact.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {
// Edges stretched up to this factor of the longest rest edge are allowed for.
constexpr double kStretch = 1.25;
// A search allows for edges this much longer than the longest it sees.
constexpr double kLongestSlack = 1.1;
// A drift that forces a search (no candidates yet).
constexpr double kFar = 1e300;
}  // namespace

void ContinuousContact::clear() {
    features_.clear();
    candidates_.invalidate();
    untangler_.clear();
}

void ContinuousContact::set_mesh(const std::vector<std::array<std::int32_t, 3>>& triangles,
                                 const std::vector<Vector3d>& rest_positions,
                                 const std::vector<std::array<std::int32_t, 2>>& welds) {
    clear();
    features_.build(triangles, rest_positions);
    if (!features_.empty()) features_.set_welds(welds);
}

long long ContinuousContact::begin_frame(std::vector<Particle>& particles, double thickness,
                                         int threads) {
    state_.begin_frame(particles.size());
    // Candidates are found anew every frame: the frame's result then depends on its start
    // alone, as a state file restores it (candidates kept from earlier frames would make a
    // resumed run differ from the one that saved it).
    candidates_.invalidate();
    candidates_.begin_frame(threads);
    tests_.begin_frame(threads);
    reach_.assign(3 * static_cast<std::size_t>(threads), 0.0);
    any_.assign(1, 0);
    return untangler_.begin_frame(particles, features_, state_, thickness);
}

void ContinuousContact::measure(const std::vector<Particle>& particles, const ThreadTeam& team) {
    const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
    for (long long i = begin; i < end; ++i) {
        state_.changed[i] = swept::kNotChanged;
        state_.put_back[i] = 0;
    }
    const Vector3d* start = state_.start;
    double moved = 0.0, drift = 0.0, longest2 = 0.0;
    const bool found = candidates_.ranks() == team.size();
    for (long long i = begin; i < end; ++i) {
        const Vector3d& x = particles[i].position;
        moved = std::max(moved, (x - start[i]).norm());
        // Crushed: an edge of it shorter than kFolded of its rest length, or longer than
        // kStretch of it, now or at the substep's start; either lets its neighbourhood fold
        // through itself.
        bool crushed = false;
        for (std::int32_t s = features_.edge_start[i]; s < features_.edge_start[i + 1]; ++s) {
            const auto& e = features_.edges[features_.edge_list[s]];
            const double rest = features_.edge_rest[features_.edge_list[s]];
            const double short2 = swept::kFolded * swept::kFolded * rest * rest;
            const double long2 = kStretch * kStretch * rest * rest;
            const double now = (particles[e[0]].position - particles[e[1]].position).squaredNorm();
            const double then = (start[e[0]] - start[e[1]]).squaredNorm();
            crushed = crushed || now < short2 || then < short2 || now > long2 || then > long2;
            longest2 = std::max(longest2, std::max(now, then));
        }
        state_.crushed[i] = crushed ? 1 : 0;
        if (found) {
            const Vector3d& at = state_.found_at[i];
            drift = std::max(drift, std::max((x - at).norm(), (start[i] - at).norm()));
        }
    }
    const std::size_t at = 3 * static_cast<std::size_t>(team.rank());
    reach_[at] = moved;
    reach_[at + 1] = found ? drift : kFar;
    reach_[at + 2] = std::sqrt(longest2);
}

void ContinuousContact::solve(const ContactScene& scene, const Vector3d* starts, ThreadTeam& team,
                              Executor& executor) {
    std::vector<Particle>& particles = scene.particles;
    state_.start = starts;
    executor.on_each(team, [&] { measure(particles, team); });
    double moved = 0.0, drift = 0.0, stretched = 0.0;
    for (int r = 0; r < team.size(); ++r) {
        const std::size_t at = 3 * static_cast<std::size_t>(r);
        moved = std::max(moved, reach_[at]);
        drift = std::max(drift, reach_[at + 1]);
        stretched = std::max(stretched, reach_[at + 2]);
    }
    // Features that touch put the nearest ends of the two within an edge of each other (edges
    // stretched by kStretch, or the longest of this substep if longer); near pairs, any two of
    // their particles within two.
    const double longest = std::max(kStretch * features_.longest_edge, stretched);
    const double reach = longest + features_.tolerance;
    const double margin = swept::kMargin * features_.longest_edge;
    // A particle gone to infinity (a blown-up frame) leaves no radius to search with: nothing
    // is tested until it comes back.
    const bool searchable = std::isfinite(moved);
    // Candidates found for shorter edges miss pairs that longer ones bring together.
    if (searchable && (!(drift <= margin) || longest > candidates_.searched_longest())) {
        // A pair that touches within this substep was within an edge of each other then, so
        // within that and both moves now; later substeps, while no particle drifts beyond the
        // margin, within that and twice the margin.
        // With room for edges to stretch further, so a growing one does not search every time.
        const double allowed = kLongestSlack * longest;
        candidates_.search(particles, features_, state_, allowed + 2.0 * margin + 2.0 * moved,
                           allowed, team, executor);
    }
    if (team.leader()) response_.begin_substep();
    const int rank = team.rank();
    for (std::int32_t round = 0;; ++round) {
        executor.on_each(team, [&] {
            tests_.test(particles.data(), features_, state_, candidates_, searchable ? reach : -1.0,
                        round, rank, team.size());
        });
        executor.on_leader(team, [&] {
            any_[0] = response_.respond(particles, features_, state_, tests_, round, team.size());
        });
        if (any_[0] == 0) break;
    }
}

}  // namespace Brova
