#include "contact/contour_untangling.h"

#include <algorithm>
#include <cmath>

#include "contact/mesh_groups.h"

namespace Brova {

namespace {
// A cloth is on one side of a plane when more than this share of its particles is.
constexpr double kMajority = 0.6;

}  // namespace

void ContourUntangling::clear() {
    found_.clear();
    plans_.clear();
    tangled_.clear();
    crossings_ = -1;
    frames_since_look_ = 0;
}

long long ContourUntangling::begin_frame(const ContactMesh& mesh,
                                         const std::vector<Particle>& particles, bool untangle) {
    if (crossings_ == 0 && ++frames_since_look_ < kLookPeriod) return -1;
    frames_since_look_ = 0;
    positions_.resize(particles.size());
    for (std::size_t i = 0; i < particles.size(); ++i) positions_[i] = particles[i].position;
    find_crossings(positions_.data(), mesh.triangles(), found_);
    crossings_ = static_cast<long long>(found_.size());
    plans_.clear();
    for (const std::int32_t i : patch_) direction_[i].setZero();
    patch_.clear();
    if (crossings_ > 0 && untangle) plan(mesh, particles);
    return crossings_;
}

void ContourUntangling::plan(const ContactMesh& mesh, const std::vector<Particle>& particles) {
    const std::size_t n = particles.size();
    // The pieces the crossing edges cut the cloth into (found_ is ordered by edge), and the
    // whole cloths.
    UnionFind pieces(n), cloths(n);
    std::size_t next = 0;
    for (const auto& e : mesh.edges()) {
        while (next < found_.size() &&
               (found_[next].a < e[0] || (found_[next].a == e[0] && found_[next].b < e[1]))) {
            ++next;
        }
        const bool crossing =
            next < found_.size() && found_[next].a == e[0] && found_[next].b == e[1];
        if (!crossing) pieces.join(e[0], e[1]);
        cloths.join(e[0], e[1]);
    }
    std::vector<std::int32_t> size(n, 0);
    for (std::size_t i = 0; i < n; ++i) ++size[pieces.find(static_cast<std::int32_t>(i))];
    tangled_.assign(n, 0);
    direction_.resize(n, Vector3d::Zero());
    for (const Crossing& c : found_) {
        const auto& t = mesh.triangles()[c.triangle];
        const Vector3d& a = particles[t[0]].position;
        const Vector3d normal = (particles[t[1]].position - a).cross(particles[t[2]].position - a);
        const std::int32_t ra = pieces.find(c.a), rb = pieces.find(c.b);
        double side = 0.0;
        if (ra != rb) {
            // A piece cut off goes back through: the edge goes to the larger piece's side.
            const std::int32_t larger =
                size[ra] > size[rb] || (size[ra] == size[rb] && ra < rb) ? c.a : c.b;
            side = normal.dot(particles[larger].position - a);
        } else {
            // Nothing cut off: the edge goes where most of its cloth is, if most of it is on
            // one side of the triangle's plane.
            const std::int32_t cloth = cloths.find(c.a);
            long long above = 0, below = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (cloths.find(static_cast<std::int32_t>(i)) != cloth) continue;
                (normal.dot(particles[i].position - a) >= 0.0 ? above : below) += 1;
            }
            const double total = static_cast<double>(above + below);
            if (above > kMajority * total) side = 1.0;
            if (below > kMajority * total) side = -1.0;
        }
        for (const std::int32_t i : {c.a, c.b, t[0], t[1], t[2]}) {
            tangled_[i] = 1;
            // And the neighbours, so the contour can move on by an edge.
            const auto& start = mesh.edge_start();
            for (std::int32_t s = start[i]; s < start[i + 1]; ++s) {
                const auto& e = mesh.edges()[mesh.edge_list()[s]];
                tangled_[e[0]] = tangled_[e[1]] = 1;
            }
        }
        if (side == 0.0 || !std::isfinite(side)) continue;
        plans_.push_back({c.a, c.b, c.triangle, side > 0.0 ? 1.0 : -1.0});
        const Vector3d towards = (side > 0.0 ? 1.0 : -1.0) * normal.normalized();
        if (!towards.allFinite()) continue;
        for (const std::int32_t end : {c.a, c.b}) {
            if (direction_[end].isZero(0.0)) patch_.push_back(end);
            direction_[end] += towards;
        }
    }
    // The triangles' particles stay out of the patch: the two sides must not go together.
    for (const Crossing& c : found_) {
        for (const std::int32_t i : mesh.triangles()[c.triangle]) {
            if (direction_[i].isZero(0.0)) tangled_[i] = 2;
        }
    }
    spread_patch(mesh);
    for (auto& t : tangled_) t = t != 0 ? 1 : 0;
    // Nothing decisive to push by: the crossings are still marked, and counted.
    if (plans_.empty() && !found_.empty()) plans_.push_back({-1, -1, -1, 0.0});
}

void ContourUntangling::spread_patch(const ContactMesh& mesh) {
    // Rings out from the crossing edges over their cloths, each particle going the way of the
    // one that reached it: the cloth near a crossing goes over as a whole and keeps its shape
    // while it slides out (moving only the crossing edges would stretch it, and the rest of
    // the cloth would pull them back).
    std::size_t head = 0;
    for (int ring = 0; ring < kPatchRings && head < patch_.size(); ++ring) {
        const std::size_t ring_end = patch_.size();
        for (; head < ring_end; ++head) {
            const std::int32_t i = patch_[head];
            const auto& start = mesh.edge_start();
            for (std::int32_t s = start[i]; s < start[i + 1]; ++s) {
                const auto& e = mesh.edges()[mesh.edge_list()[s]];
                const std::int32_t j = e[0] == i ? e[1] : e[0];
                if (!direction_[j].isZero(0.0) || tangled_[j] == 2) continue;
                direction_[j] = direction_[i];
                patch_.push_back(j);
            }
        }
    }
}

void ContourUntangling::push(std::vector<Particle>& particles, double h) {
    const double most = kMaxSpeed * h;
    for (const std::int32_t i : patch_) {
        Particle& p = particles[i];
        const double length = direction_[i].norm();
        if (p.inverse_mass == 0.0 || !(length > 0.0)) continue;
        // Moved with its last position: a displacement, no velocity gained.
        const Vector3d move = direction_[i] * (most / length);
        p.position += move;
        p.old_position += move;
    }
}

}  // namespace Brova
