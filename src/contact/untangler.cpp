#include "contact/untangler.h"

#include <algorithm>

#include "contact/mesh_groups.h"

namespace Brova {

namespace {
// A cloth found free of crossings is looked at again after this many frames.
constexpr int kLookPeriod = 8;
// Mirrored particles end this share of the thickness beyond the plane they passed through.
constexpr double kMirrorGap = 0.5;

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

}  // namespace

long long Untangler::begin_frame(std::vector<Particle>& particles, const ClothFeatures& features,
                                 SweptState& state, double thickness) {
    const std::size_t n = particles.size();
    if (crossings_ == 0 && ++frames_since_look_ < kLookPeriod) return -1;
    frames_since_look_ = 0;
    look_positions_.resize(n);
    for (std::size_t i = 0; i < n; ++i) look_positions_[i] = particles[i].position;
    find_crossings(look_positions_.data(), features.triangles, found_);
    // An edge that leaves a seam through the other side's triangle at its stitched partner
    // crosses nothing: the two are one vertex.
    found_.erase(std::remove_if(found_.begin(), found_.end(),
                                [&](const Crossing& c) {
                                    for (const std::int32_t v : features.triangles[c.triangle]) {
                                        if (features.welded(c.a, v) || features.welded(c.b, v)) {
                                            return true;
                                        }
                                    }
                                    return false;
                                }),
                 found_.end());
    crossings_ = static_cast<long long>(found_.size());
    untangled_.clear();
    if (crossings_ > 0 && enabled_) untangle(particles, features, state, thickness);
    return crossings_;
}

void Untangler::untangle(std::vector<Particle>& particles, const ClothFeatures& features,
                         SweptState& state, double thickness) {
    // The crossing edges cut the cloth; a piece they cut off passed through the triangles they
    // cross, and goes back mirrored across those triangles' plane: shape kept, each particle as
    // far on the right side as it was on the wrong one.
    const std::size_t n = particles.size();
    UnionFind pieces(n);
    std::size_t next = 0;
    for (const auto& e : features.edges) {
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
        for (const std::int32_t i : {c.a, c.b}) state.exempt[i] = 1;
        for (const std::int32_t i : features.triangles[c.triangle]) state.exempt[i] = 1;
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
                if (!add_agreeing_normal(particles, features.triangles[c.triangle], planes,
                                         normal)) {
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
            const double radius = 0.5 * (hi - lo).norm() + 2.0 * features.longest_edge;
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
        for (const std::int32_t i : best) mirror(particles, state, i, best_normal, best_point, gap);
        return;
    }
    // The plane of the crossed triangles around the piece, normals turned to agree.
    Vector3d normal = Vector3d::Zero(), point = Vector3d::Zero();
    int planes = 0;
    for (const Crossing& c : found_) {
        const std::int32_t ra = pieces.find(c.a), rb = pieces.find(c.b);
        if (ra != chosen && rb != chosen) continue;
        const auto& t = features.triangles[c.triangle];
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
        mirror(particles, state, static_cast<std::int32_t>(i), normal, point, gap);
    }
}

void Untangler::mirror(std::vector<Particle>& particles, SweptState& state, std::int32_t i,
                       const Vector3d& normal, const Vector3d& point, double gap) {
    state.exempt[i] = 1;
    Particle& p = particles[i];
    if (p.inverse_mass == 0.0) return;
    const double d = normal.dot(p.position - point);
    const Vector3d shift = -(2.0 * d + (d >= 0.0 ? gap : -gap)) * normal;
    p.position += shift;
    p.old_position += shift;
    untangled_.push_back(i);
}

}  // namespace Brova
