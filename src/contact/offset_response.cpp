/*
 * Pushes contact pairs back out to the offset and damps their sliding, one pass over the candidate
 * pairs per call of solve. A pair owns four consecutive slots in corrections_, and index sorts
 * these slots by particle, so it has to run again after each change of the candidate lists and
 * before the next solve. Within solve, pairs are first measured and filtered, then their
 * corrections are written to their own slots, and positions change in a last stage that gathers
 * the slots per particle. That order lets threads read positions and write corrections without
 * locks.
 */
#include "contact/offset_response.h"

#include <algorithm>
#include <cmath>

#include "contact/displacement_bounds.h"
#include "math/ccd.h"

namespace Brova {

// Sizes the buffers for the current candidates and inverts the map from slot to particle into one
// from particle to slots. The three stages depend on each other: counts, then offsets built from
// the counts of all ranks, then the writes. The slot range a thread counts has to be the same one
// it later writes, which is why s0 and s1 are computed once.
void OffsetResponse::index(const ContactMesh& mesh, const ProximitySearch& pairs, ThreadTeam& team,
                           Executor& executor) {
    const std::size_t n = mesh.particle_count();
    const std::size_t vt = pairs.vertex_triangle().size(), ee = pairs.edge_edge().size();
    const std::size_t slots = 4 * (vt + ee);
    const auto ranks = static_cast<std::size_t>(team.size());
    // Slot 4k + corner belongs to corner of pair k, with edge pairs numbered after the vt
    // vertex-triangle pairs. With vt = 3, slot 14 gives k = 3 and corner 2: edge pair 0, second
    // edge, first particle. The corner order must match the ids arrays in vertex_triangle and
    // edge_edge, or corrections would reach the wrong particles.
    auto particle_of = [&](std::size_t slot) -> std::size_t {
        const std::size_t k = slot / 4, corner = slot % 4;
        if (k < vt) {
            const auto& pair = pairs.vertex_triangle()[k];
            return static_cast<std::size_t>(corner == 0 ? pair[0]
                                                        : mesh.triangles()[pair[1]][corner - 1]);
        }
        const auto& pair = pairs.edge_edge()[k - vt];
        return static_cast<std::size_t>(mesh.edges()[pair[corner / 2]][corner % 2]);
    };
    executor.on_leader(team, [&] {
        // Every pass writes each pair's activity and distance, and the corrections of the
        // active.
        corrections_.resize(slots);
        // One byte per pair, so threads can set the flags of neighbouring pairs at the same time
        // without touching each other's memory.
        active_.resize(vt + ee);
        nearest2_.resize(vt);
        slot_list_.resize(slots);
        next_.assign(ranks * n, 0);
    });
    // A counting sort: each thread counts its share of the slots per particle, then writes
    // them after the lower ranks' (slots ascending within each particle, on any team).
    const auto rank = static_cast<std::size_t>(team.rank());
    // Named copies: the lambdas below capture them (C++17 lambdas cannot capture a binding).
    const auto share = team.share(static_cast<long long>(slots));
    const long long s0 = share.first;
    const long long s1 = share.second;
    executor.on_each(team, [&] {
        // Each rank counts in its own row of n entries, so the increments need no atomics.
        std::int32_t* count = next_.data() + rank * n;
        for (long long s = s0; s < s1; ++s) ++count[particle_of(static_cast<std::size_t>(s))];
    });
    // Turns counts into write positions, going over the ranks within each particle. With two ranks
    // and two particles, counts {2, 1} and {1, 0} become positions {0, 3} and {2, 4}, and
    // slot_start_ becomes {0, 3, 4}. The extra last entry lets the end of particle i be read as
    // slot_start_[i + 1] for the last particle too.
    executor.on_leader(team, [&] {
        slot_start_.assign(n + 1, 0);
        std::int32_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            slot_start_[i] = at;
            for (std::size_t r = 0; r < ranks; ++r) {
                const std::int32_t count = next_[r * n + i];
                next_[r * n + i] = at;
                at += count;
            }
        }
        slot_start_[n] = at;
    });
    executor.on_each(team, [&] {
        std::int32_t* next = next_.data() + rank * n;
        for (long long s = s0; s < s1; ++s) {
            slot_list_[next[particle_of(static_cast<std::size_t>(s))]++] =
                static_cast<std::int32_t>(s);
        }
    });
}

// A cheap rejection before the exact distance is computed. The first split entries of ids form one
// feature and the rest the other: 1 for a vertex against a triangle, 2 for edge against edge. A
// false result proves nothing; the caller then measures the pair.
bool OffsetResponse::surely_apart(const std::int32_t ids[4], int split, double found_gap,
                                  const std::vector<Particle>& particles,
                                  const Settings& settings) {
    // True here means "skip this pair", whatever its distance. One tangled particle on each side
    // is enough, while a pair with tangled particles on one side alone goes on to the distance
    // test.
    if (settings.tangled != nullptr) {
        bool first = false, second = false;
        for (int k = 0; k < 4; ++k) (k < split ? first : second) |= settings.tangled[ids[k]] != 0;
        if (first && second) return true;
    }
    // Two convex features come nearer by at most the largest relative drift of a particle of
    // one and a particle of the other.
    double drift2 = 0.0;
    // A point on a feature is a weighted mean of its particles, so the relative drift of two such
    // points is a weighted mean of these cross differences and cannot exceed the largest. Motion
    // shared by both features cancels out, so cloth moving as a whole keeps its bound.
    for (int a = 0; a < split; ++a) {
        const Vector3d drift_a = particles[ids[a]].position - settings.found_at[ids[a]];
        for (int b = split; b < 4; ++b) {
            const Vector3d drift_b = particles[ids[b]].position - settings.found_at[ids[b]];
            drift2 = std::max(drift2, (drift_a - drift_b).squaredNorm());
        }
    }
    // The pass itself moves particles by up to an offset between two measures.
    return found_gap - std::sqrt(drift2) - settings.offset > settings.offset;
}

// Expects a unit normal and a depth that is not negative, which the callers ensure by returning
// early when distance >= offset; std::clamp below needs its upper bound to be no less than 0.
void OffsetResponse::correct(std::size_t slot, const std::int32_t ids[4], const double weights[4],
                             const Vector3d& normal, double depth,
                             const std::vector<Particle>& particles, const Vector3d* start,
                             const Settings& settings) {
    double denom = 0.0;
    Vector3d sliding = Vector3d::Zero();
    for (int k = 0; k < 4; ++k) {
        denom += weights[k] * weights[k] * particles[ids[k]].inverse_mass;
        // Builds the displacement of the first feature's contact point relative to the second's
        // since the substep began. Its part against the normal is the approach, the remainder is
        // the sliding.
        sliding += weights[k] * (particles[ids[k]].position - start[ids[k]]);
    }
    Vector3d* out = corrections_.data() + slot;
    // No particle with a non-zero weight can move. The slots are still cleared, because the pair
    // counts as active and solve would otherwise add values left from an earlier pass.
    if (!(denom > 0.0)) {
        for (int k = 0; k < 4; ++k) out[k].setZero();
        return;
    }
    // Coulomb: the tangential correction is at most friction x the normal one, the normal one
    // being what the pair approached by in this substep (a push beyond it that the cloth's own
    // constraints take back is no load on the contact).
    const double load = std::clamp(-sliding.dot(normal), 0.0, depth);
    sliding -= sliding.dot(normal) * normal;
    const double slide = sliding.norm();
    Vector3d held = Vector3d::Zero();
    // The guard also keeps slide out of the division when it is zero. With load 0.1, static
    // friction 0.5 and kinetic friction 0.4, a slide of 0.04 is under the limit 0.05 and is undone
    // entirely; a slide of 0.2 is reduced by 0.4 * 0.1 = 0.04.
    if (slide > 0.0) {
        held = slide <= settings.static_friction * load
                   ? Vector3d(-sliding)
                   : Vector3d(-sliding * (settings.kinetic_friction * load / slide));
    }
    // Dividing by denom makes the four moves together change the pair's separation by exactly
    // depth. For a vertex over a triangle's centre, all inverse masses 1, denom is 1 + 3/9 = 4/3;
    // a depth of 0.4 gives 0.3, so the vertex moves 0.3, each corner -0.1, and the gap opens by
    // 0.4.
    const Vector3d total = (depth * normal + held) / denom;
    for (int k = 0; k < 4; ++k) out[k] = (weights[k] * particles[ids[k]].inverse_mass) * total;
}

bool OffsetResponse::vertex_triangle(const ContactMesh& mesh, const ProximitySearch& pairs,
                                     std::size_t k, const std::vector<Particle>& particles,
                                     const Vector3d* start, const std::vector<Vector3d>& rest,
                                     const Settings& settings) {
    const auto& pair = pairs.vertex_triangle()[k];
    const auto& t = mesh.triangles()[pair[1]];
    const std::int32_t ids[4] = {pair[0], t[0], t[1], t[2]};
    if (surely_apart(ids, 1, pairs.vertex_triangle_gap()[k], particles, settings)) return false;
    const ccd::NearestOnTriangle now =
        ccd::nearest_on_triangle(particles[ids[0]].position, particles[ids[1]].position,
                                 particles[ids[2]].position, particles[ids[3]].position);
    if (!now.offset.allFinite()) return false;
    // Along the direction between the two where the substep began: the side the vertex is on.
    const Separation side =
        vertex_triangle_separation(start[ids[0]], start[ids[1]], start[ids[2]], start[ids[3]]);
    // Signed against the starting side, so a vertex that crossed the triangle gets a negative
    // distance and is pushed back through. With offset 1 and a vertex 0.2 past the surface, the
    // depth is 1.2.
    const double distance = side.normal.dot(now.offset);
    // A zero gap at the start means there is no side to push towards, so the pair is left alone.
    if (side.gap == 0.0 || distance >= settings.offset) return false;
    if (ccd::point_triangle_distance2(rest[ids[0]], rest[ids[1]], rest[ids[2]], rest[ids[3]]) <
        settings.offset * settings.offset) {
        return false;
    }
    const double weights[4] = {1.0, -now.weights[0], -now.weights[1], -now.weights[2]};
    correct(4 * k, ids, weights, side.normal, settings.offset - distance, particles, start,
            settings);
    return true;
}

bool OffsetResponse::edge_edge(const ContactMesh& mesh, const ProximitySearch& pairs, std::size_t k,
                               const std::vector<Particle>& particles, const Vector3d* start,
                               const std::vector<Vector3d>& rest, const Settings& settings) {
    const auto& pair = pairs.edge_edge()[k];
    const auto &e = mesh.edges()[pair[0]], &f = mesh.edges()[pair[1]];
    const std::int32_t ids[4] = {e[0], e[1], f[0], f[1]};
    if (surely_apart(ids, 2, pairs.edge_edge_gap()[k], particles, settings)) return false;
    const Vector3d &p1 = particles[ids[0]].position, &q1 = particles[ids[1]].position;
    const Vector3d &p2 = particles[ids[2]].position, &q2 = particles[ids[3]].position;
    double s = 0.0, t = 0.0;
    ccd::nearest_on_segments(p1, q1, p2, q2, s, t);
    // Edges meet edge to edge only where the nearest points are inside both; at an end the
    // vertex-triangle contacts answer.
    if (!(s > 0.0 && s < 1.0 && t > 0.0 && t < 1.0)) return false;
    const Vector3d offset = (p1 + (q1 - p1) * s) - (p2 + (q2 - p2) * t);
    if (!offset.allFinite()) return false;
    const Separation side =
        edge_edge_separation(start[ids[0]], start[ids[1]], start[ids[2]], start[ids[3]]);
    const double distance = side.normal.dot(offset);
    if (side.gap == 0.0 || distance >= settings.offset) return false;
    if (ccd::segment_distance2(rest[ids[0]], rest[ids[1]], rest[ids[2]], rest[ids[3]]) <
        settings.offset * settings.offset) {
        return false;
    }
    // The weights sum to zero, so a translation common to all four particles adds nothing to the
    // sliding measured in correct.
    const double weights[4] = {1.0 - s, s, -(1.0 - t), -t};
    const std::size_t slot = 4 * (pairs.vertex_triangle().size() + k);
    correct(slot, ids, weights, side.normal, settings.offset - distance, particles, start,
            settings);
    return true;
}

// All threads of the team call this together, with the candidates that index last saw. Positions
// are read in the first two stages and written in the third, so each stage must be complete on all
// threads before the next begins.
void OffsetResponse::solve(const ContactMesh& mesh, const ProximitySearch& pairs,
                           std::vector<Particle>& particles, const Vector3d* start,
                           const std::vector<Vector3d>& rest, const Settings& settings,
                           ThreadTeam& team, Executor& executor) {
    const std::size_t vt = pairs.vertex_triangle().size();
    // The leader alone resizes, and the barrier holds the others until the array is large enough
    // for their rank.
    if (team.leader() && counted_.size() < static_cast<std::size_t>(team.size())) {
        counted_.assign(static_cast<std::size_t>(team.size()), 0);
    }
    team.barrier();
    // A vertex answers only its nearest triangle: over a flat tessellated layer the others
    // are the same surface seen askew, and their slanted pushes would drag it.
    executor.on_each(team, [&] {
        const auto [a0, a1] = team.share(static_cast<long long>(vt));
        for (long long k = a0; k < a1; ++k) {
            const auto& pair = pairs.vertex_triangle()[k];
            const auto& t = mesh.triangles()[pair[1]];
            // Stored for all pairs before any comparison, because the pairs of one vertex can
            // straddle two threads' shares and the next stage reads across that border.
            nearest2_[k] =
                ccd::point_triangle_distance2(particles[pair[0]].position, particles[t[0]].position,
                                              particles[t[1]].position, particles[t[2]].position);
        }
    });
    executor.on_each(team, [&] {
        long long found = 0;
        const auto [a0, a1] = team.share(static_cast<long long>(vt));
        const auto& list = pairs.vertex_triangle();
        for (long long k = a0; k < a1; ++k) {
            bool nearest = true;
            // Relies on the search listing a vertex's pairs next to each other. Ties go to the
            // earlier pair through <= on this side and < on the other: for squared distances 4, 1,
            // 1 the second pair wins and the third loses, so equal triangles do not both push.
            for (long long j = k - 1; nearest && j >= 0 && list[j][0] == list[k][0]; --j) {
                nearest = !(nearest2_[j] <= nearest2_[k]);
            }
            for (long long j = k + 1;
                 nearest && j < static_cast<long long>(vt) && list[j][0] == list[k][0]; ++j) {
                nearest = !(nearest2_[j] < nearest2_[k]);
            }
            // A pair that is not nearest skips the contact test and its slots keep old values; the
            // zero flag is what keeps the gathering stage from reading them.
            active_[k] = nearest && vertex_triangle(mesh, pairs, static_cast<std::size_t>(k),
                                                    particles, start, rest, settings);
            found += active_[k];
        }
        const auto [b0, b1] = team.share(static_cast<long long>(pairs.edge_edge().size()));
        for (long long k = b0; k < b1; ++k) {
            active_[vt + k] = edge_edge(mesh, pairs, static_cast<std::size_t>(k), particles, start,
                                        rest, settings);
            found += active_[vt + k];
        }
        counted_[static_cast<std::size_t>(team.rank())] = found;
    });
    // Each particle's own corrections, in slot order, averaged over its contacts.
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(mesh.particle_count()));
        for (long long i = begin; i < end; ++i) {
            Vector3d sum = Vector3d::Zero();
            int count = 0;
            for (std::int32_t s = slot_start_[i]; s < slot_start_[i + 1]; ++s) {
                const std::int32_t slot = slot_list_[s];
                if (active_[static_cast<std::size_t>(slot) / 4] == 0) continue;
                sum += corrections_[slot];
                ++count;
            }
            // The mean, not the sum, keeps a particle with many contacts from overshooting: pushes
            // of 0.2 and 0.4 along one axis move it 0.3. A particle without an active slot stays
            // put, which also avoids dividing by zero.
            if (count > 0) particles[i].position += sum / count;
        }
    });
    if (team.leader()) {
        contacts_ = 0;
        // Goes up to the current team size because counted_ may be longer, with entries left from
        // a larger team.
        for (int r = 0; r < team.size(); ++r) contacts_ += counted_[static_cast<std::size_t>(r)];
    }
}

}  // namespace Brova
