#include "contact/continuous_contact.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

#include "math/ccd.h"
#include "parallel/borrowed.h"

namespace Brova {

namespace {
// Candidates hold while no particle has moved farther than this share of the longest rest edge
// from where they were found.
constexpr double kMargin = 0.25;
// Particles closer than this many longest rest edges at rest are near: the search leaves them
// out, and they are tested only while the cloth between them is crushed or folded (the two
// closer than kFolded of their rest distance, or an edge of either shorter than kFolded of
// its rest length).
constexpr double kNear = 1.5;
constexpr double kFolded = 0.9;
// Edges stretched up to this factor of the longest rest edge are allowed for.
constexpr double kStretch = 1.25;
// A search allows for edges this much longer than the longest it sees.
constexpr double kLongestSlack = 1.1;
// How close counts as touching, as a share of the longest rest edge.
constexpr double kTolerance = 1e-3;
// A drift that forces a search (no candidates yet).
constexpr double kFar = 1e300;
// changed_ of a particle the pass has not moved in this substep.
constexpr std::int32_t kNotReverted = -1;
// Rounds of a substep that push colliding pairs apart before the rounds that put them back.
constexpr std::int32_t kPushRounds = 4;
// Where a push leaves a pair: this many tolerances apart along their separation.
constexpr double kPushGap = 10.0;
// A hit: the kind of pair (1 vertex-triangle, 2 edge-edge) and its four particles.
constexpr std::size_t kHitInts = 5;
// A cloth found free of crossings is looked at again after this many frames.
constexpr int kLookPeriod = 8;
// Mirrored particles end this share of the thickness beyond the plane they passed through.
constexpr double kMirrorGap = 0.5;

// Whether the boxes swept by features [0, split) and [split, 4) of a pair, grown by `pad`,
// overlap: features that never share a box cannot touch.
bool swept_boxes_meet(const Vector3d a[4], const Vector3d b[4], int split, double pad) {
    Vector3d lo1 = a[0].cwiseMin(b[0]), hi1 = a[0].cwiseMax(b[0]);
    for (int k = 1; k < split; ++k) {
        lo1 = lo1.cwiseMin(a[k]).cwiseMin(b[k]);
        hi1 = hi1.cwiseMax(a[k]).cwiseMax(b[k]);
    }
    Vector3d lo2 = a[split].cwiseMin(b[split]), hi2 = a[split].cwiseMax(b[split]);
    for (int k = split + 1; k < 4; ++k) {
        lo2 = lo2.cwiseMin(a[k]).cwiseMin(b[k]);
        hi2 = hi2.cwiseMax(a[k]).cwiseMax(b[k]);
    }
    return (lo1.array() <= hi2.array() + pad).all() && (lo2.array() <= hi1.array() + pad).all();
}

// Adds the unit normal of triangle t to `sum`, turned to agree with the `added` before it;
// false for a triangle of no area.
bool add_agreeing_normal(const std::vector<Particle>& particles,
                         const std::array<std::int32_t, 3>& t, int added, Vector3d& sum) {
    const Vector3d& a = particles[t[0]].position;
    Vector3d normal = (particles[t[1]].position - a).cross(particles[t[2]].position - a);
    if (!(normal.norm() > 0.0)) return false;
    normal.normalize();
    if (added > 0 && normal.dot(sum) < 0.0) normal = -normal;
    sum += normal;
    return true;
}

struct UnionFind {
    std::vector<std::int32_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::int32_t find(std::int32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    void join(std::int32_t a, std::int32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};
}  // namespace

void ContinuousContact::clear() {
    triangles_.clear();
    edges_.clear();
    tri_start_.clear();
    tri_list_.clear();
    edge_start_.clear();
    edge_list_.clear();
    neighbours_.clear();
    rest_.clear();
    ranks_ = 0;
    crossings_ = -1;
}

void ContinuousContact::set_mesh(const std::vector<std::array<std::int32_t, 3>>& triangles,
                                 const std::vector<Vector3d>& rest_positions) {
    clear();
    const std::size_t n = rest_positions.size();
    rest_ = rest_positions;
    for (const auto& t : triangles) {
        const bool usable = std::all_of(t.begin(), t.end(), [&](std::int32_t i) {
            return i >= 0 && static_cast<std::size_t>(i) < n;
        });
        if (usable && t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) triangles_.push_back(t);
    }
    for (const auto& t : triangles_) {
        for (int k = 0; k < 3; ++k) {
            const std::int32_t a = t[k], b = t[(k + 1) % 3];
            edges_.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    std::sort(edges_.begin(), edges_.end());
    edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
    // Per particle incidence in compressed rows.
    auto incidence = [n](std::vector<std::int32_t>& start, std::vector<std::int32_t>& list,
                         const auto& items) {
        start.assign(n + 1, 0);
        for (const auto& item : items) {
            for (const std::int32_t i : item) ++start[static_cast<std::size_t>(i) + 1];
        }
        for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
        list.assign(static_cast<std::size_t>(start[n]), 0);
        std::vector<std::int32_t> next(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < items.size(); ++k) {
            for (const std::int32_t i : items[k]) list[next[i]++] = static_cast<std::int32_t>(k);
        }
    };
    incidence(tri_start_, tri_list_, triangles_);
    incidence(edge_start_, edge_list_, edges_);
    neighbours_.assign(n, {});
    longest_edge_ = 0.0;
    edge_rest_.clear();
    for (const auto& e : edges_) {
        neighbours_[e[0]].push_back(e[1]);
        neighbours_[e[1]].push_back(e[0]);
        edge_rest_.push_back((rest_[e[0]] - rest_[e[1]]).norm());
        longest_edge_ = std::max(longest_edge_, edge_rest_.back());
    }
    for (auto& list : neighbours_) std::sort(list.begin(), list.end());
    // Every particle at one point (or a rest shape out of range): no scale to test at.
    if (!(longest_edge_ > 0.0) || !std::isfinite(longest_edge_)) {
        clear();
        return;
    }
    tolerance_ = kTolerance * longest_edge_;
    // The near pairs, once: particles on triangles, closer than kNear edges at rest.
    near_first_.clear();
    near_second_.clear();
    near_rest_.clear();
    const double near = kNear * longest_edge_;
    if (!(near > 0.0)) return;
    std::vector<Particle> at_rest(n);
    for (std::size_t i = 0; i < n; ++i) at_rest[i].position = rest_[i];
    ContactGrid grid;
    grid.build(at_rest.data(), n, near);
    std::vector<int> found;
    const std::vector<int> no_skip;
    for (std::size_t i = 0; i < n; ++i) {
        if (tri_start_[i] == tri_start_[i + 1]) continue;
        // Mesh neighbours too: their other edges and triangles can fold onto each other.
        grid.query_above_except(rest_[i], near, static_cast<int>(i), no_skip, found);
        for (const int j : found) {
            if (tri_start_[j] == tri_start_[j + 1]) continue;
            near_first_.push_back(static_cast<std::int32_t>(i));
            near_second_.push_back(j);
            near_rest_.push_back((rest_[j] - rest_[i]).norm());
        }
    }
}

long long ContinuousContact::begin_frame(std::vector<Particle>& particles, double thickness,
                                         int threads) {
    const std::size_t n = particles.size();
    if (found_at_.size() != n) {
        found_at_.resize(n);
        ranks_ = 0;
    }
    exempt_.assign(n, 0);
    crushed_.assign(n, 0);
    changed_.assign(n, kNotReverted);
    put_back_.assign(n, 0);
    const auto count = static_cast<std::size_t>(threads);
    if (first_.size() < count) {
        first_.resize(count);
        second_.resize(count);
        hits_.resize(count);
        scratch_.resize(count);
    }
    reach_.assign(3 * count, 0.0);
    any_.assign(1, 0);
    if (crossings_ == 0 && ++frames_since_look_ < kLookPeriod) return -1;
    frames_since_look_ = 0;
    look_positions_.resize(n);
    for (std::size_t i = 0; i < n; ++i) look_positions_[i] = particles[i].position;
    find_crossings(look_positions_.data(), triangles_, found_);
    crossings_ = static_cast<long long>(found_.size());
    untangled_.clear();
    if (crossings_ > 0 && untangling_) untangle(particles, thickness);
    return crossings_;
}

void ContinuousContact::untangle(std::vector<Particle>& particles, double thickness) {
    // The crossing edges cut the cloth; a piece they cut off passed through the triangles they
    // cross, and goes back mirrored across those triangles' plane: shape kept, each particle as
    // far on the right side as it was on the wrong one.
    const std::size_t n = particles.size();
    UnionFind pieces(n);
    std::size_t next = 0;
    for (const auto& e : edges_) {
        while (next < found_.size() &&
               (found_[next].a < e[0] || (found_[next].a == e[0] && found_[next].b < e[1]))) {
            ++next;
        }
        const bool crossing =
            next < found_.size() && found_[next].a == e[0] && found_[next].b == e[1];
        if (!crossing) pieces.join(e[0], e[1]);
    }
    std::vector<std::int32_t> size(n, 0);
    for (std::size_t i = 0; i < n; ++i) ++size[pieces.find(static_cast<std::int32_t>(i))];
    // The smallest piece cut off (ties: the lowest root), and the crossings around it.
    std::int32_t chosen = -1;
    for (const Crossing& c : found_) {
        const std::int32_t ra = pieces.find(c.a), rb = pieces.find(c.b);
        if (ra == rb) continue;
        for (const std::int32_t r : {ra, rb}) {
            if (chosen < 0 || size[r] < size[chosen] || (size[r] == size[chosen] && r < chosen)) {
                chosen = r;
            }
        }
    }
    for (const Crossing& c : found_) {
        for (const std::int32_t i : {c.a, c.b}) exempt_[i] = 1;
        for (const std::int32_t i : triangles_[c.triangle]) exempt_[i] = 1;
    }
    const double gap = kMirrorGap * thickness;
    if (chosen < 0) {
        // The crossings cut nothing off (they run to the cloth's border): each piece that holds
        // some is split, near them, by the plane of the triangles its edges cross, and the
        // smallest such side of any piece goes to the other side.
        std::vector<std::int32_t> best, above, below;
        Vector3d best_normal = Vector3d::Zero(), best_point = Vector3d::Zero();
        std::vector<std::int32_t> tried;
        for (const Crossing& first : found_) {
            const std::int32_t piece = pieces.find(first.a);
            if (std::find(tried.begin(), tried.end(), piece) != tried.end()) continue;
            tried.push_back(piece);
            Vector3d normal = Vector3d::Zero(), point = Vector3d::Zero();
            Vector3d lo = Vector3d::Constant(1e300), hi = Vector3d::Constant(-1e300);
            int planes = 0;
            for (const Crossing& c : found_) {
                if (pieces.find(c.a) != piece) continue;
                if (!add_agreeing_normal(particles, triangles_[c.triangle], planes, normal)) {
                    continue;
                }
                const Vector3d mid = 0.5 * (particles[c.a].position + particles[c.b].position);
                point += mid;
                lo = lo.cwiseMin(mid);
                hi = hi.cwiseMax(mid);
                ++planes;
            }
            if (planes == 0 || !(normal.norm() > 0.0)) continue;
            normal.normalize();
            point /= planes;
            const double radius = 0.5 * (hi - lo).norm() + 2.0 * longest_edge_;
            above.clear();
            below.clear();
            for (std::size_t i = 0; i < n; ++i) {
                if (pieces.find(static_cast<std::int32_t>(i)) != piece) continue;
                const Vector3d& x = particles[i].position;
                if ((x - point).norm() > radius) continue;
                (normal.dot(x - point) >= 0.0 ? above : below)
                    .push_back(static_cast<std::int32_t>(i));
            }
            std::vector<std::int32_t>& side = below.size() <= above.size() ? below : above;
            if (!side.empty() && (best.empty() || side.size() < best.size())) {
                best = side;
                best_normal = normal;
                best_point = point;
            }
        }
        for (const std::int32_t i : best) mirror(particles, i, best_normal, best_point, gap);
        return;
    }
    // The plane of the crossed triangles around the piece, normals turned to agree.
    Vector3d normal = Vector3d::Zero(), point = Vector3d::Zero();
    int planes = 0;
    for (const Crossing& c : found_) {
        const std::int32_t ra = pieces.find(c.a), rb = pieces.find(c.b);
        if (ra != chosen && rb != chosen) continue;
        const auto& t = triangles_[c.triangle];
        if (!add_agreeing_normal(particles, t, planes, normal)) continue;
        point +=
            (particles[t[0]].position + particles[t[1]].position + particles[t[2]].position) / 3.0;
        ++planes;
    }
    if (planes == 0 || !(normal.norm() > 0.0)) return;
    normal.normalize();
    point /= planes;
    for (std::size_t i = 0; i < n; ++i) {
        if (pieces.find(static_cast<std::int32_t>(i)) != chosen) continue;
        mirror(particles, static_cast<std::int32_t>(i), normal, point, gap);
    }
}

void ContinuousContact::mirror(std::vector<Particle>& particles, std::int32_t i,
                               const Vector3d& normal, const Vector3d& point, double gap) {
    exempt_[i] = 1;
    Particle& p = particles[i];
    if (p.inverse_mass == 0.0) return;
    const double d = normal.dot(p.position - point);
    const Vector3d shift = -(2.0 * d + (d >= 0.0 ? gap : -gap)) * normal;
    p.position += shift;
    p.old_position += shift;
    untangled_.push_back(i);
}

void ContinuousContact::solve(const ContactScene& scene, const Vector3d* starts, ThreadTeam& team,
                              Executor& executor) {
    std::vector<Particle>& particles = scene.particles;
    const int rank = team.rank();
    start_ = starts;
    // How far particles moved in this substep, and from where the candidates were found.
    executor.on_each(team, [&] {
        const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
        double moved = 0.0, drift = 0.0, longest2 = 0.0;
        const bool found = ranks_ == team.size();
        for (long long i = begin; i < end; ++i) {
            changed_[i] = kNotReverted;
            put_back_[i] = 0;
        }
        for (long long i = begin; i < end; ++i) {
            const Vector3d& x = particles[i].position;
            moved = std::max(moved, (x - start_[i]).norm());
            // Crushed: an edge of it shorter than kFolded of its rest length, or longer than
            // kStretch of it, now or at the substep's start; either lets its neighbourhood fold
            // through itself.
            bool crushed = false;
            for (std::int32_t s = edge_start_[i]; s < edge_start_[i + 1]; ++s) {
                const auto& e = edges_[edge_list_[s]];
                const double rest = edge_rest_[edge_list_[s]];
                const double short2 = kFolded * kFolded * rest * rest;
                const double long2 = kStretch * kStretch * rest * rest;
                const double now =
                    (particles[e[0]].position - particles[e[1]].position).squaredNorm();
                const double then = (start_[e[0]] - start_[e[1]]).squaredNorm();
                crushed = crushed || now < short2 || then < short2 || now > long2 || then > long2;
                longest2 = std::max(longest2, std::max(now, then));
            }
            crushed_[i] = crushed ? 1 : 0;
            if (found) {
                drift = std::max(
                    drift, std::max((x - found_at_[i]).norm(), (start_[i] - found_at_[i]).norm()));
            }
        }
        const std::size_t at = 3 * static_cast<std::size_t>(rank);
        reach_[at] = moved;
        reach_[at + 1] = found ? drift : kFar;
        reach_[at + 2] = std::sqrt(longest2);
    });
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
    const double longest = std::max(kStretch * longest_edge_, stretched);
    const double reach = longest + tolerance_;
    const double margin = kMargin * longest_edge_;
    // A particle gone to infinity (a blown-up frame) leaves no radius to search with: nothing
    // is tested until it comes back.
    const bool searchable = std::isfinite(moved);
    // Candidates found for shorter edges miss pairs that longer ones bring together.
    if (searchable && (!(drift <= margin) || longest > searched_longest_)) {
        // A pair that touches within this substep was within an edge of each other then, so
        // within that and both moves now; later substeps, while no particle drifts beyond the
        // margin, within that and twice the margin.
        // With room for edges to stretch further, so a growing one does not search every time.
        const double allowed = kLongestSlack * longest;
        search(scene, allowed + 2.0 * margin + 2.0 * moved, allowed, team, executor);
    }
    if (team.leader()) reverted_list_.clear();
    for (std::int32_t round = 0;; ++round) {
        executor.on_each(team, [&] {
            test_pairs(particles, searchable ? reach : -1.0, round, rank, team.size());
        });
        executor.on_leader(team, [&] { any_[0] = respond(particles, round, team.size()); });
        if (any_[0] == 0) break;
    }
}

bool ContinuousContact::respond(std::vector<Particle>& particles, std::int32_t round, int ranks) {
    // Every hit of the round, in one order whatever the team: the pushes of a round depend on
    // the order they are made in, and a run must not depend on its thread count.
    found_hits_.clear();
    for (int r = 0; r < ranks; ++r) {
        const std::vector<std::int32_t>& hits = hits_[r];
        for (std::size_t k = 0; k + kHitInts <= hits.size(); k += kHitInts) {
            found_hits_.push_back({hits[k], hits[k + 1], hits[k + 2], hits[k + 3], hits[k + 4]});
        }
    }
    std::sort(found_hits_.begin(), found_hits_.end());
    found_hits_.erase(std::unique(found_hits_.begin(), found_hits_.end()), found_hits_.end());
    bool any = false;
    for (const auto& hit : found_hits_) {
        const std::int32_t* ids = hit.data() + 1;
        // First the pushes, which keep the motion along the cloth (cloth in constant near
        // contact slides instead of sticking); then, or where a push has nothing to go by,
        // the pair put back where the substep began, which always ends the rounds.
        if (round < kPushRounds && push_apart(particles, hit.data())) {
            for (int k = 0; k < 4; ++k) {
                changed_[ids[k]] = round + 1;
                // Its near pairs are tested again whatever the cloth around it does.
                crushed_[ids[k]] = 1;
            }
            any = true;
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            const std::int32_t v = ids[k];
            if (put_back_[v] != 0) continue;
            put_back_[v] = 1;
            changed_[v] = round + 1;  // tested again in the next round
            particles[v].position = start_[v];
            particles[v].old_position = start_[v];
            reverted_list_.push_back(v);
            ++reverts_;
            any = true;
        }
    }
    return any;
}

bool ContinuousContact::push_apart(std::vector<Particle>& particles, const std::int32_t* hit) {
    const std::int32_t* ids = hit + 1;
    Vector3d a[4];
    for (int k = 0; k < 4; ++k) a[k] = start_[ids[k]];
    // The substep began free of crossings: the side of the triangle's plane the vertex was on,
    // or of the plane through both edges, is where the pair belongs. The pair's separation
    // across it is a weighted sum of the four positions (weights of the features' nearest
    // points at the start).
    double beta[4];
    if (hit[0] == 1) {
        const Vector3d w = ccd::nearest_on_triangle(a[0], a[1], a[2], a[3]).weights;
        beta[0] = 1.0;
        for (int k = 0; k < 3; ++k) beta[k + 1] = -w[k];
    } else {
        double s = 0.0, t = 0.0;
        ccd::nearest_on_segments(a[0], a[1], a[2], a[3], s, t);
        beta[0] = 1.0 - s;
        beta[1] = s;
        beta[2] = t - 1.0;
        beta[3] = -t;
    }
    Vector3d between = Vector3d::Zero();
    for (int k = 0; k < 4; ++k) between += beta[k] * a[k];
    Vector3d normal = between;
    const double length = normal.norm();
    const double side = normal.dot(between);
    if (!(length > 0.0) || side == 0.0 || !std::isfinite(side)) return false;  // no side to go by
    normal *= (side > 0.0 ? 1.0 : -1.0) / length;
    double apart = 0.0, weight = 0.0;
    double mobility[4];
    for (int k = 0; k < 4; ++k) {
        const Particle& q = particles[ids[k]];
        // A particle put back stays where the substep began.
        mobility[k] = put_back_[ids[k]] != 0 ? 0.0 : std::max(q.inverse_mass, 0.0);
        apart += beta[k] * normal.dot(q.position);
        weight += beta[k] * beta[k] * mobility[k];
    }
    if (!(weight > 0.0) || !std::isfinite(apart)) return false;  // nothing can move
    // To a small gap; a pair that ends apart yet met on the way (a triangle turning past a
    // vertex) a gap farther.
    const double gap = kPushGap * tolerance_;
    const double target = apart >= gap ? apart + gap : gap;
    const double correction = (target - apart) / weight;
    // Inelastic: where the positions say the pair approached across the substep, the old
    // positions (the velocity's other end) move so that it ends the substep neither
    // approaching nor thrown apart; a pair that was parting keeps its parting speed.
    double before = 0.0;  // the separation across at the old positions
    for (int k = 0; k < 4; ++k) before += beta[k] * normal.dot(particles[ids[k]].old_position);
    const double kept = std::max(apart - before, 0.0);
    const double old_correction = (target - kept - before) / weight;
    if (!std::isfinite(old_correction)) return false;
    // The candidates hold cloth that can meet a particle within the margin of where they were
    // found (for this substep's moves, when found in it): a push beyond it could meet cloth
    // they do not hold.
    const double margin = kMargin * longest_edge_;
    Vector3d moved[4];
    for (int k = 0; k < 4; ++k) {
        moved[k] = particles[ids[k]].position + (correction * beta[k] * mobility[k]) * normal;
        if (!((moved[k] - found_at_[ids[k]]).squaredNorm() <= margin * margin)) return false;
    }
    for (int k = 0; k < 4; ++k) {
        Particle& q = particles[ids[k]];
        q.position = moved[k];
        q.old_position += (old_correction * beta[k] * mobility[k]) * normal;
    }
    return true;
}

void ContinuousContact::search(const ContactScene& scene, double radius, double longest,
                               ThreadTeam& team, Executor& executor) {
    const std::vector<Particle>& particles = scene.particles;
    executor.on_leader(team, [&] { grid_.build(particles.data(), particles.size(), radius); });
    const int rank = team.rank();
    const double exclusion = kNear * longest_edge_;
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
            found_at_[i] = particles[i].position;
            if (tri_start_[i] == tri_start_[i + 1]) continue;  // on no triangle
            grid_.query_above_except(particles[i].position, radius, static_cast<int>(i),
                                     neighbours_[i], found);
            for (const int j : found) {
                if ((rest_[j] - rest_[i]).squaredNorm() < exclusion * exclusion) continue;
                if (tri_start_[j] == tri_start_[j + 1]) continue;
                first.push_back(static_cast<std::int32_t>(i));
                second.push_back(j);
            }
        }
        // Before the team meets: every thread reads it right after.
        if (rank == 0) {
            ranks_ = team.size();
            radius_ = radius;
            searched_longest_ = longest;
        }
    });
}

bool ContinuousContact::collides(const Particle* p, const std::int32_t ids[4], int split,
                                 std::int32_t round) const {
    Vector3d a[4], b[4];
    bool moving = false, changed = round == 0;
    for (int k = 0; k < 4; ++k) {
        if (exempt_[ids[k]] != 0) return false;
        a[k] = start_[ids[k]];
        b[k] = p[ids[k]].position;
        moving = moving || a[k] != b[k];
        changed = changed || changed_[ids[k]] == round;
    }
    // Later rounds only test again what the last one changed.
    if (!changed || !moving || !swept_boxes_meet(a, b, split, tolerance_)) return false;
    return split == 1 ? ccd::vertex_triangle(a, b, tolerance_) : ccd::edge_edge(a, b, tolerance_);
}

void ContinuousContact::test_pair(const Particle* p, std::int32_t i, std::int32_t j, double reach,
                                  std::int32_t round, std::vector<std::int32_t>& hits) const {
    if (exempt_[i] != 0 || exempt_[j] != 0) return;
    // They moved straight, so no nearer than where they began less both moves.
    const double apart = (start_[i] - start_[j]).norm() - (p[i].position - start_[i]).norm() -
                         (p[j].position - start_[j]).norm();
    if (apart > reach) return;
    // Vertex against the other's triangles, both ways.
    for (int side = 0; side < 2; ++side) {
        const std::int32_t v = side == 0 ? i : j, other = side == 0 ? j : i;
        for (std::int32_t s = tri_start_[other]; s < tri_start_[other + 1]; ++s) {
            const std::int32_t t = tri_list_[s];
            const auto& tri = triangles_[t];
            if (tri[0] == v || tri[1] == v || tri[2] == v) continue;
            const std::int32_t ids[4] = {v, tri[0], tri[1], tri[2]};
            if (collides(p, ids, 1, round)) hits.insert(hits.end(), {1, v, tri[0], tri[1], tri[2]});
        }
    }
    // Their edges against each other.
    for (std::int32_t s = edge_start_[i]; s < edge_start_[i + 1]; ++s) {
        const std::int32_t e = edge_list_[s];
        const auto& ee = edges_[e];
        for (std::int32_t r = edge_start_[j]; r < edge_start_[j + 1]; ++r) {
            const std::int32_t f = edge_list_[r];
            const auto& ff = edges_[f];
            if (ee[0] == ff[0] || ee[0] == ff[1] || ee[1] == ff[0] || ee[1] == ff[1]) continue;
            const std::int32_t ids[4] = {ee[0], ee[1], ff[0], ff[1]};
            if (collides(p, ids, 2, round))
                hits.insert(hits.end(), {2, ee[0], ee[1], ff[0], ff[1]});
        }
    }
}

void ContinuousContact::test_pairs(const std::vector<Particle>& particles, double reach,
                                   std::int32_t round, int rank, int ranks) {
    Borrowed<std::int32_t> loan(hits_[rank]);
    std::vector<std::int32_t>& hits = *loan;
    hits.clear();
    const Particle* p = particles.data();
    if (reach < 0.0) return;  // nothing to test in this substep (see solve)
    if (ranks_ > rank) {
        const std::vector<std::int32_t>& first = first_[rank];
        const std::vector<std::int32_t>& second = second_[rank];
        for (std::size_t k = 0; k < first.size(); ++k)
            test_pair(p, first[k], second[k], reach, round, hits);
    }
    // Near pairs, while the cloth between them is crushed or folded.
    const auto [begin, end] = share_of(static_cast<long long>(near_first_.size()), rank, ranks);
    for (long long k = begin; k < end; ++k) {
        const std::int32_t i = near_first_[k], j = near_second_[k];
        const double folded = kFolded * near_rest_[k];
        const double d2 = folded * folded;
        if (crushed_[i] == 0 && crushed_[j] == 0 &&
            (p[i].position - p[j].position).squaredNorm() >= d2 &&
            (start_[i] - start_[j]).squaredNorm() >= d2) {
            continue;
        }
        test_pair(p, i, j, 2.0 * reach, round, hits);
    }
}

}  // namespace Brova
