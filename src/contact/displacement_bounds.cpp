#include "contact/displacement_bounds.h"

#include <algorithm>
#include <cmath>

#include "math/ccd.h"

namespace Brova {

namespace {
// Rounds judged by the true approach before the clamped one takes over, and clamped rounds
// before every particle of a pair still unsafe stops (each of those rounds stops at least one
// more, so the pass ends whatever the scene).
constexpr int kTrueRounds = 3;
constexpr int kClampedRounds = 16;
// A pair is scaled a little beyond the factor it asks, so rounding cannot leave it a hair
// short of safe round after round.
constexpr double kShrink = 0.99;

// A triangle whose area is below this share of its longest edge squared is a sliver: its
// plane is not trusted.
constexpr double kSliver = 1e-12;

Separation from_offset(const Vector3d& offset) {
    const double gap = offset.norm();
    if (!(gap > 0.0) || !std::isfinite(gap)) return {};
    return {offset / gap, gap};
}
}  // namespace

Separation vertex_triangle_separation(const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                      const Vector3d& c) {
    // The nearest point is inside the triangle (then straight across its plane) or on an
    // edge: the plane's projection only where the triangle has the area to be trusted, so a
    // crushed sliver never reports a gap larger than it has.
    Separation best;
    double best_gap = -1.0;
    const Vector3d* corners[3] = {&a, &b, &c};
    for (int k = 0; k < 3; ++k) {
        const Vector3d &u = *corners[k], &w = *corners[(k + 1) % 3];
        double s = 0.0, t = 0.0;
        ccd::nearest_on_segments(p, p, u, w, s, t);
        const Vector3d offset = p - (u + (w - u) * t);
        const double gap = offset.norm();
        if (best_gap < 0.0 || gap < best_gap) {
            best = from_offset(offset);
            best_gap = gap;
        }
    }
    const Vector3d normal = (b - a).cross(c - a);
    const double area2 = normal.squaredNorm();
    const double scale2 =
        std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()});
    if (!(area2 > kSliver * scale2 * scale2)) return best;
    const Vector3d n = normal / std::sqrt(area2);
    const double height = n.dot(p - a);
    const Vector3d q = p - height * n;
    // Inside: on the inner side of all three edges.
    const bool inside = normal.dot((b - a).cross(q - a)) >= 0.0 &&
                        normal.dot((c - b).cross(q - b)) >= 0.0 &&
                        normal.dot((a - c).cross(q - c)) >= 0.0;
    if (inside && std::abs(height) < best_gap) return from_offset(height * n);
    return best;
}

Separation edge_edge_separation(const Vector3d& p1, const Vector3d& q1, const Vector3d& p2,
                                const Vector3d& q2) {
    double s = 0.0, t = 0.0;
    ccd::nearest_on_segments(p1, q1, p2, q2, s, t);
    return from_offset((p1 + (q1 - p1) * s) - (p2 + (q2 - p2) * t));
}

double approach(const Vector3d& normal, const Vector3d* first, int first_count,
                const Vector3d* second, int second_count, bool clamped) {
    double least = clamped ? 0.0 : normal.dot(first[0]);
    for (int k = 0; k < first_count; ++k) least = std::min(least, normal.dot(first[k]));
    double most = clamped ? 0.0 : normal.dot(second[0]);
    for (int k = 0; k < second_count; ++k) most = std::max(most, normal.dot(second[k]));
    return most - least;
}

bool DisplacementBounds::surely_safe(const std::int32_t ids[4], int split, double found_gap,
                                     const Vector3d* start, const Vector3d* disp) const {
    // Between two convex features whose particles move by d, the distance changes by at most
    // the largest |d_a - d_b|, a on one and b on the other.
    double move2 = 0.0, drift2 = 0.0;
    for (int a = 0; a < split; ++a) {
        const std::int32_t i = ids[a];
        const Vector3d drift_i = start[i] - found_at_[i];
        for (int b = split; b < 4; ++b) {
            const std::int32_t j = ids[b];
            move2 = std::max(move2, (disp[i] - disp[j]).squaredNorm());
            drift2 = std::max(drift2, (drift_i - (start[j] - found_at_[j])).squaredNorm());
        }
    }
    const double room = kSafeShare * (found_gap - std::sqrt(drift2) - least_);
    return room > 0.0 && std::sqrt(move2) <= room;
}

namespace {
double factor_for(const Separation& sep, double closing, double least) {
    // A pair may close its gap down to `least`, never below: features closer than rounding can
    // judge would cross and uncross on a coin flip. Touching pairs (no direction to judge a
    // motion by) keep still until the response or the untangling takes them apart.
    if (!(sep.gap > 0.0)) return 0.0;
    const double allowed = DisplacementBounds::kSafeShare * (sep.gap - least);
    if (closing <= std::max(allowed, 0.0)) return 1.0;
    return allowed > 0.0 ? allowed / closing : 0.0;
}

bool any_tangled(const std::int32_t* ids, int count, const std::uint8_t* tangled) {
    for (int k = 0; k < count; ++k) {
        if (tangled[ids[k]] != 0) return true;
    }
    return false;
}
}  // namespace

double DisplacementBounds::vertex_triangle_factor(const ContactMesh& mesh,
                                                  const ProximitySearch& pairs, std::size_t k,
                                                  const Vector3d* start, const Vector3d* disp,
                                                  const std::uint8_t* tangled, bool clamped) const {
    const auto& pair = pairs.vertex_triangle()[k];
    const auto& t = mesh.triangles()[pair[1]];
    const std::int32_t ids[4] = {pair[0], t[0], t[1], t[2]};
    if (surely_safe(ids, 1, pairs.vertex_triangle_gap()[k], start, disp)) return 1.0;
    if (tangled != nullptr && any_tangled(ids, 1, tangled) && any_tangled(ids + 1, 3, tangled)) {
        return 1.0;
    }
    const Separation sep =
        vertex_triangle_separation(start[ids[0]], start[ids[1]], start[ids[2]], start[ids[3]]);
    const Vector3d first[1] = {disp[ids[0]]};
    const Vector3d second[3] = {disp[ids[1]], disp[ids[2]], disp[ids[3]]};
    return factor_for(sep, approach(sep.normal, first, 1, second, 3, clamped), least_);
}

double DisplacementBounds::edge_edge_factor(const ContactMesh& mesh, const ProximitySearch& pairs,
                                            std::size_t k, const Vector3d* start,
                                            const Vector3d* disp, const std::uint8_t* tangled,
                                            bool clamped) const {
    const auto& pair = pairs.edge_edge()[k];
    const auto &e = mesh.edges()[pair[0]], &f = mesh.edges()[pair[1]];
    const std::int32_t ids[4] = {e[0], e[1], f[0], f[1]};
    if (surely_safe(ids, 2, pairs.edge_edge_gap()[k], start, disp)) return 1.0;
    if (tangled != nullptr && any_tangled(ids, 2, tangled) && any_tangled(ids + 2, 2, tangled)) {
        return 1.0;
    }
    const Separation sep =
        edge_edge_separation(start[ids[0]], start[ids[1]], start[ids[2]], start[ids[3]]);
    const Vector3d first[2] = {disp[ids[0]], disp[ids[1]]};
    const Vector3d second[2] = {disp[ids[2]], disp[ids[3]]};
    return factor_for(sep, approach(sep.normal, first, 2, second, 2, clamped), least_);
}

void DisplacementBounds::limit(const ContactMesh& mesh, const ProximitySearch& pairs,
                               const Vector3d* start, Vector3d* disp, const std::uint8_t* tangled,
                               const Vector3d* found_at, double least, ThreadTeam& team,
                               Executor& executor) {
    const auto ranks = static_cast<std::size_t>(team.size());
    executor.on_leader(team, [&] {
        found_at_ = found_at;
        least_ = least;
        if (asks_.size() < ranks) asks_.resize(ranks);
        if (factor_.size() != mesh.particle_count()) factor_.assign(mesh.particle_count(), 1.0);
        if (changed_.size() != mesh.particle_count()) changed_.assign(mesh.particle_count(), 0);
        more_.assign(1, 0);
        last_scaled_ = 0;
    });
    for (int round = 0;; ++round) {
        const bool clamped = round >= kTrueRounds;
        const bool stop = round >= kTrueRounds + kClampedRounds;
        // A pair none of whose particles the last round scaled asks what it asked when last
        // judged by the same measure: nothing (it would have been scaled). Every pair is judged
        // in the first round and when the measure changes.
        const bool every = round == 0 || round == kTrueRounds;
        auto judged = [&](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
            return every || (changed_[a] | changed_[b] | changed_[c] | changed_[d]) != 0;
        };
        executor.on_each(team, [&] {
            auto& asks = asks_[static_cast<std::size_t>(team.rank())].list;
            asks.clear();
            const auto [a0, a1] =
                team.share(static_cast<long long>(pairs.vertex_triangle().size()));
            for (long long k = a0; k < a1; ++k) {
                const auto& vt = pairs.vertex_triangle()[k];
                const auto& tri = mesh.triangles()[vt[1]];
                if (!judged(vt[0], tri[0], tri[1], tri[2])) continue;
                const double f = vertex_triangle_factor(mesh, pairs, static_cast<std::size_t>(k),
                                                        start, disp, tangled, clamped);
                if (f >= 1.0) continue;
                const auto& pair = pairs.vertex_triangle()[k];
                const auto& t = mesh.triangles()[pair[1]];
                for (const std::int32_t i : {pair[0], t[0], t[1], t[2]}) {
                    asks.emplace_back(i, stop ? 0.0 : kShrink * f);
                }
            }
            const auto [b0, b1] = team.share(static_cast<long long>(pairs.edge_edge().size()));
            for (long long k = b0; k < b1; ++k) {
                const auto& ee = pairs.edge_edge()[k];
                const auto &e0 = mesh.edges()[ee[0]], &e1 = mesh.edges()[ee[1]];
                if (!judged(e0[0], e0[1], e1[0], e1[1])) continue;
                const double f = edge_edge_factor(mesh, pairs, static_cast<std::size_t>(k), start,
                                                  disp, tangled, clamped);
                if (f >= 1.0) continue;
                const auto& pair = pairs.edge_edge()[k];
                const auto &e = mesh.edges()[pair[0]], &g = mesh.edges()[pair[1]];
                for (const std::int32_t i : {e[0], e[1], g[0], g[1]}) {
                    asks.emplace_back(i, stop ? 0.0 : kShrink * f);
                }
            }
        });
        // The least factor each particle is asked for: a minimum, so the same in any order.
        executor.on_leader(team, [&] {
            for (const std::int32_t i : touched_) changed_[i] = 0;
            touched_.clear();
            for (std::size_t r = 0; r < ranks; ++r) {
                for (const auto& [i, f] : asks_[r].list) {
                    if (factor_[i] == 1.0) touched_.push_back(i);
                    factor_[i] = std::min(factor_[i], f);
                }
            }
            bool moved = false;
            for (const std::int32_t i : touched_) {
                if (!disp[i].isZero(0.0)) moved = true;
                disp[i] *= factor_[i];
                factor_[i] = 1.0;
                changed_[i] = 1;
            }
            last_scaled_ += static_cast<long long>(touched_.size());
            more_[0] = moved ? 1 : 0;
        });
        if (more_[0] == 0) break;
    }
    if (team.leader()) {
        scaled_total_ += last_scaled_;
        for (const std::int32_t i : touched_) changed_[i] = 0;
        touched_.clear();
    }
}

}  // namespace Brova
