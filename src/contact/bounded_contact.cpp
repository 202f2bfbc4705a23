#include "contact/bounded_contact.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {
// The contact offset is at most this share of the shortest rest edge (no two features of a
// flat cloth that share no particle are nearer than about 0.7 edges), and this share of it at
// zero thickness.
constexpr double kOffsetEdgeShare = 0.3;
constexpr double kZeroThicknessShare = 0.1;
// A search allows each particle this many times the motion it has now, and at least this
// share of the offset: room to move and drift before the next search.
constexpr double kAllowance = 1.25;
constexpr double kFloorShare = 0.5;
// Motion regions are at least this many mean edges wide, and this much wider than the room
// they must leave.
constexpr double kRegionEdges = 3.0;
constexpr double kRegionSlack = 1.25;
// No two features come nearer than this share of the mean edge: below it the crossing of an
// edge and a triangle is a matter of rounding.
constexpr double kLeastGapShare = 1e-3;
// Jacobi passes of the response per substep.
constexpr int kResponsePasses = 1;
}  // namespace

void BoundedContact::clear() {
    mesh_.clear();
    search_.clear();
    untangling_.clear();
    found_ = false;
}

void BoundedContact::set_mesh(const std::vector<std::array<std::int32_t, 3>>& triangles,
                              const std::vector<Vector3d>& rest_positions) {
    clear();
    mesh_.build(triangles, rest_positions);
}

long long BoundedContact::begin_frame(const std::vector<Particle>& particles, double thickness,
                                      int threads) {
    const std::size_t n = particles.size();
    if (start_.size() != n) {
        start_.assign(n, Vector3d::Zero());
        disp_.assign(n, Vector3d::Zero());
        found_at_.assign(n, Vector3d::Zero());
        motion_.assign(n, 0.0);
        drift_start_.assign(n, 0.0);
        drift_now_.assign(n, 0.0);
        allowed_.assign(n, 0.0);
        reach_.assign(n, 0.0);
        found_ = false;
    }
    if (thickness != thickness_) found_ = false;
    thickness_ = thickness;
    const double shortest = mesh_.shortest_edge();
    offset_ = thickness > 0.0 ? std::min(thickness, kOffsetEdgeShare * shortest)
                              : kZeroThicknessShare * kOffsetEdgeShare * shortest;
    const auto count = static_cast<std::size_t>(std::max(threads, 1));
    lo_.assign(3 * count, Vector3d::Zero());
    hi_.assign(3 * count, Vector3d::Zero());
    beyond_.assign(count, 0);
    longest_.assign(count, 0.0);
    return untangling_.begin_frame(mesh_, particles, untangling_on_);
}

void BoundedContact::begin_substep(const std::vector<Vector3d>& starts,
                                   const std::vector<Particle>& particles, ThreadTeam& team,
                                   Executor& executor) {
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
        for (long long i = begin; i < end; ++i) start_[i] = starts[i];
        const auto [e0, e1] = team.share(static_cast<long long>(mesh_.edges().size()));
        double longest2 = 0.0;
        for (long long e = e0; e < e1; ++e) {
            const auto& edge = mesh_.edges()[e];
            longest2 = std::max(longest2, (starts[edge[0]] - starts[edge[1]]).squaredNorm());
        }
        longest_[static_cast<std::size_t>(team.rank())] = std::sqrt(longest2);
        if (team.leader()) {
            regions_set_ = false;
            from_zero_ = false;
        }
    });
}

void BoundedContact::measure(const std::vector<Particle>& particles, bool from_positions,
                             ThreadTeam& team, Executor& executor) {
    const auto rank = static_cast<std::size_t>(team.rank());
    const bool found = found_;
    auto vector_of = [&](int set, long long i) -> Vector3d {
        if (set == 0) return disp_[i];
        if (set == 1) return start_[i] - found_at_[i];
        return particles[i].position - found_at_[i];
    };
    const int sets = found ? 3 : 1;
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
        // Kept locally, written once: the threads' slots share cache lines.
        Vector3d lo[3], hi[3];
        for (int set = 0; set < 3; ++set) {
            lo[set] = Vector3d::Constant(1e300);
            hi[set] = Vector3d::Constant(-1e300);
        }
        for (long long i = begin; i < end; ++i) {
            if (from_positions) disp_[i] = particles[i].position - start_[i];
            for (int set = 0; set < sets; ++set) {
                const Vector3d v = vector_of(set, i);
                lo[set] = lo[set].cwiseMin(v);
                hi[set] = hi[set].cwiseMax(v);
            }
        }
        for (int set = 0; set < 3; ++set) {
            lo_[3 * rank + set] = lo[set];
            hi_[3 * rank + set] = hi[set];
        }
    });
    // Minima and maxima: the same whatever the team.
    executor.on_leader(team, [&] {
        for (int set = 0; set < 3; ++set) {
            Vector3d lo = lo_[set], hi = hi_[set];
            for (int r = 1; r < team.size(); ++r) {
                lo = lo.cwiseMin(lo_[3 * r + set]);
                hi = hi.cwiseMax(hi_[3 * r + set]);
            }
            centres_[set] = set < sets && lo.allFinite() && hi.allFinite()
                                ? Vector3d(0.5 * (lo + hi))
                                : Vector3d::Zero();
            if (set == 0)
                spread_ = lo.allFinite() && hi.allFinite() ? 0.5 * (hi - lo).norm() : 1e300;
        }
        place_regions(team.size());
    });
    // The regions' centres, then their spreads, each thread for its share of the regions.
    if (!from_zero_) {
        const auto regions = static_cast<long long>(regions_.size() > 0.0 ? regions_.regions() : 0);
        executor.on_each(team, [&] {
            const auto [r0, r1] = team.share(regions);
            const auto first = static_cast<std::size_t>(r0), last = static_cast<std::size_t>(r1);
            regions_.centres(0, first, last, [&](std::size_t i) { return disp_[i]; });
            if (found) {
                regions_.centres(1, first, last,
                                 [&](std::size_t i) { return Vector3d(start_[i] - found_at_[i]); });
                regions_.centres(2, first, last, [&](std::size_t i) {
                    return Vector3d(particles[i].position - found_at_[i]);
                });
            }
        });
        executor.on_each(team, [&] {
            const auto [r0, r1] = team.share(regions);
            for (int set = 0; set < sets; ++set) {
                regions_.spreads(set, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1));
            }
        });
    }
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
        bool beyond = !found;
        const double share = DisplacementBounds::kSafeShare;
        for (long long i = begin; i < end; ++i) {
            const auto id = static_cast<std::int32_t>(i);
            motion_[i] = regions_.bound(0, id, disp_[i]);
            if (!found) continue;
            drift_start_[i] = regions_.bound(1, id, start_[i] - found_at_[i]);
            drift_now_[i] = regions_.bound(2, id, particles[i].position - found_at_[i]);
            // Pairs left out were farther apart than their reach where found; the bound needs
            // each particle's motion and drift within what its reach allowed for, the response
            // its drift since within the reach beyond the offset.
            beyond = beyond || !(motion_[i] + share * drift_start_[i] <= allowed_[i]) ||
                     !(drift_now_[i] <= allowed_[i] / share);
        }
        beyond_[rank] = beyond ? 1 : 0;
    });
    executor.on_leader(team, [&] {
        within_ = true;
        for (int r = 0; r < team.size(); ++r) within_ = within_ && beyond_[r] == 0;
    });
}

void BoundedContact::place_regions(int ranks) {
    if (from_zero_) return;  // one region from no motion, set by solve()
    double longest = 0.0;
    for (int r = 0; r < ranks; ++r)
        longest = std::max(longest, longest_[static_cast<std::size_t>(r)]);
    // Particles in regions that are not neighbours are more than a region apart, so their
    // features at least a region less two edges: the region must leave room there for any two
    // particles' motion (twice the farthest from the displacements' centre).
    const double needed = std::max(
        kRegionEdges * mesh_.mean_edge(),
        kRegionSlack * (2.0 * longest + offset_ + 2.0 * spread_ / DisplacementBounds::kSafeShare));
    if (!regions_set_ || needed > regions_.size()) {
        regions_.assign(start_.data(), start_.size(), needed);
        regions_set_ = true;
    }
}

void BoundedContact::ensure_candidates(ThreadTeam& team, Executor& executor) {
    if (found_ && within_) return;
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(start_.size()));
        const double floor = kFloorShare * offset_;
        for (long long i = begin; i < end; ++i) {
            found_at_[i] = start_[i];
            allowed_[i] = kAllowance * motion_[i] + floor;
            // The pair's reach is the sum of its features': half the offset each.
            reach_[i] = allowed_[i] / DisplacementBounds::kSafeShare + 0.5 * offset_;
            drift_start_[i] = 0.0;
            drift_now_[i] = motion_[i];
        }
    });
    search_.search(mesh_, start_.data(), reach_.data(), team, executor);
    response_.index(mesh_, search_, team, executor);
    if (team.leader()) found_ = true;
    team.barrier();
}

void BoundedContact::solve(std::vector<Particle>& particles, const std::vector<Vector3d>& rest,
                           double h, ThreadTeam& team, Executor& executor) {
    if (mesh_.empty() || mesh_.particle_count() != particles.size()) return;
    measure(particles, true, team, executor);
    // A particle gone to infinity (a blown-up frame) leaves nothing to bound by.
    if (!centres_[0].allFinite()) return;
    ensure_candidates(team, executor);
    measure(particles, true, team, executor);
    const OffsetResponse::Settings settings{offset_, static_friction_, kinetic_friction_,
                                            found_at_.data(), untangling_.tangled()};
    for (int pass = 0; pass < kResponsePasses; ++pass) {
        response_.solve(mesh_, search_, particles, start_.data(), rest, settings, team, executor);
    }
    if (untangling_.active()) {
        executor.on_leader(team, [&] { untangling_.push(particles, h); });
    }
    const std::uint8_t* tangled = untangling_.tangled();
    for (int attempt = 0;; ++attempt) {
        measure(particles, attempt == 0, team, executor);
        // The last attempt measures from no motion at all: scaling only shortens every
        // displacement, so the reach it searched with still holds afterwards.
        const bool from_zero = attempt == 2;
        if (from_zero) {
            executor.on_leader(team, [&] {
                from_zero_ = true;
                regions_.assign_one(particles.size());
            });
            measure(particles, false, team, executor);
            if (team.leader()) within_ = false;
            team.barrier();
        }
        ensure_candidates(team, executor);
        bounds_.limit(mesh_, search_, start_.data(), disp_.data(), tangled, found_at_.data(),
                      kLeastGapShare * mesh_.mean_edge(), team, executor);
        if (from_zero) break;
        // Pairs the search did not find stay farther apart than their particles now move.
        measure(particles, false, team, executor);
        if (within_) break;
    }
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
        for (long long i = begin; i < end; ++i) {
            // Only what the bound scaled: the rest keep their positions to the last bit.
            if (disp_[i] != particles[i].position - start_[i]) {
                particles[i].position = start_[i] + disp_[i];
            }
        }
    });
}

}  // namespace Brova
